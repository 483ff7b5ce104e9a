#!/usr/bin/env python3
"""Checks the kernel and its code length, compresses the kernel into the
payload frame and writes the parameters the image is assembled with.

    make-payload.py KERNEL CODE_BYTES            check only
    make-payload.py KERNEL CODE_BYTES FRAME PARAMS

Every problem ends the run with one "error: ..." line naming it.
"""
import os
import subprocess
import sys

GRANULE = 64 * 1024
ZSTD_MAGIC = 0xFD2FB528
WINDOW_LOG = 27  # 128 MiB
ZSTD_COMMAND = ["zstd", "-q", "-19", "--check", "--no-content-size", f"--zstd=wlog={WINDOW_LOG}", "-c"]


class BuildError(Exception):
    pass


def parse_code_bytes(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise BuildError(f"kernel code length '{text}' is not a number")
    return value


def check_kernel(kernel, code_bytes):
    """Returns the kernel's size when the kernel and its code length fit."""
    if not os.path.isfile(kernel):
        raise BuildError(f"kernel image '{kernel}' does not exist")
    size = os.path.getsize(kernel)
    if size == 0:
        raise BuildError(f"kernel image '{kernel}' is empty")
    if size % GRANULE:
        raise BuildError(f"kernel image '{kernel}' is {size} (0x{size:x}) bytes, not a multiple of 64 KiB")
    if size >= 1 << 32:
        raise BuildError(f"kernel image '{kernel}' is {size} bytes, too large for the 32-bit size trailer")
    if code_bytes == 0:
        raise BuildError("kernel code length is 0")
    if code_bytes < 0:
        raise BuildError(f"kernel code length {code_bytes} is negative")
    if code_bytes % GRANULE:
        raise BuildError(f"kernel code length {code_bytes} (0x{code_bytes:x}) is not a multiple of 64 KiB")
    if code_bytes > size:
        raise BuildError(f"kernel code length {code_bytes} (0x{code_bytes:x}) is larger than the kernel image "
                         f"({size} bytes)")
    return size


def check_frame_header(frame):
    """One frame with a content checksum, no content size, no dictionary and
    a 128 MiB window, as the image promises."""
    if len(frame) < 6 or int.from_bytes(frame[0:4], "little") != ZSTD_MAGIC:
        raise BuildError("zstd output is not a zstd frame")
    descriptor = frame[4]
    if descriptor >> 6:
        raise BuildError("zstd frame carries a content size")
    if descriptor & 0x20:
        raise BuildError("zstd frame is single-segment (no window descriptor)")
    if not descriptor & 0x04:
        raise BuildError("zstd frame has no content checksum")
    if descriptor & 0x03:
        raise BuildError("zstd frame names a dictionary")
    window = frame[5]
    exponent, mantissa = window >> 3, window & 7
    window_bytes = (1 << (10 + exponent)) + ((1 << (10 + exponent)) // 8) * mantissa
    if window_bytes != 1 << WINDOW_LOG:
        raise BuildError(f"zstd frame window is {window_bytes} bytes, not 128 MiB")


def compress(kernel):
    # Through a pipe: given a file, zstd shrinks the window to the file's size.
    with open(kernel, "rb") as source:
        result = subprocess.run(ZSTD_COMMAND, stdin=source, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise BuildError(f"zstd failed: {result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def main(argv):
    if len(argv) not in (3, 5):
        print(__doc__, file=sys.stderr)
        return 2
    kernel, code_text = argv[1], argv[2]
    try:
        code_bytes = parse_code_bytes(code_text)
        size = check_kernel(kernel, code_bytes)
        if len(argv) == 3:
            return 0
        frame_path, params_path = argv[3], argv[4]
        frame = compress(kernel)
        check_frame_header(frame)
    except BuildError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    write_if_changed(frame_path, frame)
    params = (
        "// Written by image/make-payload.py; do not edit.\n"
        f'#define PAYLOAD_FRAME_FILE "{os.path.abspath(frame_path)}"\n'
        f"#define PAYLOAD_EXPANDED_BYTES 0x{size:08X}\n"
        f"#define PAYLOAD_IMAGE_CODE_BYTES 0x{code_bytes:08X}\n"
    )
    write_if_changed(params_path, params.encode())
    print(f"payload: kernel {size} bytes (code part {code_bytes}), frame {len(frame)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
