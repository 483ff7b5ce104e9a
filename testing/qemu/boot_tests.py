#!/usr/bin/env python3
"""Boot tests under QEMU with the UEFI firmware, one case per run:

    boot_tests.py --image build/target/tavro.efi CASE

Cases marked "kernel" need the boot image to carry the test kernel, whose
report line tells what it was handed.  On a failure the console is printed.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import rig  # noqa: E402
import variants  # noqa: E402

MEMORY = "1G"
RAM_BYTES = 1 << 30
GRANULE = 0x10000
HUGE = 0x200000
CMDLINE_LIMIT = 2048

DECOMPRESSING = "EFI stub: Decompressing Tavro Kernel..."
ZSTD_FAILED = "EFI stub: ERROR: ZSTD-decompression failed with status {}"
TRUNCATED = "EFI stub: ERROR: Decompressed kernel is truncated: {} of {} bytes"
TOO_LONG = "EFI stub: ERROR: Command line is too long: truncated to {} bytes"
MEASURE_WARNING = "WARNING: Failed to measure"


class Failure(Exception):
    pass


class Context:
    def __init__(self, image: str, scratch: str):
        self.image = image
        self.scratch = scratch
        with open(image, "rb") as f:
            self.bytes = f.read()
        self.kernel_bytes = variants.expanded_bytes(self.bytes)

    def variant(self, name: str, data: bytes) -> str:
        path = os.path.join(self.scratch, name + ".efi")
        with open(path, "wb") as f:
            f.write(data)
        return path


def check(condition: bool, message: str, run: rig.Boot | None = None):
    if condition:
        return
    if run is not None:
        message += f"\n--- {run.describe()}; command: {' '.join(run.command)}\n--- console:\n{run.console}"
    raise Failure(message)


def boot(image: str, append: str | None = None, **kw) -> rig.Boot:
    run = rig.boot(image, append, memory=MEMORY, **kw)
    check(not run.crashed, "the machine took an exception", run)
    check(not run.timed_out, "the boot did not finish in time", run)
    return run


def kernel_entered(ctx: Context, run: rig.Boot) -> dict[str, str]:
    """The report of a kernel that was entered as it should be."""
    report = run.report
    check(report is not None, "the kernel did not report", run)
    check(not run.returned, "the firmware got control back", run)
    self = int(report["self"], 0)
    check(self % GRANULE == 0, f"kernel at {self:#x}, not 64 KiB aligned", run)
    check(rig.RAM_BASE <= self and self + ctx.kernel_bytes <= rig.RAM_BASE + RAM_BYTES,
          f"kernel at {self:#x} (+{ctx.kernel_bytes:#x}) is not inside RAM", run)
    check(int(report["x0"], 0) != 0, "x0 holds no device tree", run)
    for reg in ("x1", "x2", "x3"):
        check(int(report[reg], 0) == 0, f"{reg} is {report[reg]}, not 0", run)
    check(report["mmu"] == "1", "the MMU was off at kernel entry", run)
    return report


def image_failed(run: rig.Boot, status: str):
    check(run.status == rig.EFI_STATUS_VALUES[status],
          f"the image returned {rig.status_name(run.status)}, not {status}", run)
    check(not run.reports, "the kernel was entered", run)


# ---------------------------------------------------------------------------
# Decompression

def case_good_image(ctx: Context):
    """kernel: with efi=debug the stub says it decompresses, then the kernel runs."""
    run = boot(ctx.image, "efi=debug")
    check(DECOMPRESSING in run.console, "no decompression message with efi=debug", run)
    kernel_entered(ctx, run)


def case_wrong_checksum(ctx: Context):
    """A frame whose content checksum is wrong fails with zstd's error 22."""
    image = ctx.variant("wrong-checksum", variants.wrong_checksum(ctx.bytes))
    run = boot(image, shell=True)
    check(ZSTD_FAILED.format(variants.ZSTD_ERROR_CHECKSUM_WRONG) in run.console,
          "no checksum error from the stub", run)
    image_failed(run, "EFI_LOAD_ERROR")


def case_damaged_block(ctx: Context):
    """Damaged block data fails with the error code zstd itself gives."""
    data, code = variants.damaged_block(ctx.bytes)
    image = ctx.variant("damaged-block", data)
    run = boot(image, shell=True)
    check(ZSTD_FAILED.format(code) in run.console, f"no zstd error {code} from the stub", run)
    image_failed(run, "EFI_LOAD_ERROR")


