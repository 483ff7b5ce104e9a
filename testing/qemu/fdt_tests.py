#!/usr/bin/env python3
"""Boot tests of the device-tree handover under QEMU, one case per run:

    fdt_tests.py --image build/target/tavro.efi CASE

Every case needs the boot image to carry the test kernel: its report says
what the tree, the memory-map table and the runtime map looked like when
the kernel got them.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boot_tests  # noqa: E402
import rig  # noqa: E402
from boot_tests import Context, Failure, check  # noqa: E402

QUIET_MACHINE = ["acpi=off", "dtb-randomness=off"]
OUR_CHOSEN = {"tavro,uefi-system-table", "tavro,uefi-mmap-start", "tavro,uefi-mmap-size",
              "tavro,uefi-mmap-desc-size", "tavro,uefi-mmap-desc-ver"}
VAMAP_WARNING = "EFI stub: WARNING: Working around broken SetVirtualAddressMap()"
RUNTIME_BASE = 0x20000000
NO_MAPPING = (1 << 64) - 1


def names(report: dict[str, str], key: str) -> set[str]:
    text = report.get(key, "")
    return set(text.split(";")) if text else set()


def runtime_regions(report: dict[str, str]) -> list[tuple[int, int, int]]:
    """(physical, virtual, pages) of every runtime descriptor, in map order."""
    text = report.get("rt", "")
    regions = [tuple(int(part, 0) for part in item.split(":")) for item in text.split(",") if item]
    check(len(regions) == int(report["rt_count"]), f"rt lists {len(regions)} of {report['rt_count']} regions")
    return regions


def handed_over(ctx: Context, run: rig.Boot) -> dict[str, str]:
    """The report of a kernel entered with a sound tree and memory map."""
    report = boot_tests.kernel_entered(ctx, run)
    check(report.get("fdt_ok") == "1", "x0 holds no valid device tree", run)
    check(int(report["x0"], 0) % 0x10000 == 0, f"tree at {report['x0']}, not 64 KiB aligned", run)
    check(int(report["fdt_bytes"], 0) <= 0x200000, f"tree of {report['fdt_bytes']} bytes", run)
    check(report["fdt_rsv"] == "0", f"{report['fdt_rsv']} memory reservations left in the tree", run)
    check(report.get("chosen") == "1", "no /chosen node", run)
    missing = OUR_CHOSEN - names(report, "chosen_props")
    check(not missing, f"/chosen lacks {sorted(missing)}", run)
    check("bad_width" not in report, "a /chosen property has the wrong width", run)
    check(report.get("systab_ok") == "1", "tavro,uefi-system-table is not the system table", run)
    check(int(report.get("mmap_table", "0"), 0) != 0, "no memory-map table under its GUID", run)
    check(report.get("mmap_match") == "1",
          "the tavro,uefi-mmap-* properties do not describe the installed memory-map table", run)
    check(report["mmap_overlap"] == "0", "memory-map descriptors overlap", run)
    check(report["kernel_loader_code"] == "1" and int(report["kernel_type"], 0) == 1,
          "the kernel image is not EfiLoaderCode in the final map", run)
    check(int(report.get("memreserve", "0"), 0) != 0, "no memreserve head", run)
    check((report["memreserve_slots"], report["memreserve_used"], report["memreserve_next"]) == ("0", "0", "0x0"),
          "the memreserve head is not empty", run)
    return report


def case_chosen_filled(ctx: Context):
    """The firmware's tree reaches the kernel with /chosen filled and a seed."""
    append = "efi=debug console=ttyAMA0 root=/dev/vda rw tavro.probe=1"
    run = boot_tests.boot(ctx.image, append, rng=True, machine=QUIET_MACHINE)
    report = handed_over(ctx, run)
    check(report.get("bootargs") == append, f"bootargs {report.get('bootargs')!r}, not {append!r}", run)
    check(report.get("bootargs_nul") == "1", "bootargs lacks its NUL", run)
    check("kaslr-seed" in names(report, "chosen_props") and report.get("kaslr_seed_bytes") == "8",
          "no 8-byte kaslr-seed although the firmware has an RNG", run)
    # The firmware's own tree came through: its nodes are there.
    check("memory@40000000" in names(report, "root_nodes"), "the firmware's tree was not used", run)
    check("EFI stub: Using DTB from configuration table" in run.stub_lines(), "no word on the tree's source", run)


