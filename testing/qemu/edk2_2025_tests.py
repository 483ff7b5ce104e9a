#!/usr/bin/env python3
"""Boot tests under Debian trixie's EDK II 2025.02, one case per run:

    edk2_2025_tests.py --image build/target/tavro.efi CASE

The main road under this firmware, with its memory-attribute protocol and
without: default boot, "efi=debug", both initrd routes, the measurement
(its Secure Boot build has TCG2, the other none), the graphics output, a
damaged payload, and Secure Boot with this firmware's own test key
(protection_tests.py holds the protection cases).  Every case needs the test
kernel; the firmware comes from scripts/fetch-firmware.
"""

from __future__ import annotations

import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boot_tests  # noqa: E402
import graphics_tests  # noqa: E402
import rig  # noqa: E402
import variants  # noqa: E402
from boot_tests import Context, DECOMPRESSING, ZSTD_FAILED, check, fnv1a, image_failed  # noqa: E402
from protection_tests import FIRMWARE, boot, expect_pages, protected_layout, wide_image  # noqa: E402

LOADED_BY_OPTION = "EFI stub: Loaded initrd from command line option"
LOADED_BY_PATH = "EFI stub: Loaded initrd from TAVRO_EFI_INITRD_MEDIA_GUID device path"
SECURE_BOOT_ON = "EFI stub: UEFI Secure Boot is enabled."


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


def initrd_reached(run: rig.Boot, report: dict[str, str], data: bytes, route: str, what: str):
    check(route in run.console, f"{what}: the initrd route was not reported", run)
    check(int(report.get("initrd_base", "0"), 0) != 0, f"{what}: no initrd table reached the kernel", run)
    check(int(report["initrd_size"], 0) == len(data) and int(report["initrd_fnv"], 0) == fnv1a(data),
          f"{what}: the initrd is {report['initrd_size']} bytes, not the file's {len(data):#x}", run)


def case_initrd(ctx: Context):
    """kernel: QEMU's -initrd reaches the kernel byte for byte through this
    firmware's LoadFile2 initrd device path, and an "initrd=" file on the
    shell's volume through the option route, with and without the
    protocol."""
    data = bytes((i * 113 + (i >> 5)) & 0xFF for i in range(200_003))
    path = os.path.join(ctx.scratch, "initrd.bin")
    with open(path, "wb") as f:
        f.write(data)
    for memory_attributes in (True, False):
        what = "with the protocol" if memory_attributes else "without the protocol"
        run = boot(ctx.image, "efi=debug", memory_attributes, initrd=path)
        initrd_reached(run, boot_tests.kernel_entered(ctx, run), data, LOADED_BY_PATH, "LoadFile2, " + what)
        run = boot(ctx.image, "efi=debug initrd=\\boot\\rd.img", memory_attributes, shell=True,
                   files={"boot/rd.img": path})
        initrd_reached(run, boot_tests.kernel_entered(ctx, run), data, LOADED_BY_OPTION, "initrd=, " + what)


def case_measurement(ctx: Context):
    """kernel: with a TPM the firmware's Secure Boot build offers TCG2: the
    load options are measured into PCR 9 once and the kernel finds the
    firmware's event log, with and without the protocol.  Its build without
    Secure Boot has no TCG2 driver: nothing is measured, no log is handed
    over and nothing is warned about."""
    append = "efi=debug tpm-check"
    options = append.encode("utf-16le") + b"\0\0"
    for memory_attributes in (True, False):
        run = boot(ctx.image, append, memory_attributes, tpm=True, secure_boot=True)
        check(boot_tests.MEASURE_WARNING not in run.console, "the measurement failed", run)
        boot_tests.kernel_entered(ctx, run)
        extends = run.pcr_extends(9)
        check(len(extends) == 1, f"PCR 9 was extended {len(extends)} times, not once", run)
        check(hashlib.sha256(options).digest() in extends[0],
              "PCR 9's extension does not carry the SHA-256 of the load options", run)
        boot_tests.event_log_handed_over(run)
    run = boot(ctx.image, append, tpm=True)
    report = boot_tests.kernel_entered(ctx, run)
    check(not [line for line in run.stub_lines() if "WARNING" in line], "a warning without TCG2", run)
    check(not run.pcr_extends(9), "PCR 9 extended without TCG2", run)
    check(int(report.get("evlog_bytes", "1"), 0) == 0, "an event-log table without TCG2", run)


def case_damaged_payload(ctx: Context):
    """kernel: a frame with a wrong content checksum fails with zstd's error
    22, and the shell shows EFI_LOAD_ERROR, with and without the protocol."""
    image = ctx.variant("wrong-checksum", variants.wrong_checksum(ctx.bytes))
    for memory_attributes in (True, False):
        run = boot(image, None, memory_attributes, shell=True)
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


def case_graphics(ctx: Context):
    """kernel: with QEMU's ramfb this firmware offers a graphics output: its
    modes are listed, a mode asked for by number is set and described in the
    display table, with and without the protocol; without a display no
    table is published."""
    first = boot(ctx.image, "quiet video=efifb:list", extra=graphics_tests.DISPLAY)
    boot_tests.kernel_entered(ctx, first)
    modes = graphics_tests.listing(first)
    other = next((m for m in modes if m.group(3) == " " and m.group(2) != "*"), None)
    check(other is not None, "no usable mode besides the current one", first)
    for memory_attributes in (True, False):
        run = boot(ctx.image, f"efi=debug video=efifb:mode={other.group(1)}", memory_attributes,
                   extra=graphics_tests.DISPLAY)
        boot_tests.kernel_entered(ctx, run)
        check(not [line for line in run.stub_lines() if "ERROR" in line], "an error setting the mode", run)
        graphics_tests.described(run, other)
    run = boot(ctx.image, "efi=debug")
    check(boot_tests.kernel_entered(ctx, run).get("display") == "0x0", "a display table without a display", run)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(boot_tests.run_cases(CASES, __doc__, "tavro-edk2-2025-test-"))
