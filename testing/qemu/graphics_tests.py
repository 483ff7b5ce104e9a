#!/usr/bin/env python3
"""Boot tests of the "video" option under QEMU, one case per run:

    graphics_tests.py --image build/target/tavro.efi CASE

The firmware offers a graphics output only when the machine has a display
it drives; QEMU's ramfb is one (virtio-gpu-pci gets no driver in this
firmware).  Every case needs the test kernel, whose report shows that the
boot went on to the kernel after the mode choice.
"""

from __future__ import annotations

import os
import re
import sys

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
# The display table's eight colour bytes (red, green, blue and spare, each
# width then shift) for the two byte-per-colour formats.
COLOURS = {"rgb": 0x0800080808100818, "bgr": 0x0810080808000818}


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


def mode_bits(mode: re.Match) -> int:
    """Bits per pixel of a listed mode, as the mode choice compares them."""
    return 32 if mode.group(6) in COLOURS else int(mode.group(7) or 0)


def table_is_whole(run: rig.Boot) -> tuple[int, int]:
    """Checks the display table the kernel found; gives its width and height."""
    report = run.report
    check(int(report.get("display", "0"), 0) != 0, "the kernel found no display table", run)
    check(run.number("display_kind") == 0x70, f"display kind {report['display_kind']}", run)
    check(run.number("display_pages") == 1, f"display pages {report['display_pages']}", run)
    above_4g = run.number("display_fb") >> 32 != 0
    check(run.number("display_caps") == (3 if above_4g else 1), f"display caps {report['display_caps']}", run)
    check(report["display_zero"] == "1", "bytes of the display table outside its fields are not 0", run)
    line = run.number("display_line")
    height = run.number("display_height")
    check(run.number("display_fb_bytes") == height * line,
          f"framebuffer bytes {report['display_fb_bytes']}, not {height} lines of {line}", run)
    return run.number("display_width"), height


def described(run: rig.Boot, mode: re.Match):
    """The kernel's display table describes the listed mode."""
    width, height = table_is_whole(run)
    want = (int(mode.group(4)), int(mode.group(5)))
    check((width, height) == want, f"the table describes {width}x{height}, not {want[0]}x{want[1]}", run)
    fmt = mode.group(6)
    if fmt in COLOURS:
        check(run.number("display_bpp") == 32, f"display bpp {run.report['display_bpp']}", run)
        check(run.number("display_colours") == COLOURS[fmt],
              f"colour bytes {run.report['display_colours']} for {fmt}", run)
        line = run.number("display_line")
        check(line % 4 == 0 and line >= width * 4, f"{line} bytes a line for {width} pixels", run)


def case_list_waits_for_a_key(ctx: Context):
    """The modes are listed, then the boot waits its ten seconds and goes on."""
    run = boot_tests.boot(ctx.image, "efi=debug video=efifb:list", extra=DISPLAY)
    boot_tests.kernel_entered(ctx, run)
    modes = listing(run)
    check(len(modes) >= 2, "the firmware's display offers fewer than two modes", run)
    check(run.seconds >= WAIT_SECONDS - 0.5, f"the boot took {run.seconds:.1f} s: no wait", run)
    check(not any("ERROR" in line for line in run.stub_lines()), "an error during the listing", run)
    described(run, next(m for m in modes if m.group(2) == "*"))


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
    # The largest area, then the most bits, then the lowest number.
    largest = max(usable, key=lambda m: (int(m.group(4)) * int(m.group(5)), mode_bits(m), -int(m.group(1))))
    requests = [(f"mode={other.group(1)}", other), (f"{width}x{height}", other), ("auto", largest)]
    if fmt in COLOURS:
        requests.append((f"{width}x{height}-{fmt}", other))
    for request, mode in requests:
        run = boot_tests.boot(ctx.image, f"efi=debug video=efifb:{request}", extra=DISPLAY)
        boot_tests.kernel_entered(ctx, run)
        errors = [line for line in run.stub_lines() if "ERROR" in line]
        check(errors == [], f"{request}: {errors}", run)
        check(not any(HEAD.match(line) for line in run.lines()), f"{request}: a listing", run)
        described(run, mode)


def case_impossible_mode_is_reported(ctx: Context):
    """A mode number the output does not have is refused and the boot goes on."""
    run = boot_tests.boot(ctx.image, "efi=debug video=efifb:mode=4096", extra=DISPLAY)
    boot_tests.kernel_entered(ctx, run)
    check("EFI stub: ERROR: Requested mode is invalid" in run.stub_lines(), "no word on the invalid mode", run)
    plain = boot_tests.boot(ctx.image, "efi=debug", extra=DISPLAY)
    check(table_is_whole(run) == table_is_whole(plain), "the refused request changed the mode", run)


def case_no_display_no_listing(ctx: Context):
    """Without a graphics output nothing is listed and nothing waits."""
    run = boot_tests.boot(ctx.image, "efi=debug video=efifb:list")
    boot_tests.kernel_entered(ctx, run)
    check(not any(HEAD.match(line) for line in run.lines()), "a listing without a display", run)
    check(PROMPT not in run.lines(), "a prompt without a display", run)
    check(not any("ERROR" in line for line in run.stub_lines()), "an error without a display", run)
    check(run.number("display") == 0, "a display table without a display", run)


CASES = {name[len("case_"):]: fn for name, fn in globals().items() if name.startswith("case_")}


if __name__ == "__main__":
    sys.exit(boot_tests.run_cases(CASES, __doc__, "tavro-graphics-test-"))