def case_short_payload(ctx: Context):
    """A payload that decodes without a zstd error but short of the image
    (one skippable frame; an empty frame, or a frame of the kernel's start,
    padded by a skippable frame) is refused: the firmware gets
    EFI_LOAD_ERROR back, nothing exits boot services."""
    for kind in ("skippable", "empty", "prefix"):
        data, decoded = variants.short_payload(ctx.bytes, kind)
        image = ctx.variant("short-" + kind, data)
        run = boot(image, shell=True)
        check(TRUNCATED.format(decoded, ctx.kernel_bytes) in run.console,
              f"{kind}: no truncation error from the stub", run)
        check("Exiting boot services" not in run.console, f"{kind}: the stub went on to the exit", run)
        image_failed(run, "EFI_LOAD_ERROR")


def case_other_machines(ctx: Context):
    """kernel: the image also boots with the firmware at EL2, and on a CPU
    without pointer authentication or BTI (their hint-space instructions
    must then be harmless)."""
    machines = [
        ("firmware at EL2", dict(machine=["acpi=off", "virtualization=on"]), "2"),
        ("Cortex-A57", dict(cpu="cortex-a57"), "1"),
    ]
    for name, options, level in machines:
        run = boot(ctx.image, "efi=debug", **options)
        check(DECOMPRESSING in run.console, f"{name}: no decompression message", run)
        report = kernel_entered(ctx, run)
        check(report["el"] == level, f"{name}: kernel entered at EL{report['el']}, not EL{level}", run)


# ---------------------------------------------------------------------------
# Load options

def case_quiet(ctx: Context):
    """"quiet" hides every stub message, errors included."""
    run = boot(ctx.image, "quiet")
    check(not run.stub_lines(), "stub messages despite quiet", run)
    kernel_entered(ctx, run)
    # An error that the default threshold shows...
    image = ctx.variant("wrong-checksum", variants.wrong_checksum(ctx.bytes))
    loud = boot(image, shell=True)
    check(ZSTD_FAILED.format(22) in loud.console, "the error is not shown by default", loud)
    # ... is hidden by quiet, and the status still comes back.
    run = boot(image, "quiet", shell=True)
    check(not run.stub_lines(), "stub messages despite quiet", run)
    image_failed(run, "EFI_LOAD_ERROR")


def expected_cut(text: str) -> int | None:
    """Where an ASCII command line is cut: None when it fits."""
    count = cut = 0
    quoted = False
    for ch in text:
        if ch in "\0\n":
            return None
        count += 1
        if ch == '"':
            quoted = not quoted
        elif not quoted and ch in "\t\v\f\r ":
            cut = count - 1
        if count >= CMDLINE_LIMIT:
            return cut
    return None


def case_long_cmdline(ctx: Context):
    """kernel: an over-long line is reported with the length it was cut to."""
    words = " ".join(f"opt{i:04d}=x" for i in range(400))
    quoted = 'nokaslr "' + "q " * 1100 + '" tail'
    cases = [
        ("cut at the last blank", words),
        ("blanks inside quotes do not count", quoted),
        ("no blank before the limit", "y" * 3000),
        ("2047 bytes fit", "z" * 2047),
    ]
    for name, line in cases:
        run = boot(ctx.image, line)
        cut = expected_cut(line)
        if cut is None:
            check("Command line is too long" not in run.console, f"{name}: a line that fits was cut", run)
        else:
            check(TOO_LONG.format(cut) in run.console, f"{name}: no truncation message for {cut} bytes", run)
        report = kernel_entered(ctx, run)
        # What the kernel finds is the line as cut.  (A line cut to nothing
        # puts no "bootargs" of the stub's own into the tree.)
        if cut != 0:
            want = line if cut is None else line[:cut]
            check(report.get("bootargs") == want,
                  f"{name}: the kernel got {len(report.get('bootargs', ''))} bytes of bootargs, not {len(want)}", run)


# ---------------------------------------------------------------------------
# Measurement

def case_tpm_measure(ctx: Context):
    """kernel: with a TPM the load options are measured into PCR 9, once,
    and the kernel finds the event log with that event in its table."""
    append = "efi=debug tpm-check"
    run = boot(ctx.image, append, tpm=True)
    check(MEASURE_WARNING not in run.console, "the measurement failed", run)
    kernel_entered(ctx, run)
    # The firmware hands the -append text as UTF-16 with its NUL.
    options = append.encode("utf-16le") + b"\0\0"
    extends = run.pcr_extends(9)
    check(len(extends) == 1, f"PCR 9 was extended {len(extends)} times, not once", run)
    check(hashlib.sha256(options).digest() in extends[0],
          "PCR 9's extension does not carry the SHA-256 of the load options", run)
    event_log_handed_over(run)
    # Without a TPM there is no log to hand over.
    run = boot(ctx.image, append)
    check(int(kernel_entered(ctx, run).get("evlog_bytes", "1"), 0) == 0,
          "an event-log table without a TPM", run)


