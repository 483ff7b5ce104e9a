#!/usr/bin/env python3
"""Boot tests under Debian trixie's EDK II 2025.02, one case per run:

    edk2_2025_tests.py --image build/target/tavro.efi CASE

This firmware offers EFI_MEMORY_ATTRIBUTE_PROTOCOL when QEMU asks for it, so
the protection of the kernel's code and data parts is seen here on the live
page tables: the test kernel reports the access of every 4 KiB page of its
image.  The protection cases boot the wide test kernel too (the image built
beside IMAGE, in wide/, or $TAVRO_WIDE_IMAGE), whose data part is five times
its code part, so that a protection call of the wrong length shows.  The
other cases run the main road (default boot, "efi=debug", the LoadFile2
initrd, a damaged payload, Secure Boot) under this firmware.  Every case
needs the test kernel; the firmware comes from scripts/fetch-firmware.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boot_tests  # noqa: E402
import rig  # noqa: E402
import variants  # noqa: E402
from boot_tests import Context, DECOMPRESSING, ZSTD_FAILED, check, fnv1a, image_failed  # noqa: E402

FIRMWARE = "edk2-2025"
PAGE = 0x1000
CODE_MODE = "r-x"      # read-only, executable
DATA_MODE = "rw-"      # writable, non-executable
UNPROTECTED = "rwx"    # what this firmware leaves the image pages
LOADED_BY_PATH = "EFI stub: Loaded initrd from TAVRO_EFI_INITRD_MEDIA_GUID device path"
SECURE_BOOT_ON = "EFI stub: UEFI Secure Boot is enabled."
MACHINES = [("EL1", ["acpi=off"], "1"), ("EL2", ["acpi=off", "virtualization=on"], "2")]


def boot(image: str, append: str | None = None, memory_attributes: bool = True, **kw) -> rig.Boot:
    return boot_tests.boot(image, append, firmware=FIRMWARE, memory_attributes=memory_attributes, **kw)


def wide_image(ctx: Context) -> Context:
    path = os.environ.get("TAVRO_WIDE_IMAGE") or os.path.join(os.path.dirname(ctx.image), "wide", "tavro.efi")
    check(os.path.isfile(path), f"no wide image at {path}")
    return Context(path, ctx.scratch)


def page_runs(run: rig.Boot) -> list[tuple[int, int, str]]:
    """The kernel's "pages" field: (offset, length, mode) runs."""
    runs = []
    for item in run.report.get("pages", "").split(";"):
        check(item.count("+") == 1 and item.count(":") == 1, f"malformed page run {item!r}", run)
        extent, mode = item.split(":")
        offset, length = extent.split("+")
        runs.append((int(offset, 0), int(length, 0), mode))
    return runs


def expect_pages(ctx: Context, run: rig.Boot, want: list[tuple[int, int, str]], what: str):
    report = boot_tests.kernel_entered(ctx, run)
    check(int(report["image_bytes"], 0) == ctx.kernel_bytes,
          f"{what}: the kernel is {report['image_bytes']} bytes, the image says {ctx.kernel_bytes:#x}", run)
    runs = page_runs(run)
    shown = "; ".join(f"{o:#x}+{n:#x} {m}" for o, n, m in runs)
    wanted = "; ".join(f"{o:#x}+{n:#x} {m}" for o, n, m in want)
    check(runs == want, f"{what}: the pages are {shown}, not {wanted}", run)
    warnings = [line for line in run.stub_lines() if "WARNING" in line]
    check(not warnings, f"{what}: warnings {warnings}", run)


def protected_layout(run: rig.Boot) -> list[tuple[int, int, str]]:
    code = int(run.report["code_bytes"], 0)
    image = int(run.report["image_bytes"], 0)
    check(0 < code < image and code % PAGE == 0, f"code part {code:#x} of {image:#x} bytes", run)
    return [(0, code, CODE_MODE), (code, image - code, DATA_MODE)]


