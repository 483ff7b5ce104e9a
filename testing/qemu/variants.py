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
    return library


def zstd_error_code(frame: bytes, capacity: int, library=None) -> int:
    """zstd's error code for decoding frame in one call into capacity bytes,
    as the stub does (0: it decodes; -1: no zstd library at hand)."""
    library = library or _zstd()
    if library is None:
        return -1
    out = ctypes.create_string_buffer(capacity)
    result = library.ZSTD_decompress(out, capacity, frame, len(frame))
    return library.ZSTD_getErrorCode(result) if library.ZSTD_isError(result) else 0