def event_log_handed_over(run: rig.Boot):
    """The kernel found the firmware's crypto-agile log in the event-log
    table, holding the load options' tagged event once."""
    report = run.report
    check(int(report.get("evlog_bytes", "0"), 0) > 0, "no event-log table reached the kernel", run)
    check(report.get("evlog_format") == "2", f"event-log format {report.get('evlog_format')}, not crypto-agile", run)
    check(report.get("evlog_options") == "1",
          f"the log holds {report.get('evlog_options')} load-options events, not 1", run)
    check(int(report.get("evlog_walk", "-1"), 0) == int(report.get("evlog_bytes", "0"), 0),
          f"the log's entries end at {report.get('evlog_walk')}, not at its length {report.get('evlog_bytes')}", run)


# ---------------------------------------------------------------------------
# Initrd

def fnv1a(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & (2**64 - 1)
    return h


def case_initrd(ctx: Context):
    """kernel: QEMU's -initrd reaches the kernel through the initrd table,
    byte for byte, measured into PCR 9; "noinitrd" publishes none."""
    data = bytes((i * 131 + (i >> 7)) & 0xFF for i in range(300_001))
    path = os.path.join(ctx.scratch, "initrd.bin")
    with open(path, "wb") as f:
        f.write(data)
    run = boot(ctx.image, "efi=debug", initrd=path, tpm=True)
    report = kernel_entered(ctx, run)
    base = int(report.get("initrd_base", "0"), 0)
    check(base != 0, "no initrd table reached the kernel", run)
    check(int(report["initrd_size"], 0) == len(data),
          f"the initrd table says {report['initrd_size']} bytes, not {len(data):#x}", run)
    check(int(report["initrd_fnv"], 0) == fnv1a(data), "the initrd's bytes differ from the file", run)
    self = int(report["self"], 0)
    check(base + len(data) <= self or base >= self + ctx.kernel_bytes, "the initrd overlaps the kernel", run)
    digest = hashlib.sha256(data).digest()
    check(any(digest in extend for extend in run.pcr_extends(9)),
          "no extension of PCR 9 carries the SHA-256 of the initrd", run)
    # The log is copied before the initrd is measured.
    event_log_handed_over(run)
    check(report.get("evlog_initrd") == "0", "the copied log holds the initrd's event", run)

    run = boot(ctx.image, "noinitrd", initrd=path)
    report = kernel_entered(ctx, run)
    check(int(report.get("initrd_base", "1"), 0) == 0, "an initrd table despite noinitrd", run)


def case_initrd_file(ctx: Context):
    """kernel: without a firmware initrd, "initrd=" files on the image's
    volume are read back to back into the initrd."""
    parts = [bytes((i * 7 + n) & 0xFF for i in range(size)) for n, size in ((1, 70_000), (2, 12_345))]
    files = {}
    for n, part in enumerate(parts):
        path = os.path.join(ctx.scratch, f"part{n}.img")
        with open(path, "wb") as f:
            f.write(part)
        files[f"boot/part{n}.img"] = path
    run = boot(ctx.image, "initrd=\\boot\\part0.img initrd=/boot/part1.img", shell=True, files=files)
    report = kernel_entered(ctx, run)
    data = b"".join(parts)
    check(int(report.get("initrd_base", "0"), 0) != 0, "no initrd table reached the kernel", run)
    check(int(report["initrd_size"], 0) == len(data),
          f"the initrd table says {report['initrd_size']} bytes, not {len(data):#x}", run)
    check(int(report["initrd_fnv"], 0) == fnv1a(data), "the initrd is not the two files back to back", run)


DTB_SOURCE = """/dts-v1/;
/memreserve/ 0x48000000 0x10000;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    model = "tavro test tree";
    tavro-test-node { };
};
"""


def case_dtb_file(ctx: Context):
    """kernel: with Secure Boot off a "dtb=" file replaces the firmware's
    tree, without its memory reservations."""
    source = os.path.join(ctx.scratch, "test.dts")
    blob = os.path.join(ctx.scratch, "test.dtb")
    with open(source, "w") as f:
        f.write(DTB_SOURCE)
    subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", blob, source], check=True)
    run = boot(ctx.image, "efi=debug dtb=test.dtb", shell=True, files={"test.dtb": blob})
    check("EFI stub: Using DTB from command line" in run.console, "the dtb= file was not used", run)
    report = kernel_entered(ctx, run)
    check("tavro-test-node" in report.get("root_nodes", "").split(";"), "the kernel's tree is not the file's", run)
    check(report.get("fdt_rsv") == "0", "memory reservations survived", run)


# ---------------------------------------------------------------------------
# PCI DMA shutdown

# A PCIe root port (a PCI-to-PCI bridge on bus 0) with a virtio device behind
# it on bus 1, and another virtio device on bus 0.
PCI_MACHINE = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=0x1",
               "-device", "virtio-rng-pci,bus=rp1",
               "-device", "virtio-rng-pci,bus=pcie.0,addr=0x2"]
