#!/usr/bin/env python3
"""The image build refuses a stub that could not run where the firmware puts
it.  Small stand-in stubs are linked with the image's own linker script,
headers and payload, and then checked as the real stub is; each fault must
stop the link or the check with words that name it, and a clean stand-in
must pass.

    checker_test.py CC ROOT COMPILER_INCLUDE_DIR
"""
import os
import subprocess
import sys
import tempfile

cc, root, compiler_include = sys.argv[1:4]
image = os.path.join(root, "image")
prefix = cc[:-len("gcc")] if cc.endswith("gcc") else "aarch64-linux-gnu-"

CFLAGS = ["-ffreestanding", "-nostdinc", "-isystem", os.path.join(image, "libc/include"), "-isystem",
          compiler_include, "-I", os.path.join(root, "include"), "-I", root, "-DSTUB_TARGET=1", "-fpie",
          "-mbranch-protection=standard", "-O2", "-ffunction-sections", "-fdata-sections",
          "-fno-asynchronous-unwind-tables", "-fno-unwind-tables", "-fno-stack-protector"]
HIDDEN = ["-fvisibility=hidden", "-include", os.path.join(image, "hidden.h")]
LDFLAGS = ["-nostdlib", "-static", "-T", os.path.join(image, "image.ld"), "-Wl,--gc-sections", "-Wl,--emit-relocs",
           "-Wl,--orphan-handling=error", "-Wl,--build-id=none", "-Wl,-z,norelro", "-Wl,-z,noexecstack",
           "-Wl,--no-warn-rwx-segments"]

# The data section's fixed head, as the real stub has it.
HEAD = r"""
#include "image/sections.h"
STUB_DATA_HEAD_GUID const unsigned char guid_head[16] = {0x0A, 0xC2, 0x3F, 0xE0, 0xDC, 0x85, 0x6E, 0x40,
                                                          0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95};
STUB_DATA_HEAD_THRESHOLD int log_threshold = 5;
"""

CASES = [
    # name, C source of the stub, expected words (None: must pass), hide symbols
    ("clean", "int efi_app_entry(void) { return log_threshold; }", None, True),
    ("pointer in static data",
     "static int x; int *p = &x; int efi_app_entry(void) { return *p + log_threshold; }",
     "relocation R_AARCH64_ABS64", True),
    ("table of string pointers",
     "const char *const names[] = {\"a\", \"b\"};\n"
     "int efi_app_entry(int i) { return names[i][0]; }", ".data.rel.ro", True),
    ("extern reached through the GOT",
     "extern int elsewhere; asm(\".data\\n.globl elsewhere\\nelsewhere: .long 3\\n.text\");\n"
     "int efi_app_entry(void) { return elsewhere; }", "GOT", False),
    ("static constructor",
     "static int v; __attribute__((constructor)) static void init(void) { v = 1; }\n"
     "int efi_app_entry(void) { return v; }", "static constructors", True),
    ("initialised data over 0x200 bytes",
     "char big[0x300] = {1}; int efi_app_entry(int i) { return big[i]; }",
     "initialised data larger than the data section's stored 0x200 bytes", True),
    ("mutable state over 0x400 bytes",
     "char zeros[0x500]; int efi_app_entry(int i) { return zeros[i]; }",
     "mutable state (.data and .bss) larger than the data section's 0x400 bytes", True),
    ("function without a landing pad",
     "asm(\".text\\n.globl bare\\n.type bare, %function\\nbare: ret\\n\");\n"
     "void bare(void); int efi_app_entry(void) { bare(); return 0; }",
     "function bare at 0x", True),
    # Just over the limit, though under 96 KiB.
    ("stub over 97,816 bytes",
     "int efi_app_entry(void) { asm volatile(\"b 1f\\n .fill 97840, 1, 0\\n 1:\"); return 0; }",
     "more than the 97816 allowed", True),
]


def run(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.returncode, r.stdout


def build(tmp, name, source, hidden):
    work = os.path.join(tmp, name.replace(" ", "_"))
    os.makedirs(work)
    with open(os.path.join(work, "stub.c"), "w") as f:
        f.write(HEAD + source + "\n")
    flags = CFLAGS + (HIDDEN if hidden else [])
    steps = [
        [cc, *flags, "-c", os.path.join(image, "header.S"), "-o", "header.o"],
        [cc, *flags, "-I", tmp, "-c", os.path.join(image, "payload.S"), "-o", "payload.o"],
        [cc, *flags, "-c", "stub.c", "-o", "stub.o"],
        [cc, *LDFLAGS, "header.o", "payload.o", "stub.o", "-o", "stub.elf"],
        [sys.executable, os.path.join(image, "check-image.py"), "--readelf", prefix + "readelf",
         "--objcopy", prefix + "objcopy", "stub.elf", "stub.efi"],
    ]
    log = ""
    for i, step in enumerate(steps):
        code, out = run(step, work)
        log += out
        if code != 0:
            # Only the link and the check may refuse; a compile error is the
            # test's own fault.
            return ("refused" if i >= 3 else "broken"), log, work
    return "passed", log, work


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        kernel = os.path.join(tmp, "kernel.bin")
        with open(kernel, "wb") as f:
            f.write(bytes(0x10000))
        code, out = run([sys.executable, os.path.join(image, "make-payload.py"), kernel, "0x10000",
                         os.path.join(tmp, "payload.zst"), os.path.join(tmp, "payload-params.h")], tmp)
        if code != 0:
            print(out)
            return 1
        for name, source, words, hidden in CASES:
            result, log, work = build(tmp, name, source, hidden)
            if words is None:
                ok = result == "passed" and os.path.exists(os.path.join(work, "stub.efi"))
            else:
                ok = result == "refused" and words in log and not os.path.exists(os.path.join(work, "stub.efi"))
            print(f"{'ok' if ok else 'FAIL'}: {name}: {result}")
            if not ok:
                failures += 1
                print(f"  expected: {words or 'a clean pass'}\n" + "".join("  | " + l + "\n" for l in log.splitlines()))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