def case_protection(ctx: Context):
    """kernel: with the memory-attribute protocol every page of the code
    part is read-only and executable and every page of the data part
    writable and non-executable, at EL1 and EL2, for the test kernel and
    for the wide one, without a warning."""
    wide = wide_image(ctx)
    for image in (ctx, wide):
        for name, machine, level in MACHINES:
            run = boot(image.image, "efi=debug", machine=machine)
            what = f"{os.path.basename(os.path.dirname(image.image))}, {name}"
            check(run.report is not None and run.report["el"] == level,
                  f"{what}: not entered at EL{level}", run)
            expect_pages(image, run, protected_layout(run), what)
    # The wide kernel's data part really is several times its code part.
    code = int(run.report["code_bytes"], 0)
    check(wide.kernel_bytes - code >= 4 * code, f"the wide kernel's data part is {wide.kernel_bytes - code:#x} bytes")


def case_no_protection(ctx: Context):
    """kernel: without the protocol the image keeps what the firmware gave
    it, every page alike, and nothing is warned about."""
    wide = wide_image(ctx)
    for image in (ctx, wide):
        run = boot(image.image, "efi=debug", memory_attributes=False)
        expect_pages(image, run, [(0, image.kernel_bytes, UNPROTECTED)], os.path.basename(image.image))


def case_boot(ctx: Context):
    """kernel: the default boot is silent and "efi=debug" shows the
    decompression; both enter the kernel, with and without the protocol."""
    for memory_attributes in (True, False):
        run = boot(ctx.image, None, memory_attributes)
        check(not run.stub_lines(), "stub messages at the default threshold without a reason", run)
        boot_tests.kernel_entered(ctx, run)
        run = boot(ctx.image, "efi=debug", memory_attributes)
        check(DECOMPRESSING in run.console, "no decompression message with efi=debug", run)
        boot_tests.kernel_entered(ctx, run)


def case_initrd_load_file2(ctx: Context):
    """kernel: QEMU's -initrd reaches the kernel byte for byte through this
    firmware's LoadFile2 initrd device path."""
    data = bytes((i * 113 + (i >> 5)) & 0xFF for i in range(200_003))
    path = os.path.join(ctx.scratch, "initrd.bin")
    with open(path, "wb") as f:
        f.write(data)
    run = boot(ctx.image, "efi=debug", initrd=path)
    report = boot_tests.kernel_entered(ctx, run)
    check(LOADED_BY_PATH in run.console, "the LoadFile2 route was not reported", run)
    check(int(report.get("initrd_base", "0"), 0) != 0, "no initrd table reached the kernel", run)
    check(int(report["initrd_size"], 0) == len(data) and int(report["initrd_fnv"], 0) == fnv1a(data),
          f"the initrd is {report['initrd_size']} bytes, not the file's {len(data):#x}", run)


def case_damaged_payload(ctx: Context):
    """kernel: a frame with a wrong content checksum fails with zstd's error
    22, and the shell shows EFI_LOAD_ERROR."""
    image = ctx.variant("wrong-checksum", variants.wrong_checksum(ctx.bytes))
    run = boot(image, None, shell=True)
    check(ZSTD_FAILED.format(variants.ZSTD_ERROR_CHECKSUM_WRONG) in run.console,
          "no checksum error from the stub", run)
    image_failed(run, "EFI_LOAD_ERROR")


def case_secure_boot(ctx: Context):
    """kernel: with this firmware's own Secure Boot store and key the signed
    wide image sees Secure Boot and is protected; the unsigned one is
    refused."""
    wide = wide_image(ctx)
    run = boot(wide.image, "efi=debug", secure_boot=True)
    check(SECURE_BOOT_ON in run.console, "the stub did not see Secure Boot", run)
    expect_pages(wide, run, protected_layout(run), "Secure Boot")
    run = boot(wide.image, "efi=debug", secure_boot=True, signed=False)
    check(run.returned and not run.reports and DECOMPRESSING not in run.console,
          "the unsigned image ran under Secure Boot", run)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(boot_tests.run_cases(CASES, __doc__, "tavro-edk2-2025-test-"))