BRIDGE, ON_BUS_0, ON_BUS_1 = "00:01.0", "00:02.0", "01:00.0"
BUS_MASTER = 0x4


def pci_functions(run: rig.Boot) -> dict[str, tuple[int, int]]:
    """bus:device.function -> (class word, command register) at kernel
    entry, from the report of a kernel that was entered."""
    found = {}
    for item in run.report.get("pci", "").split(";"):
        if item:
            where, klass, command = item.split("/")
            found[where] = (int(klass, 16), int(command, 16))
    return found


def case_pci_dma(ctx: Context):
    """kernel: "efi=disable_early_pci_dma" clears Bus Master Enable on the
    bridge and disconnects the device behind it, leaving bus 0's device be."""
    run = boot(ctx.image, "efi=debug", extra=PCI_MACHINE)
    kernel_entered(ctx, run)
    before = pci_functions(run)
    for where in (BRIDGE, ON_BUS_0, ON_BUS_1):
        check(where in before, f"no PCI function {where} seen by the kernel", run)
    check(before[BRIDGE][0] == 0x0604, "00:01.0 is not a PCI-to-PCI bridge", run)
    check(all(before[w][1] & BUS_MASTER for w in (BRIDGE, ON_BUS_0, ON_BUS_1)),
          "without the option every function should still be a bus master", run)

    run = boot(ctx.image, "efi=debug efi=disable_early_pci_dma", extra=PCI_MACHINE)
    kernel_entered(ctx, run)
    after = pci_functions(run)
    check(after[BRIDGE][1] == before[BRIDGE][1] & ~BUS_MASTER,
          f"bridge command {after[BRIDGE][1]:#x}, wanted {before[BRIDGE][1] & ~BUS_MASTER:#x}", run)
    check(not after[ON_BUS_1][1] & BUS_MASTER, "the device behind the bridge is still a bus master", run)
    check(after[ON_BUS_0] == before[ON_BUS_0], "the device on bus 0 was touched", run)


# ---------------------------------------------------------------------------
# Secure Boot

def case_secure_boot(ctx: Context):
    """kernel: with Secure Boot on, the signed image sees it, ignores a
    "dtb=" option with an error and boots with the firmware's tree."""
    run = boot(ctx.image, "efi=debug dtb=ignored.dtb", secure_boot=True)
    check("EFI stub: UEFI Secure Boot is enabled." in run.console, "the stub did not see Secure Boot", run)
    check("EFI stub: ERROR: Ignoring DTB from command line." in run.console, "dtb= was not refused", run)
    check("EFI stub: Using DTB from configuration table" in run.console, "not the firmware's tree", run)
    kernel_entered(ctx, run)
    # The same firmware refuses the unsigned image: Secure Boot is real.
    run = boot(ctx.image, "efi=debug", secure_boot=True, signed=False)
    check(run.returned and not run.reports and DECOMPRESSING not in run.console,
          "the unsigned image ran under Secure Boot", run)


# ---------------------------------------------------------------------------
# U-Boot as the firmware

def case_u_boot(ctx: Context):
    """kernel: U-Boot's bootefi starts the image the same way: the load
    options reach it, the kernel is entered, a broken frame hands
    EFI_LOAD_ERROR back."""
    run = boot(ctx.image, "efi=debug", firmware="u-boot")
    check(DECOMPRESSING in run.console, "no decompression message with efi=debug", run)
    kernel_entered(ctx, run)
    image = ctx.variant("wrong-checksum", variants.wrong_checksum(ctx.bytes))
    run = boot(image, "efi=debug", firmware="u-boot")
    check(ZSTD_FAILED.format(variants.ZSTD_ERROR_CHECKSUM_WRONG) in run.console,
          "no checksum error from the stub", run)
    image_failed(run, "EFI_LOAD_ERROR")


