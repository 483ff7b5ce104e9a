"""Damaged copies of a built boot image, for the decompression-failure tests.

The frame is found through the container header a file reader uses: LE32
payload_offset at 8 and LE32 payload_bytes at 12.  The stub itself never
reads that header, so damaging the frame this way tests what the stub does
with the frame it carries.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import struct

ZSTD_MAGIC = 0xFD2FB528
ZSTD_ERROR_CHECKSUM_WRONG = 22
ZSTD_ERROR_CORRUPTION_DETECTED = 20


class VariantError(Exception):
    pass


def frame_location(image: bytes) -> tuple[int, int]:
    if image[0:2] != b"MZ" or image[4:8] != b"zimg":
        raise VariantError("not a zimg boot image")
    offset, length = struct.unpack_from("<II", image, 8)
    if offset + length + 4 > len(image):
        raise VariantError("payload runs past the end of the file")
    if struct.unpack_from("<I", image, offset)[0] != ZSTD_MAGIC:
        raise VariantError("no zstd frame at payload_offset")
    return offset, length


def expanded_bytes(image: bytes) -> int:
    """The decompressed size the trailer behind the frame gives."""
    offset, length = frame_location(image)
    return struct.unpack_from("<I", image, offset + length)[0]


def frame_of(image: bytes) -> bytes:
    offset, length = frame_location(image)
    return image[offset:offset + length]


def _blocks(frame: bytes) -> list[tuple[int, int, int]]:
    """(header offset, block type, block size) of every block of the frame."""
    descriptor = frame[4]
    fcs_flag = descriptor >> 6
    single_segment = (descriptor >> 5) & 1
    did_flag = descriptor & 3
    pos = 5 + (0 if single_segment else 1)
    pos += (0, 1, 2, 4)[did_flag]
    pos += (1 if single_segment else 0, 2, 4, 8)[fcs_flag]
    blocks = []
    while True:
        header = frame[pos] | frame[pos + 1] << 8 | frame[pos + 2] << 16
        last, kind, size = header & 1, (header >> 1) & 3, header >> 3
        blocks.append((pos, kind, size))
        pos += 3 + (1 if kind == 1 else size)
        if last:
            break
    return blocks


def has_checksum(frame: bytes) -> bool:
    return bool(frame[4] & 4)


def with_frame(image: bytes, frame: bytes) -> bytes:
    offset, length = frame_location(image)
    if len(frame) != length:
        raise VariantError("a variant keeps the frame's length")
    return image[:offset] + frame + image[offset + length:]


def wrong_checksum(image: bytes) -> bytes:
    """The image with the frame's content checksum (its last 4 bytes) altered."""
    frame = bytearray(frame_of(image))
    if not has_checksum(frame):
        raise VariantError("the frame carries no content checksum")
    for i in range(len(frame) - 4, len(frame)):
        frame[i] ^= 0xA5
    return with_frame(image, bytes(frame))


