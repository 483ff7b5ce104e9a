#!/usr/bin/env python3
"""Reads the boot image as a file, field by field, and checks the layout the
firmware and other readers rely on; then decodes the payload frame with the
zstd program and compares it with the kernel the image was built from.

    layout_test.py --image IMAGE --elf STUB.elf --kernel KERNEL --code-bytes N [--readelf R]
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
    return condition


def u16(data, off):
    return struct.unpack_from("<H", data, off)[0]


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def u64(data, off):
    return struct.unpack_from("<Q", data, off)[0]


def elf_symbol(readelf, elf, name):
    out = subprocess.run([readelf, "-s", "-W", elf], check=True, stdout=subprocess.PIPE, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 8 and f[7] == name:
            return int(f[1], 16)
    raise SystemExit(f"{elf} has no symbol {name}")


def check_zimg_header(data):
    expect(data[0:2] == b"MZ", "DOS signature 'MZ' at 0")
    expect(data[2:4] == b"\0\0", "two zero bytes at 2")
    expect(data[4:8] == b"zimg", "header_magic 'zimg' at 4")
    expect(data[16:24] == bytes(8), "reserved bytes 16..23 are zero")
    expect(data[24:56] == b"zstd" + bytes(28), "compression_name 'zstd', NUL-padded to 55")
    expect(u32(data, 56) == 0x818223CD, "image_magic 0x818223CD at 56")
    expect(u32(data, 60) == 0x40, "PE header offset 0x40 at 60")
    return u32(data, 8), u32(data, 12)


def check_pe_headers(data):
    pe = 0x40
    expect(data[pe:pe + 4] == b"PE\0\0", "'PE\\0\\0' at 0x40")
    coff = pe + 4
    machine, sections, stamp, symtab, nsyms, opt_size, chars = struct.unpack_from("<HHIIIHH", data, coff)
    expect(machine == 0xAA64, f"Machine 0xAA64 (got 0x{machine:x})")
    expect(sections == 2, f"NumberOfSections 2 (got {sections})")
    expect((stamp, symtab, nsyms) == (0, 0, 0), "TimeDateStamp, PointerToSymbolTable, NumberOfSymbols are 0")
    expect(opt_size == 0xA8, f"SizeOfOptionalHeader 0xA8 (got 0x{opt_size:x})")
    expect(chars == 0x0206, f"Characteristics 0x0206 (got 0x{chars:x})")

    o = coff + 20
    h = {}
    h["Magic"], h["LinkerMajor"], h["LinkerMinor"] = struct.unpack_from("<HBB", data, o)
    h["SizeOfCode"], h["SizeOfInitializedData"], h["SizeOfUninitializedData"], h["AddressOfEntryPoint"], \
        h["BaseOfCode"] = struct.unpack_from("<IIIII", data, o + 4)
    h["ImageBase"] = u64(data, o + 24)
    h["SectionAlignment"], h["FileAlignment"] = struct.unpack_from("<II", data, o + 32)
    versions = struct.unpack_from("<HHHHHH", data, o + 40)
    h["Win32VersionValue"], h["SizeOfImage"], h["SizeOfHeaders"], h["CheckSum"] = \
        struct.unpack_from("<IIII", data, o + 52)
    h["Subsystem"], h["DllCharacteristics"] = struct.unpack_from("<HH", data, o + 68)
    reserves = struct.unpack_from("<QQQQ", data, o + 72)
    h["LoaderFlags"], h["NumberOfRvaAndSizes"] = struct.unpack_from("<II", data, o + 104)
    fixed = {"Magic": 0x020B, "LinkerMajor": 0, "LinkerMinor": 0, "SizeOfInitializedData": 0x400,
             "SizeOfUninitializedData": 0, "BaseOfCode": 0x1000, "ImageBase": 0, "SectionAlignment": 0x1000,
             "FileAlignment": 0x200, "Win32VersionValue": 0, "SizeOfHeaders": 0x1000, "CheckSum": 0,
             "Subsystem": 10, "DllCharacteristics": 0x0100, "LoaderFlags": 0, "NumberOfRvaAndSizes": 7}
    for name, value in fixed.items():
        expect(h[name] == value, f"{name} 0x{value:x} (got 0x{h[name]:x})")
    expect(versions == (0, 0, 3, 0, 0, 0), f"OS 0.0, image 3.0, subsystem 0.0 versions (got {versions})")
    expect(reserves == (0, 0, 0, 0), "stack and heap reserve and commit are 0")

    dirs = [struct.unpack_from("<II", data, o + 112 + 8 * i) for i in range(7)]
    expect(o + 112 + 8 * 7 == 0x100, "the optional header ends at the section table (0x100)")
    expect(all(d == (0, 0) for d in dirs[:6]), f"data directories 0..5 are empty (got {dirs[:6]})")
    expect(dirs[6][1] == 0x1C, f"debug directory size 0x1C (got 0x{dirs[6][1]:x})")
    h["debug_rva"] = dirs[6][0]

    table = []
    for i in range(2):
        e = 0x100 + 40 * i
        name = data[e:e + 8]
        vsize, va, raw_size, raw_ptr, relocs, lines, nrelocs, nlines, sec_chars = \
            struct.unpack_from("<IIIIIIHHI", data, e + 8)
        expect((relocs, lines, nrelocs, nlines) == (0, 0, 0, 0),
               f"section {i}: relocation and line-number fields are 0")
        table.append(dict(name=name, vsize=vsize, va=va, raw_size=raw_size, raw_ptr=raw_ptr, chars=sec_chars))
    return h, table


def check_sections(data, h, table):
    text, sdata = table
    expect(text["name"] == b".text\0\0\0", f"first section .text (got {text['name']})")
    expect(sdata["name"] == b".data\0\0\0", f"second section .data (got {sdata['name']})")
    expect(text["va"] == 0x1000 and text["raw_ptr"] == 0x1000, ".text at RVA and file offset 0x1000")
    expect(text["vsize"] == text["raw_size"], ".text VirtualSize equals SizeOfRawData")
    expect(text["vsize"] % 0x1000 == 0, ".text size is a multiple of 0x1000")
    expect(text["chars"] == 0x60000020, f".text characteristics 0x60000020 (got 0x{text['chars']:x})")
    expect(h["SizeOfCode"] == text["vsize"], "SizeOfCode is the code section's size")
    expect(sdata["va"] == text["va"] + text["vsize"], ".data directly follows .text")
    expect(sdata["raw_ptr"] == sdata["va"], ".data is stored at its RVA")
    expect(sdata["vsize"] == 0x400 and sdata["raw_size"] == 0x200, ".data VirtualSize 0x400, SizeOfRawData 0x200")
    expect(sdata["chars"] == 0xC0000040, f".data characteristics 0xC0000040 (got 0x{sdata['chars']:x})")
    expect(h["SizeOfImage"] == sdata["va"] + 0x400,
           f"SizeOfImage is the data RVA + 0x400 (got 0x{h['SizeOfImage']:x})")
    expect(len(data) == sdata["va"] + 0x200, f"file ends with the data section's stored part (got {len(data)} bytes)")
    expect(u32(data, 0x150) == 0x40, "0x40 (forward-CFI compatible) at file offset 0x150")
    expect(data[0x154:0x1000] == bytes(0x1000 - 0x154), "header bytes 0x154..0xFFF are zero")
    expect(h["AddressOfEntryPoint"] >= 0x1000, "entry point inside the code section")
    return text, sdata


def check_code_section(data, h, text, sdata, payload_offset, payload_bytes, kernel, code_bytes, code_bytes_at):
    trailer = payload_offset + payload_bytes
    expect(payload_offset % 8 == 0, f"payload at an 8-byte boundary (got 0x{payload_offset:x})")
    expect(0x1000 < payload_offset and trailer + 4 < text["va"] + text["vsize"], "payload inside the code section")
    expect(h["AddressOfEntryPoint"] < payload_offset, "entry point in the stub code, before the payload")
    debug = h["debug_rva"]
    expect(debug == (trailer + 4 + 3) & ~3, f"debug directory at the first 4-byte boundary behind the trailer "
                                           f"(got 0x{debug:x}, trailer at 0x{trailer:x})")
    expect(data[trailer + 4:debug] == bytes(debug - trailer - 4), "zero bytes between trailer and debug directory")
    entry = struct.unpack_from("<IIHHIIII", data, debug)
    expect(entry == (0, 0, 0, 0, 20, 4, 0, 0x150), f"debug entry: type 20, 4 bytes at file offset 0x150 (got {entry})")
    expect(debug + 28 <= code_bytes_at < sdata["va"], "image_code_bytes among the read-only data behind the debug entry")
    expect(u32(data, code_bytes_at) == code_bytes, f"image_code_bytes {code_bytes} (got {u32(data, code_bytes_at)})")

    expanded = u32(data, trailer)
    size = os.path.getsize(kernel)
    expect(expanded == size, f"expanded_bytes is the kernel's size {size} (got {expanded})")
    expect(0 < code_bytes <= expanded and code_bytes % 0x10000 == 0 and expanded % 0x10000 == 0,
           "both sizes are multiples of 64 KiB and the code part is not larger than the image")

    frame = bytes(data[payload_offset:trailer])
    expect(u32(frame, 0) == 0xFD2FB528, "payload begins with the zstd frame magic")
    descriptor, window = frame[4], frame[5]
    expect(descriptor == 0x04, f"frame header: checksum, no content size, no dictionary (got 0x{descriptor:02x})")
    expect(window == 0x88, f"frame window 128 MiB (descriptor 0x88, got 0x{window:02x})")
    # The exact frame bytes must decode: a payload_bytes too short is a
    # truncated frame, one too long leaves bytes that are no frame.
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "frame.zst")
        with open(path, "wb") as f:
            f.write(frame)
        result = subprocess.run(["zstd", "-q", "-d", "-c", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    expect(result.returncode == 0, f"zstd decodes the frame ({result.stderr.decode(errors='replace').strip()})")
    with open(kernel, "rb") as f:
        expect(result.stdout == f.read(), "the frame decodes to exactly the kernel image")


def check_data_section(data, sdata):
    stored = data[sdata["va"]:sdata["va"] + 0x200]
    guid = struct.pack("<IHH8B", 0xE03FC20A, 0x85DC, 0x406E, 0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95)
    expect(stored[0:16] == guid, "the data section begins with DISPLAY_INFO_TABLE_GUID in EFI_GUID byte order")
    expect(struct.unpack_from("<i", stored, 16)[0] == 5, "log_threshold 5 at data offset 16")
    expect(stored[20:] == bytes(0x200 - 20), "the rest of the stored data is zero")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--image", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("--kernel", required=True)
    p.add_argument("--code-bytes", required=True, type=lambda s: int(s, 0))
    p.add_argument("--readelf", default="aarch64-linux-gnu-readelf")
    a = p.parse_args()
    with open(a.image, "rb") as f:
        data = f.read()

    payload_offset, payload_bytes = check_zimg_header(data)
    h, table = check_pe_headers(data)
    text, sdata = check_sections(data, h, table)
    expect(h["AddressOfEntryPoint"] == elf_symbol(a.readelf, a.elf, "efi_app_entry"),
           "AddressOfEntryPoint is efi_app_entry")
    expect(payload_offset == elf_symbol(a.readelf, a.elf, "payload_frame"), "payload_offset is where the stub looks")
    check_code_section(data, h, text, sdata, payload_offset, payload_bytes, a.kernel, a.code_bytes,
                       elf_symbol(a.readelf, a.elf, "image_code_bytes"))
    check_data_section(data, sdata)

    for f in failures:
        print(f"FAIL: {f}")
    if not failures:
        print(f"layout ok: payload 0x{payload_offset:x}+0x{payload_bytes:x}, SizeOfImage 0x{h['SizeOfImage']:x}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