def case_u_boot_rng_tpm(ctx: Context):
    """kernel: under U-Boot with virtio-rng and a TPM the placement is
    random and the load options are measured into PCR 9."""
    found = []
    for i in range(2):
        append = f"efi=debug boot{i}"
        run = boot(ctx.image, append, firmware="u-boot", rng=True, tpm=True)
        check("EFI_RNG_PROTOCOL unavailable" not in run.console, "no RNG under U-Boot", run)
        check(MEASURE_WARNING not in run.console, "the measurement failed", run)
        found.append(int(kernel_entered(ctx, run)["self"], 0))
        # U-Boot extends one bank a command: one of them carries the digest.
        digest = hashlib.sha256(append.encode("utf-16le") + b"\0\0").digest()
        check(any(digest in extend for extend in run.pcr_extends(9)),
              "no extension of PCR 9 carries the SHA-256 of the load options", run)
        event_log_handed_over(run)
    check(len(set(found)) == 2, "placements repeat: " + " ".join(hex(a) for a in found))


# ---------------------------------------------------------------------------
# Placement

RNG_UNAVAILABLE = "EFI stub: EFI_RNG_PROTOCOL unavailable"
KASLR_DISABLED = "EFI stub: KASLR disabled on kernel command line"


def addresses(ctx: Context, times: int, append: str, expect: list[str], reject: list[str],
              **kw) -> list[int]:
    """Where the kernel landed on each of several boots; every boot's
    console must show the expect lines and none of the reject lines."""
    found = []
    for _ in range(times):
        run = boot(ctx.image, append, **kw)
        for line in expect:
            check(line in run.console, f"no {line!r}", run)
        for line in reject:
            check(line not in run.console, f"unexpected {line!r}", run)
        found.append(int(kernel_entered(ctx, run)["self"], 0))
    return found


def listed(found: list[int]) -> str:
    return " ".join(hex(a) for a in found)


def case_kaslr_random(ctx: Context):
    """kernel: with an RNG every boot places the kernel elsewhere, at 64 KiB
    granularity."""
    found = addresses(ctx, 3, "efi=debug", [], [RNG_UNAVAILABLE, KASLR_DISABLED], rng=True)
    check(len(set(found)) == 3, "placements repeat: " + listed(found))
    # Three random slots all on 2 MiB boundaries would mean the coarse
    # alignment is used (odds 1 in 32768 otherwise).
    check(any(a % HUGE for a in found), "every placement is 2 MiB aligned: " + listed(found))


def case_kaslr_without_rng(ctx: Context):
    """kernel: without an RNG the stub says so and the placement is the same
    every time."""
    found = addresses(ctx, 3, "efi=debug", [RNG_UNAVAILABLE], [KASLR_DISABLED])
    check(len(set(found)) == 1, "placements differ: " + listed(found))


def case_nokaslr(ctx: Context):
    """kernel: "nokaslr" draws nothing and places the kernel on a 2 MiB
    boundary, the same one every time, even with an RNG."""
    found = addresses(ctx, 2, "nokaslr efi=debug", [KASLR_DISABLED], [], rng=True)
    for address in found:
        check(address % HUGE == 0, f"kernel at {address:#x}, not 2 MiB aligned")
    check(len(set(found)) == 1, "nokaslr placements differ: " + listed(found))


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}
# Cases that work whatever kernel the image carries; the rest read the test
# kernel's report.  qemu.cmake registers the rest only for the test kernel.
ANY_KERNEL = {"wrong_checksum", "damaged_block", "short_payload"}


def run_cases(cases: dict, description: str | None, prefix: str) -> int:
    """Command line of every test script: --image IMAGE CASE."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True)
    parser.add_argument("case", choices=sorted(cases))
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix=prefix) as scratch:
        ctx = Context(os.path.abspath(opts.image), scratch)
        try:
            cases[opts.case](ctx)
        except (Failure, rig.RigError, variants.VariantError) as e:
            print(f"FAIL {opts.case}: {e}")
            return 1
    print(f"ok {opts.case}")
    return 0


if __name__ == "__main__":
    sys.exit(run_cases(CASES, __doc__, "tavro-boot-test-"))
