#!/usr/bin/env python3
"""Boot tests of the initrd routes under QEMU, one case per run:

    initrd_tests.py --image build/target/tavro.efi CASE

Every case needs the boot image to carry the test kernel: its report says
where the initrd table pointed and what the bytes there hash to.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boot_tests  # noqa: E402
import rig  # noqa: E402
from boot_tests import Context, Failure, boot, check, fnv1a  # noqa: E402

# The shell's volume: QEMU's virtual FAT drive (its MBR has a fixed disk
# signature and geometry) on the first virtio-blk PCI slot of the virt machine.
VOLUME_PATH = "PciRoot(0x0)/Pci(0x1,0x0)/HD(1,MBR,0xBE1AFDFA,0x3F,0xFBFC1)"

LOADED_BY_PATH = "EFI stub: Loaded initrd from TAVRO_EFI_INITRD_MEDIA_GUID device path"
LOADED_BY_OPTION = "EFI stub: Loaded initrd from command line option"
MEASURED = "EFI stub: Measured initrd data into PCR 9"
FAILED = "EFI stub: ERROR: Failed to load initrd: 0x{:x}"
EFI_LOAD_ERROR = (1 << 63) | 1
EFI_NOT_FOUND = (1 << 63) | 14


def write(ctx: Context, name: str, data: bytes) -> str:
    path = os.path.join(ctx.scratch, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def initrd_of(report: dict[str, str]) -> tuple[int, int, int]:
    return (int(report.get("initrd_base", "0"), 0), int(report.get("initrd_size", "0"), 0),
            int(report.get("initrd_fnv", "0"), 0))


def case_device_path_text(ctx: Context):
    """kernel: an "initrd=" name that is device-path text (the volume, then
    a file path) is read from that volume; the literal text names no file
    on the boot volume, so only the path can have found it."""
    data = bytes((i * 29 + (i >> 9)) & 0xFF for i in range(150_001))
    files = {"deep/dir/rd.img": write(ctx, "rd.img", data)}
    run = boot(ctx.image, f"efi=debug initrd={VOLUME_PATH}/\\deep\\dir\\rd.img", shell=True, files=files)
    report = boot_tests.kernel_entered(ctx, run)
    base, size, fnv = initrd_of(report)
    check(base != 0, "no initrd table reached the kernel", run)
    check(size == len(data) and fnv == fnv1a(data), f"the initrd is {size:#x} bytes, not the file's", run)
    check(LOADED_BY_OPTION in run.console, "the option route was not reported", run)


def case_device_path_volume_only(ctx: Context):
    """kernel: device-path text that names only the volume is refused with
    the end node's type; the kernel boots without an initrd table."""
    run = boot(ctx.image, f"initrd={VOLUME_PATH}", shell=True)
    report = boot_tests.kernel_entered(ctx, run)
    check("EFI stub: WARNING: Unexpected device path node type: (7f, ff)" in run.console,
          "no warning on the end node", run)
    check(FAILED.format(EFI_LOAD_ERROR) in run.console, "no initrd error with EFI_LOAD_ERROR", run)
    check(initrd_of(report)[0] == 0, "an initrd table all the same", run)


def case_missing_file(ctx: Context):
    """kernel: a missing "initrd=" file is named, its status reported, and
    the boot goes on without an initrd table."""
    run = boot(ctx.image, "initrd=\\nothere.img", shell=True)
    report = boot_tests.kernel_entered(ctx, run)
    lines = run.stub_lines()
    opened = "EFI stub: ERROR: Failed to open file: nothere.img"
    failed = FAILED.format(EFI_NOT_FOUND)
    check(opened in lines and failed in lines, "the missing file was not reported", run)
    check(lines.index(opened) + 1 == lines.index(failed), "the initrd error does not follow the file's", run)
    check(initrd_of(report)[0] == 0, "an initrd table all the same", run)


def case_load_file2_wins(ctx: Context):
    """kernel: with a firmware initrd on the LoadFile2 path an "initrd="
    option is never opened; the messages show at efi=debug only."""
    data = bytes((i * 7 + 3) & 0xFF for i in range(70_000))
    path = write(ctx, "initrd.bin", data)
    run = boot(ctx.image, "efi=debug initrd=\\nothere.img", initrd=path)
    report = boot_tests.kernel_entered(ctx, run)
    check(initrd_of(report)[1:] == (len(data), fnv1a(data)), "the kernel's initrd is not QEMU's", run)
    check(LOADED_BY_PATH in run.console, "the LoadFile2 route was not reported", run)
    check("Failed to open file" not in run.console, "the initrd= option was followed", run)
    # Without a TPM the measurement is not reported.
    check(MEASURED not in run.console, "a measurement reported without a TPM", run)

    run = boot(ctx.image, None, initrd=path)
    report = boot_tests.kernel_entered(ctx, run)
    check(initrd_of(report)[1] == len(data), "no initrd without efi=debug", run)
    check(LOADED_BY_PATH not in run.console, "an information message at the default threshold", run)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(boot_tests.run_cases(CASES, __doc__, "tavro-initrd-test-"))