def damaged_block(image: bytes) -> tuple[bytes, int]:
    """The image with the data of its first compressed block damaged, and the
    error code zstd itself gives for that frame (not the checksum error: the
    damage is one the decoder notices on its own)."""
    frame = frame_of(image)
    capacity = expanded_bytes(image)
    library = _zstd()
    for pos, kind, size in _blocks(frame):
        if kind != 2 or size < 8:
            continue
        body = pos + 3
        # Candidate damages, most telling first: the literals and sequence
        # headers at the block's start, then its middle.
        for start, length in ((0, 8), (0, 4), (size // 2, 8), (1, 16)):
            damaged = bytearray(frame)
            for i in range(body + start, min(body + start + length, body + size)):
                damaged[i] ^= 0xFF
            code = zstd_error_code(bytes(damaged), capacity, library)
            if code not in (0, ZSTD_ERROR_CHECKSUM_WRONG):
                return with_frame(image, bytes(damaged)), code
    # No compressed block (or zstd not at hand): a reserved block type is
    # a corruption by definition.
    pos = _blocks(frame)[0][0]
    damaged = bytearray(frame)
    damaged[pos] |= 0b110
    return with_frame(image, bytes(damaged)), ZSTD_ERROR_CORRUPTION_DETECTED


SKIPPABLE_MAGIC = 0x184D2A50
# A frame without content: single segment, a one-byte content size of 0,
# one last raw block of no bytes, no checksum.
EMPTY_FRAME = struct.pack("<I", ZSTD_MAGIC) + bytes([0x20, 0x00, 0x01, 0x00, 0x00])
SHORT_PREFIX_BYTES = 0x10000


def skippable_frame(length: int) -> bytes:
    """A skippable frame of length bytes in all (its 8-byte header included)."""
    if length < 8:
        raise VariantError("no room for a skippable frame")
    return struct.pack("<II", SKIPPABLE_MAGIC, length - 8) + bytes(length - 8)


def short_payload(image: bytes, kind: str) -> tuple[bytes, int]:
    """The image with its frame replaced in place by a payload that zstd
    decodes without an error into fewer bytes than the image, and how many:
    "skippable" is one skippable frame, "empty" a frame without content and
    "prefix" a frame of the kernel's first 64 KiB (or less, see below), the
    last two followed by a skippable frame filling the rest."""
    length = frame_location(image)[1]
    if kind == "skippable":
        return with_frame(image, skippable_frame(length)), 0
    if kind == "empty":
        return with_frame(image, EMPTY_FRAME + skippable_frame(length - len(EMPTY_FRAME))), 0
    if kind != "prefix":
        raise VariantError(f"no short payload of kind {kind}")
    library = _zstd()
    if library is None:
        raise VariantError("no zstd library at hand to compress the kernel's start")
    kernel = decompress(frame_of(image), expanded_bytes(image), library)
    # A small kernel's frame may leave no room for its first 64 KiB and the
    # padding (the test kernel's 64 KiB of code compress to about its whole
    # frame): then the longest start in whole 4 KiB pages that fits.
    for prefix in range(min(SHORT_PREFIX_BYTES, len(kernel) - 1) & ~0xFFF, 0, -0x1000):
        frame = compress(kernel[:prefix], library)
        if len(frame) + 8 <= length:
            return with_frame(image, frame + skippable_frame(length - len(frame))), prefix
    raise VariantError("no start of the kernel fits in the frame's place")


def _zstd():
    name = ctypes.util.find_library("zstd") or "libzstd.so.1"
    try:
        library = ctypes.CDLL(name)
    except OSError:
        return None
    library.ZSTD_decompress.restype = ctypes.c_size_t
    library.ZSTD_decompress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    library.ZSTD_isError.restype = ctypes.c_uint
    library.ZSTD_isError.argtypes = [ctypes.c_size_t]
    library.ZSTD_getErrorCode.restype = ctypes.c_int
    library.ZSTD_getErrorCode.argtypes = [ctypes.c_size_t]
    library.ZSTD_compress.restype = ctypes.c_size_t
    library.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t,
                                      ctypes.c_int]
    library.ZSTD_compressBound.restype = ctypes.c_size_t
    library.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    return library


def decompress(frame: bytes, capacity: int, library) -> bytes:
    out = ctypes.create_string_buffer(capacity)
    result = library.ZSTD_decompress(out, capacity, frame, len(frame))
    if library.ZSTD_isError(result):
        raise VariantError(f"the image's frame does not decode: zstd error {library.ZSTD_getErrorCode(result)}")
    return out.raw[:result]


def compress(data: bytes, library) -> bytes:
    capacity = library.ZSTD_compressBound(len(data))
    out = ctypes.create_string_buffer(capacity)
    result = library.ZSTD_compress(out, capacity, data, len(data), 19)
    if library.ZSTD_isError(result):
        raise VariantError(f"zstd error {library.ZSTD_getErrorCode(result)} compressing")
    return out.raw[:result]


def zstd_error_code(frame: bytes, capacity: int, library=None) -> int:
    """zstd's error code for decoding frame in one call into capacity bytes,
    as the stub does (0: it decodes; -1: no zstd library at hand)."""
    library = library or _zstd()
    if library is None:
        return -1
    out = ctypes.create_string_buffer(capacity)
    result = library.ZSTD_decompress(out, capacity, frame, len(frame))
    return library.ZSTD_getErrorCode(result) if library.ZSTD_isError(result) else 0
