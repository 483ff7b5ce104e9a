#!/usr/bin/env python3
"""Boot tests of the kernel's protection, seen on the live page tables, one
case per run:

    protection_tests.py --image build/target/tavro.efi CASE

The test kernel reports the access of every 4 KiB page of its image.  Debian
trixie's EDK II 2025.02 offers EFI_MEMORY_ATTRIBUTE_PROTOCOL when QEMU asks
for it: the code part must then be read-only and executable, the data part
writable and non-executable.  Without the protocol (that firmware with the
protocol uninstalled, bookworm's EDK II 2022.11, U-Boot) the image keeps what
the firmware gave it.  Every case boots the wide test kernel too (the image
built beside IMAGE, in wide/, or $TAVRO_WIDE_IMAGE), whose data part is five
times its code part, so that a protection call of the wrong length shows.
Every case needs the test kernel.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boot_tests  # noqa: E402
import rig  # noqa: E402
from boot_tests import Context, check  # noqa: E402

FIRMWARE = "edk2-2025"
PAGE = 0x1000
CODE_MODE = "r-x"      # read-only, executable
DATA_MODE = "rw-"      # writable, non-executable
UNPROTECTED = "rwx"    # what these firmwares leave the image pages
MACHINES = [("EL1", ["acpi=off"], "1"), ("EL2", ["acpi=off", "virtualization=on"], "2")]


def boot(image: str, append: str | None = None, memory_attributes: bool = True, **kw) -> rig.Boot:
    """A boot under EDK II 2025.02, by default with the protocol."""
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


def images(ctx: Context) -> list[tuple[str, Context]]:
    return [("test kernel", ctx), ("wide kernel", wide_image(ctx))]


def case_with_protocol(ctx: Context):
    """kernel: with the memory-attribute protocol every page of the code
    part is read-only and executable and every page of the data part
    writable and non-executable, at EL1 and EL2, without a warning."""
    for name, image in images(ctx):
        for level_name, machine, level in MACHINES:
            what = f"{name}, {level_name}"
            run = boot(image.image, "efi=debug", machine=machine)
            check(run.report is not None and run.report["el"] == level, f"{what}: not entered at EL{level}", run)
            expect_pages(image, run, protected_layout(run), what)
    # The wide kernel's data part really is several times its code part.
    code = int(run.report["code_bytes"], 0)
    check(image.kernel_bytes - code >= 4 * code, f"the wide kernel's data part is {image.kernel_bytes - code:#x} bytes")


def case_without_protocol(ctx: Context):
    """kernel: without the protocol the image keeps what the firmware gave
    it, every page alike, and nothing is warned about: EDK II 2025.02 with
    the protocol uninstalled, EDK II 2022.11 and U-Boot."""
    firmwares = [
        ("EDK II 2025.02 without the protocol", dict(firmware=FIRMWARE, memory_attributes=False)),
        ("EDK II 2022.11", dict(firmware="edk2")),
        ("U-Boot", dict(firmware="u-boot")),
    ]
    for name, image in images(ctx):
        for firmware, options in firmwares:
            run = boot_tests.boot(image.image, "efi=debug", **options)
            expect_pages(image, run, [(0, image.kernel_bytes, UNPROTECTED)], f"{name}, {firmware}")


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(boot_tests.run_cases(CASES, __doc__, "tavro-protection-test-"))
