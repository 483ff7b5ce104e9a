#!/usr/bin/env python3
"""Reads the boot image with binutils' own PE reader, an independent parser:
it must see an AArch64 PE32+ EFI application with the expected headers, its
two sections and the one debug directory entry.

    objdump_test.py OBJDUMP READELF IMAGE STUB.elf
"""
import re
import subprocess
import sys

objdump, readelf, image, elf = sys.argv[1:5]
out = subprocess.run([objdump, "-x", image], check=True, stdout=subprocess.PIPE, text=True).stdout
symbols = subprocess.run([readelf, "-s", "-W", elf], check=True, stdout=subprocess.PIPE, text=True).stdout
entry = next(int(f[1], 16) for f in (l.split() for l in symbols.splitlines()) if len(f) >= 8 and f[7] == "efi_app_entry")

failures = []


def field(name):
    m = re.search(r"^" + re.escape(name) + r"\s+([0-9a-fA-F]+)", out, re.M)
    return int(m.group(1), 16) if m else None


def expect(condition, what):
    if not condition:
        failures.append(what)


expect(re.search(r"file format pei-aarch64-little", out), "objdump reads the file as pei-aarch64-little")
expect(re.search(r"^Magic\s+020b\s+\(PE32\+\)", out, re.M), "PE32+ optional header")
expect(re.search(r"^Characteristics 0x206$", out, re.M), "Characteristics 0x206")
for name, value in [("ImageBase", 0), ("SectionAlignment", 0x1000), ("FileAlignment", 0x200),
                    ("Subsystem", 10), ("DllCharacteristics", 0x100), ("SizeOfHeaders", 0x1000),
                    ("BaseOfCode", 0x1000), ("NumberOfRvaAndSizes", 7), ("MajorImageVersion", 3),
                    ("AddressOfEntryPoint", entry), ("SizeOfInitializedData", 0x400)]:
    got = field(name)
    expect(got == value, f"{name} 0x{value:x} (objdump: {got if got is None else hex(got)})")
expect(re.search(r"^Subsystem\s+0000000a\s+\(EFI application\)", out, re.M), "subsystem named EFI application")
expect(re.search(r"^\s+NX_COMPAT$", out, re.M), "NX_COMPAT named")
expect(re.search(r"^start address 0x0*" + format(entry, "x") + "$", out, re.M), "start address is efi_app_entry")

sections = re.findall(r"^\s+\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+2\*\*\d+\n\s+(.*)$",
                      out, re.M)
names = [s[0] for s in sections]
expect(names == [".text", ".data"], f"sections .text and .data (objdump: {names})")
if names == [".text", ".data"]:
    text, data = [dict(size=int(s[1], 16), vma=int(s[2], 16), off=int(s[4], 16), flags=s[5]) for s in sections]
    expect(text["vma"] == 0x1000 and text["off"] == 0x1000, ".text at 0x1000")
    expect("CODE" in text["flags"] and "READONLY" in text["flags"], ".text is read-only code")
    expect(data["vma"] == text["vma"] + text["size"] and data["off"] == data["vma"], ".data stored at its RVA")
    expect(data["size"] == 0x200, ".data has 0x200 stored bytes")
    expect("DATA" in data["flags"] and "READONLY" not in data["flags"], ".data is writable data")
    expect(field("SizeOfCode") == text["size"], "SizeOfCode is the size of .text")
    expect(field("SizeOfImage") == data["vma"] + 0x400, "SizeOfImage is the data RVA + 0x400")

m = re.search(r"^Entry 6 ([0-9a-f]+) ([0-9a-f]+) Debug Directory", out, re.M)
expect(m and int(m.group(2), 16) == 0x1c, "data directory 6 is the debug directory, 0x1c bytes")
expect(re.search(r"^Entry [0-5] 0+ 0+ ", out, re.M) and
       len(re.findall(r"^Entry [0-5] 0+ 0+ ", out, re.M)) == 6, "data directories 0..5 are empty")
if m:
    expect(re.search(r"There is a debug directory in \.text at 0x0*" + format(int(m.group(1), 16), "x"), out),
           "the debug directory lies in .text")
expect(re.search(r"^\s*20\s+\S+\s+00000004\s+00000000\s+00000150$", out, re.M),
       "one debug entry: type 20, 4 bytes, file offset 0x150")

for f in failures:
    print(f"FAIL: {f}")
if failures:
    print(out)
    sys.exit(1)
print("objdump agrees with the image layout")
