#!/usr/bin/env python3
"""Boot tests of the "video" option under QEMU, one case per run:

    graphics_tests.py --image build/target/tavro.efi CASE

The firmware offers a graphics output only when the machine has a display
it drives; QEMU's ramfb is one (virtio-gpu-pci gets no driver in this
firmware).  Every case needs the test kernel, whose report shows that the
boot went on to the kernel after the mode choice.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import boot_tests  # noqa: E402
import rig  # noqa: E402
from boot_tests import Context, Failure, check  # noqa: E402

DISPLAY = ["-device", "ramfb"]
HEAD = re.compile(r"^Available graphics modes are 0-(\d+)$")
LINE = re.compile(r"^Mode +(\d+) ([* ])([ -]): Resolution (\d+)x(\d+)-([a-z]*)(\d*)$")
LEGEND = ["  * = current mode", "  - = unusable mode"]
PROMPT = "Press any key to continue (or wait 10 seconds)"
WAIT_SECONDS = 10


def listing(run: rig.Boot) -> list[re.Match]:
    """The mode lines of a listing that is whole and in order."""
    lines = run.lines()
    heads = [i for i, line in enumerate(lines) if HEAD.match(line)]
    check(len(heads) == 1, f"{len(heads)} listing heads", run)
    at = heads[0]
    last = int(HEAD.match(lines[at]).group(1))
    check(lines[at + 1:at + 3] == LEGEND, "the legend does not follow the head", run)
    modes = []
    at += 3
    while at < len(lines) and LINE.match(lines[at]):
        modes.append(LINE.match(lines[at]))
        at += 1
    check(lines[at:at + 2] == ["", PROMPT], "the prompt does not follow the mode lines", run)
    numbers = [int(m.group(1)) for m in modes]
    check(numbers == sorted(set(numbers)) and all(n <= last for n in numbers),
          f"mode numbers {numbers} beyond 0-{last} or out of order", run)
    check(sum(m.group(2) == "*" for m in modes) == 1, "not exactly one current mode", run)
    return modes


def case_list_waits_for_a_key(ctx: Context):
    """The modes are listed, then the boot waits its ten seconds and goes on."""
    run = boot_tests.boot(ctx.image, "efi=debug video=efifb:list", extra=DISPLAY)
    boot_tests.kernel_entered(ctx, run)
    modes = listing(run)
    check(len(modes) >= 2, "the firmware's display offers fewer than two modes", run)
    check(run.seconds >= WAIT_SECONDS - 0.5, f"the boot took {run.seconds:.1f} s: no wait", run)
    check(not any("ERROR" in line for line in run.stub_lines()), "an error during the listing", run)


def case_list_under_quiet(ctx: Context):
    """"quiet" hides the stub's messages but not the listing."""
    run = boot_tests.boot(ctx.image, "quiet video=efifb:list", extra=DISPLAY)
    boot_tests.kernel_entered(ctx, run)
    listing(run)
    check(run.stub_lines() == [], "levelled messages under quiet", run)


def case_requests_are_carried_out(ctx: Context):
    """Mode numbers, resolutions and "auto" the firmware can give are set without complaint."""
    first = boot_tests.boot(ctx.image, "quiet video=efifb:list", extra=DISPLAY)
    modes = listing(first)
    usable = [m for m in modes if m.group(3) == " "]
    other = next((m for m in usable if m.group(2) != "*"), None)
    check(other is not None, "no usable mode besides the current one", first)
    width, height, fmt = other.group(4), other.group(5), other.group(6)
    requests = [f"mode={other.group(1)}", f"{width}x{height}", "auto"]
    if fmt in ("rgb", "bgr"):
        requests.append(f"{width}x{height}-{fmt}")
    for request in requests:
        run = boot_tests.boot(ctx.image, f"efi=debug video=efifb:{request}", extra=DISPLAY)
        boot_tests.kernel_entered(ctx, run)
        errors = [line for line in run.stub_lines() if "ERROR" in line]
        check(errors == [], f"{request}: {errors}", run)
        check(not any(HEAD.match(line) for line in run.lines()), f"{request}: a listing", run)


def case_impossible_mode_is_reported(ctx: Context):
    """A mode number the output does not have is refused and the boot goes on."""
    run = boot_tests.boot(ctx.image, "efi=debug video=efifb:mode=4096", extra=DISPLAY)
    boot_tests.kernel_entered(ctx, run)
    check("EFI stub: ERROR: Requested mode is invalid" in run.stub_lines(), "no word on the invalid mode", run)


def case_no_display_no_listing(ctx: Context):
    """Without a graphics output nothing is listed and nothing waits."""
    run = boot_tests.boot(ctx.image, "efi=debug video=efifb:list")
    boot_tests.kernel_entered(ctx, run)
    check(not any(HEAD.match(line) for line in run.lines()), "a listing without a display", run)
    check(PROMPT not in run.lines(), "a prompt without a display", run)
    check(not any("ERROR" in line for line in run.stub_lines()), "an error without a display", run)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True)
    parser.add_argument("case", choices=sorted(CASES))
    opts = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="tavro-graphics-test-") as scratch:
        ctx = Context(os.path.abspath(opts.image), scratch)
        try:
            CASES[opts.case](ctx)
        except (Failure, rig.RigError) as e:
            print(f"FAIL {opts.case}: {e}")
            return 1
    print(f"ok {opts.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