def case_chosen_nokaslr(ctx: Context):
    """"nokaslr": no kaslr-seed, even with an RNG."""
    run = boot_tests.boot(ctx.image, "nokaslr", rng=True, machine=QUIET_MACHINE)
    report = handed_over(ctx, run)
    check(report.get("bootargs") == "nokaslr", f"bootargs {report.get('bootargs')!r}", run)
    check("kaslr-seed" not in names(report, "chosen_props") and "kaslr_seed" not in report,
          "kaslr-seed written despite nokaslr", run)


def case_chosen_without_rng(ctx: Context):
    """Without an RNG the seed is left out, silently, and the boot goes on."""
    run = boot_tests.boot(ctx.image, "console=ttyAMA0", machine=QUIET_MACHINE)
    report = handed_over(ctx, run)
    check("kaslr-seed" not in names(report, "chosen_props"), "a kaslr-seed without an RNG", run)
    check(not any("kaslr" in line.lower() or "ERROR" in line for line in run.stub_lines()),
          "the missing seed was reported", run)


def case_acpi_empty_tree(ctx: Context):
    """With ACPI the firmware has no tree: an empty one is generated."""
    run = boot_tests.boot(ctx.image, "efi=debug", rng=True, machine=["dtb-randomness=off"])
    report = handed_over(ctx, run)
    check(names(report, "root_props") == {"#address-cells", "#size-cells"},
          f"root properties {report.get('root_props')!r}", run)
    check(report.get("root_nodes") == "chosen", f"root nodes {report.get('root_nodes')!r}", run)
    check(report.get("address_cells") == "2" and report.get("size_cells") == "2",
          "the empty tree's cells are not 2", run)
    check(names(report, "chosen_props") == OUR_CHOSEN | {"bootargs", "kaslr-seed"},
          f"/chosen holds {report.get('chosen_props')!r}", run)
    check("EFI stub: Generating empty DTB" in run.stub_lines(), "no word on the generated tree", run)


def case_runtime_identity(ctx: Context):
    """By default the runtime map is skipped: VirtualStart = PhysicalStart."""
    run = boot_tests.boot(ctx.image, "console=ttyAMA0", machine=QUIET_MACHINE)
    report = handed_over(ctx, run)
    regions = runtime_regions(report)
    check(regions, "the firmware's map has no runtime regions", run)
    for phys, virt, _ in regions:
        check(virt == phys, f"runtime region {phys:#x} has VirtualStart {virt:#x}", run)
    check(VAMAP_WARNING not in run.stub_lines(), "the workaround warning without a matching processor", run)


def assigned(regions: list[tuple[int, int, int]]) -> list[int]:
    """The virtual addresses the runtime map gives, in map order."""
    out = []
    next_va = RUNTIME_BASE
    for phys, _, pages in regions:
        span = pages * 4096 + (phys & 0xFFFF)
        mask = 0x1FFFFF if span >= 0x200000 and phys % 0x200000 == 0 else 0xFFFF
        va = ((next_va - 1) | mask) + 1
        out.append(va | (phys & 0xFFFF))
        next_va = va + span
    return out


def case_runtime_vamap(ctx: Context):
    """A processor known for a broken firmware keeps SetVirtualAddressMap."""
    run = boot_tests.boot(ctx.image, "console=ttyAMA0", machine=QUIET_MACHINE,
                          smbios=["type=4,version=eMAG 8180"])
    report = handed_over(ctx, run)
    check(VAMAP_WARNING in run.stub_lines(), "no workaround warning", run)
    regions = runtime_regions(report)
    check(regions, "the firmware's map has no runtime regions", run)
    got = [virt for _, virt, _ in regions]
    check(NO_MAPPING not in got, "SetVirtualAddressMap failed (VirtualStart all ones)", run)
    want = assigned(regions)
    check(got == want, "runtime addresses " + " ".join(hex(v) for v in got) +
          ", expected " + " ".join(hex(v) for v in want), run)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(boot_tests.run_cases(CASES, __doc__, "tavro-fdt-test-"))
