#!/usr/bin/env python3
"""Checks the linked stub and cuts the boot image out of it.

    check-image.py --readelf R --objcopy O STUB.elf IMAGE

The ELF is linked with its relocations kept (-q), so every reference the
linker resolved can be inspected: the image must carry none that depends on
where it is loaded.  On success IMAGE is the file the firmware loads, each
byte at its RVA; on any failure IMAGE is removed and one "error: ..." line per
problem names it.
"""
import argparse
import os
import re
import subprocess
import sys

# The stub's code, up to the payload, may not outgrow the room that the
# reference layout leaves for code and data before its payload.
STUB_LIMIT = 97816
DATA_STORED = 0x200
DATA_VIRTUAL = 0x400
TEXT_START = 0x1000

# Sections that exist only for dynamic linking, a GOT, or constructors.
FORBIDDEN_SECTIONS = {
    ".got": "GOT entries: an extern symbol reached through the GOT",
    ".got.plt": "a GOT for procedure linkage",
    ".plt": "a procedure linkage table",
    ".rela.dyn": "dynamic relocations",
    ".dynamic": "a dynamic section",
    ".dynsym": "a dynamic symbol table",
    ".dynstr": "a dynamic string table",
    ".interp": "a dynamic linker request",
    ".data.rel.ro": "constant data holding addresses",
    ".init_array": "static constructors",
    ".fini_array": "static destructors",
}

# Relocation kinds that make the loaded image depend on its load address.
ABSOLUTE = re.compile(r"R_AARCH64_(ABS(16|32|64)|MOVW_UABS_|MOVW_SABS_|RELATIVE|GLOB_DAT|JUMP_SLOT|COPY|IRELATIVE|"
                      r"TLS|.*GOT)")

SYMBOLS = ["image_text_start", "image_stub_end", "payload_frame", "payload_trailer", "image_pe_debug",
           "image_code_bytes", "image_text_end", "image_data_start", "image_data_stored_end", "image_data_end",
           "efi_app_entry"]


def run(tool, *args):
    return subprocess.run([tool, *args], check=True, stdout=subprocess.PIPE, text=True).stdout


def read_sections(readelf, elf):
    sections = {}
    pattern = re.compile(r"^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+\S+\s+(\S*)\s")
    for line in run(readelf, "-S", "-W", elf).splitlines():
        m = pattern.match(line)
        if m and m.group(1) != "NULL":
            name, kind, addr, off, size, flags = m.groups()
            sections[name] = dict(type=kind, addr=int(addr, 16), size=int(size, 16), flags=flags)
    return sections


# First instructions that are branch-target landing pads.
LANDING_PADS = {0xD503245F, 0xD503249F, 0xD50324DF, 0xD503233F, 0xD503237F}  # bti c/j/jc, paciasp, pacibsp


def read_global_functions(readelf, elf):
    out = []
    for line in run(readelf, "-s", "-W", elf).splitlines():
        fields = line.split()
        if len(fields) >= 8 and re.fullmatch(r"\d+:", fields[0]) and fields[3] == "FUNC" and fields[4] == "GLOBAL":
            out.append((fields[7], int(fields[1], 16)))
    return out


def read_symbols(readelf, elf):
    symbols = {}
    for line in run(readelf, "-s", "-W", elf).splitlines():
        fields = line.split()
        if len(fields) >= 8 and re.fullmatch(r"\d+:", fields[0]):
            symbols.setdefault(fields[7], int(fields[1], 16))
    return symbols


