#!/usr/bin/env python3
"""Writes a stand-in kernel for builds that have no kernel of their own:
    make-dummy-kernel.py OUTPUT [BYTES]
It starts with a branch to itself, so entering it only parks the CPU."""
import sys

out = sys.argv[1]
size = int(sys.argv[2], 0) if len(sys.argv) > 2 else 128 * 1024
body = bytearray((i * 7 + (i >> 9)) & 0xFF for i in range(size))
body[0:4] = (0x14000000).to_bytes(4, "little")  # b .
with open(out, "wb") as f:
    f.write(body)