def read_relocations(readelf, elf):
    """(relocation section, type, symbol) for every relocation."""
    out = []
    section = None
    for line in run(readelf, "-r", "-W", elf).splitlines():
        m = re.match(r"^Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        fields = line.split()
        if section and len(fields) >= 3 and re.fullmatch(r"[0-9a-f]{8,}", fields[0]):
            out.append((section, fields[2], fields[4] if len(fields) > 4 else "", fields[0]))
    return out


def check(args, errors):
    sections = read_sections(args.readelf, args.elf)
    symbols = read_symbols(args.readelf, args.elf)

    for name, what in FORBIDDEN_SECTIONS.items():
        if name in sections and sections[name]["size"]:
            errors.append(f"section {name} is not allowed in the image: it holds {what}")

    for section, kind, symbol, offset in read_relocations(args.readelf, args.elf):
        target = section[len(".rela"):] if section.startswith(".rela") else section
        if target == ".head":
            continue  # the headers' link-time constants
        info = sections.get(target)
        if info is not None and "A" not in info["flags"]:
            continue  # debug information is not loaded
        if ABSOLUTE.match(kind) or target not in sections:
            errors.append(f"relocation {kind} against {symbol or '?'} at 0x{offset.lstrip('0') or '0'} in {target}: "
                          "the image must not depend on its load address")

    missing = [s for s in SYMBOLS if s not in symbols]
    if missing:
        errors.append("linked stub lacks the symbols " + ", ".join(missing))
        return None
    s = symbols
    stub_bytes = s["payload_frame"] - s["image_text_start"]
    print(f"stub code: {stub_bytes} bytes (0x{stub_bytes:x}), limit {STUB_LIMIT}")
    print(f"read-only data: {s['image_text_end'] - s['image_pe_debug']} bytes with padding")
    if stub_bytes > STUB_LIMIT:
        errors.append(f"stub code is {stub_bytes} bytes, more than the {STUB_LIMIT} allowed")
    if s["image_text_start"] != TEXT_START:
        errors.append(f"code section starts at 0x{s['image_text_start']:x}, not 0x{TEXT_START:x}")
    if s["payload_frame"] % 8:
        errors.append("payload does not start on an 8-byte boundary")
    if s["image_pe_debug"] != (s["payload_trailer"] + 4 + 3) & ~3:
        errors.append("debug directory does not follow the payload trailer at the next 4-byte boundary")
    if s["image_data_start"] != s["image_text_end"]:
        errors.append("data section does not follow the code section directly "
                      "(something was placed between them)")
    stored = s["image_data_stored_end"] - s["image_data_start"]
    mutable = s["image_data_end"] - s["image_data_start"]
    print(f"mutable state: {mutable} bytes (stored {stored}), limits {DATA_VIRTUAL} ({DATA_STORED})")
    if stored > DATA_STORED:
        errors.append(f"initialised data is {stored} bytes, more than the data section's stored {DATA_STORED}")
    if mutable > DATA_VIRTUAL:
        errors.append(f"mutable state is {mutable} bytes, more than the data section's {DATA_VIRTUAL}")
    return s


def cut_image(args, s, errors):
    raw = args.image + ".raw"
    subprocess.run([args.objcopy, "-O", "binary", args.elf, raw], check=True)
    with open(raw, "rb") as f:
        data = bytearray(f.read())
    os.remove(raw)
    end = s["image_data_start"] + DATA_STORED
    if len(data) > end:
        errors.append(f"objcopy output is {len(data)} bytes, longer than the image's {end}")
        return None
    data += bytes(end - len(data))
    # A function that may be reached by an indirect branch must begin with a
    # landing pad; the compiler omits it only for local functions that are
    # called directly.
    for name, address in read_global_functions(args.readelf, args.elf):
        if int.from_bytes(data[address:address + 4], "little") not in LANDING_PADS:
            errors.append(f"function {name} at 0x{address:x} does not begin with a BTI landing pad")
    head = bytes(data[s["image_data_start"]:s["image_data_start"] + 20])
    guid = bytes.fromhex("0AC23FE0DC856E40B90E4AB502371D95")
    if head[:16] != guid:
        errors.append("data section does not begin with DISPLAY_INFO_TABLE_GUID")
    if int.from_bytes(head[16:20], "little", signed=True) != 5:
        errors.append("log_threshold (5) does not follow the GUID in the data section")
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--readelf", default="aarch64-linux-gnu-readelf")
    parser.add_argument("--objcopy", default="aarch64-linux-gnu-objcopy")
    parser.add_argument("elf")
    parser.add_argument("image")
    args = parser.parse_args()
    if os.path.exists(args.image):
        os.remove(args.image)

    errors = []
    symbols = check(args, errors)
    data = cut_image(args, symbols, errors) if symbols and not errors else None
    if errors or data is None:
        for e in errors:
            print(f"error: {e}", file=sys.stderr)
        return 1
    with open(args.image + ".tmp", "wb") as f:
        f.write(data)
    os.replace(args.image + ".tmp", args.image)
    print(f"image: {args.image}, {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
