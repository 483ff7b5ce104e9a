#!/usr/bin/env python3
"""Boots a boot image under QEMU's aarch64 virt machine with Debian's UEFI
firmware and hands back what the serial console showed.

    import rig
    run = rig.boot("build/target/tavro.efi", append="efi=debug", rng=True)
    run.report["self"]          # the test kernel's report, parsed
    run.stub_lines()            # the stub's "EFI stub: " lines

Two ways in (see README.md):
  - direct (default): QEMU's -kernel; the firmware starts the image with the
    -append text as its load options.  If the image returns, the firmware
    goes on to its next boot option, which the rig notices (`returned`).
  - shell: the image is started from the UEFI Shell by a startup.nsh on a
    virtual FAT drive, which then prints the status the image returned
    (`status`).  The shell puts the image's own name in front of the load
    options.

Run as a program it boots one image and prints the console and a summary.
"""

from __future__ import annotations

import argparse
import ctypes
import dataclasses
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

FIRMWARE = "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd"
U_BOOT = "/usr/lib/u-boot/qemu_arm64/u-boot.bin"  # Debian's u-boot-qemu
# Secure Boot: the same firmware code with a variable store whose PK, KEK
# and db hold Debian's test-only "snakeoil" key, shipped with its private
# key (passphrase "snakeoil") so that images can be signed for it.
SECURE_CODE = "/usr/share/AAVMF/AAVMF_CODE.snakeoil.fd"
SECURE_VARS = "/usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
SNAKEOIL_KEY = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
# Debian trixie's EDK II 2025.02 (package qemu-efi-aarch64 of that release),
# unpacked by scripts/fetch-firmware, never installed.  It runs from flash:
# read-only code and a private copy of its variable store.  Its
# EFI_MEMORY_ATTRIBUTE_PROTOCOL is switched by a fw_cfg item.
_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EDK2_2025_DIR = os.environ.get("TAVRO_EDK2_2025_DIR") or os.path.join(_ROOT, "third_party", "firmware", "edk2-2025")
EDK2_2025_CODE = "usr/share/AAVMF/AAVMF_CODE.no-secboot.fd"
EDK2_2025_VARS = "usr/share/AAVMF/AAVMF_VARS.fd"
EDK2_2025_SECURE_CODE = "usr/share/AAVMF/AAVMF_CODE.secboot.fd"
EDK2_2025_SECURE_VARS = "usr/share/AAVMF/AAVMF_VARS.snakeoil.fd"
EDK2_2025_KEY = "usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.key"
EDK2_2025_CERT = "usr/share/qemu-efi-aarch64/PkKek-1-snakeoil.pem"
# "n": keep the protocol installed; "y": uninstall it (this firmware's
# default when the item is absent).
MEMORY_ATTRIBUTES_ITEM = "opt/org.tianocore/UninstallMemAttrProtocol"
FIRMWARES = ("edk2", "edk2-2025", "u-boot")
QEMU = "qemu-system-aarch64"
REPORT_TAG = "TAVRO-KERNEL-REPORT"
STATUS_TAG = "TAVRO-EFI-STATUS"
STUB_PREFIX = "EFI stub: "

# The firmware's boot manager announces every boot option it tries; after
# the image's own output that means the image returned to it.
_FIRMWARE_BOOT_LINE = re.compile(r"BdsDxe: (loading|failed to load|starting) Boot")
_SHELL_COUNTDOWN = "startup.nsh"
# The firmware's exception handlers (EDK II's, U-Boot's); nothing useful
# follows them.
_FIRMWARE_EXCEPTION = re.compile(r"Synchronous Exception at|\"(Synchronous Abort|Error|IRQ|FIQ)\" handler")
# U-Boot: its prompt, its autoboot countdown, the line bootefi prints when
# an application returns an error (the status without its top bit), and
# the limit of its command line buffer.
_UBOOT_PROMPT = "=> "
_UBOOT_COUNTDOWN = "Hit any key to stop autoboot"
_UBOOT_FAILED = re.compile(r"## Application failed, r = (\d+)")
_UBOOT_DONE = "TAVRO-UBOOT-DONE"
_UBOOT_LINE_LIMIT = 511  # its input buffer: 512 bytes with the NUL
_ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")

EFI_ERROR_BIT = 1 << 63
EFI_STATUS_NAMES = {
    0: "EFI_SUCCESS",
    EFI_ERROR_BIT | 1: "EFI_LOAD_ERROR",
    EFI_ERROR_BIT | 2: "EFI_INVALID_PARAMETER",
    EFI_ERROR_BIT | 3: "EFI_UNSUPPORTED",
    EFI_ERROR_BIT | 5: "EFI_BUFFER_TOO_SMALL",
    EFI_ERROR_BIT | 6: "EFI_NOT_READY",
    EFI_ERROR_BIT | 9: "EFI_OUT_OF_RESOURCES",
    EFI_ERROR_BIT | 14: "EFI_NOT_FOUND",
    EFI_ERROR_BIT | 18: "EFI_TIMEOUT",
}
EFI_STATUS_VALUES = {name: value for value, name in EFI_STATUS_NAMES.items()}

RAM_BASE = 0x40000000  # QEMU virt
TPM2_CC_PCR_EXTEND = 0x182


class RigError(Exception):
    pass


def parse_report(line: str) -> dict[str, str]:
    """The key=value fields of one report line (text values decoded)."""
    fields = {}
    for token in line.split()[1:]:
        key, sep, value = token.partition("=")
        if not sep:
            raise RigError(f"malformed report field {token!r} in {line!r}")
        fields[key] = urllib.parse.unquote(value, encoding="utf-8", errors="surrogateescape")
    return fields


def status_name(status: int | None) -> str:
    if status is None:
        return "none"
    return EFI_STATUS_NAMES.get(status, f"0x{status:x}")


@dataclasses.dataclass
class Boot:
    command: list[str]
    raw: bytes                    # everything the serial console sent
    console: str                  # the same as text, escapes and CRs removed
    reports: list[dict[str, str]]  # every test-kernel report line, parsed
    status: int | None            # shell mode: what the image returned
    returned: bool                # the firmware got control back
    crashed: bool                 # the firmware's exception handler ran
    timed_out: bool
    qemu_exit: int | None
    seconds: float
    tpm_log: str | None = None    # swtpm's log when a TPM was attached

    @property
    def report(self) -> dict[str, str] | None:
        """The kernel's report; None when the kernel never reported."""
        if len(self.reports) > 1:
            raise RigError("the kernel reported more than once")
        return self.reports[0] if self.reports else None

    def number(self, key: str) -> int:
        report = self.report
        if report is None:
            raise RigError("the kernel did not report")
        return int(report[key], 0)

    def lines(self) -> list[str]:
        return self.console.split("\n")

    def stub_lines(self) -> list[str]:
        """Lines of the stub's levelled messages (with their prefix)."""
        return [l for l in self.lines() if STUB_PREFIX in l]

    def tpm_commands(self) -> list[bytes]:
        """Every command the TPM received, as bytes, from swtpm's log."""
        if self.tpm_log is None:
            raise RigError("no TPM was attached")
        commands, current = [], None
        for line in self.tpm_log.split("\n"):
            if re.match(r"\s*SWTPM_IO_Read: length \d+", line):
                current = bytearray()
                commands.append(current)
            elif current is not None and re.fullmatch(r"\s*([0-9A-Fa-f]{2} ?)+\s*", line):
                current += bytes.fromhex(line.replace(" ", ""))
            else:
                current = None
        return [bytes(c) for c in commands]

    def pcr_extends(self, pcr: int) -> list[bytes]:
        """The TPM2_PCR_Extend commands for one PCR (digests inside)."""
        return [c for c in self.tpm_commands()
                if len(c) >= 14 and int.from_bytes(c[6:10], "big") == TPM2_CC_PCR_EXTEND
                and int.from_bytes(c[10:14], "big") == pcr]

    def describe(self) -> str:
        state = []
        if self.crashed:
            state.append("exception")
        if self.timed_out:
            state.append("timed out")
        if self.returned:
            state.append("returned to the firmware")
        if self.status is not None:
            state.append(f"status {status_name(self.status)}")
        if self.reports:
            state.append("kernel reported")
        return ", ".join(state) or f"qemu exited ({self.qemu_exit})"


def _edk2_2025(name: str) -> str:
    path = os.path.join(EDK2_2025_DIR, name)
    if not os.path.isfile(path):
        raise RigError(f"EDK II 2025.02 is missing ({path}): run scripts/fetch-firmware")
    return path


def _qemu_args(firmware: str, machine: list[str], memory: str, cpu: str) -> list[str]:
    # EDK II 2025.02 runs from flash: boot() puts the pair in place of -bios.
    return [
        QEMU,
        "-M", ",".join(["virt"] + machine),
        "-cpu", cpu,
        "-m", memory,
        "-bios", U_BOOT if firmware == "u-boot" else FIRMWARE,
        "-display", "none",
        "-monitor", "none",
        "-serial", "stdio",
        "-nic", "none",
        "-no-reboot",
        # No wait for a key before the boot options (the firmware's default
        # is five seconds after an image returns).
        "-boot", "menu=on,splash-time=0",
    ]


def _die_with_parent():
    """In the child: ask the kernel to end it when the rig goes, so that a
    killed test leaves no QEMU or swtpm behind."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def _shell_quote(text: str) -> str:
    # The shell treats ^ as its escape character and # as a comment start.
    return re.sub(r'([\^#%"])', r"^\1", text)


class _Tpm:
    """An swtpm process of our own, in a private directory."""

    def __init__(self, workdir: str):
        self.dir = os.path.join(workdir, "tpm")
        os.makedirs(self.dir)
        self.socket = os.path.join(self.dir, "swtpm.sock")
        self.log = os.path.join(self.dir, "swtpm.log")
        self.proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2",
             "--tpmstate", f"dir={self.dir}",
             "--ctrl", f"type=unixio,path={self.socket}",
             "--log", f"file={self.log},level=20",
             "--terminate"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RigError("swtpm did not start")
            time.sleep(0.02)

    def qemu_args(self) -> list[str]:
        return ["-chardev", f"socket,id=chrtpm,path={self.socket}",
                "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"]

    def stop(self) -> str:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""


def _type(proc: subprocess.Popen, text: str):
    """Types text on the serial line slowly enough for the firmware's
    receive FIFO, which it only drains while it waits for input."""
    for byte in text.encode():
        proc.stdin.write(bytes([byte]))
        proc.stdin.flush()
        time.sleep(0.002)


def sign_for_secure_boot(image: str, output: str, firmware: str = "edk2"):
    """Signs image with the key that the firmware's Secure Boot variable
    store trusts (each Debian release ships its own test key)."""
    if firmware == "edk2-2025":
        private_key, cert = _edk2_2025(EDK2_2025_KEY), _edk2_2025(EDK2_2025_CERT)
    else:
        private_key, cert = SNAKEOIL_KEY, SNAKEOIL_CERT
    workdir = os.path.dirname(os.path.abspath(output))
    key = os.path.join(workdir, "snakeoil.key")
    try:
        subprocess.run(["openssl", "pkey", "-in", private_key, "-passin", "pass:snakeoil", "-out", key],
                       check=True, capture_output=True)
        subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", output, image],
                       check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        raise RigError(f"could not sign {image} for Secure Boot: {e}") from e
    finally:
        if os.path.exists(key):
            os.remove(key)


def _echo_lines(raw: bytes, echoed: int) -> int:
    """Copies the whole lines of raw from offset echoed to stderr, without
    the firmware's screen-control sequences; returns the new offset."""
    end = raw.rfind(b"\n") + 1
    if end > echoed:
        text = _ANSI.sub("", raw[echoed:end].decode("utf-8", "replace")).replace("\r", "")
        sys.stderr.write(text)
        sys.stderr.flush()
        return end
    return echoed


def _uboot_commands(append: str | None, rng: bool) -> list[str]:
    """What is typed at U-Boot's prompt: fetch the -kernel image from QEMU's
    fw_cfg, set the load options, start it, and mark the end."""
    commands = []
    if rng:
        commands += ["pci enum", "virtio scan"]
    commands.append("qfw load ${kernel_addr_r} ${ramdisk_addr_r}")
    if append:
        if "'" in append:
            raise RigError("U-Boot: the load options cannot hold a single quote")
        commands.append(f"setenv bootargs '{append}'")
    commands += ["bootefi ${kernel_addr_r}:${filesize} ${fdtcontroladdr}", f"echo {_UBOOT_DONE}"]
    for command in commands:
        if len(command) > _UBOOT_LINE_LIMIT:
            raise RigError(f"U-Boot: a command line of {len(command)} bytes is too long for its prompt")
    return commands


def boot(image: str, append: str | None = None, *, rng: bool = False, tpm: bool = False,
         smbios: list[str] | tuple[str, ...] = (), machine: list[str] | tuple[str, ...] = ("acpi=off",),
         shell: bool = False, files: dict[str, str] | None = None,
         firmware: str = "edk2", initrd: str | None = None,
         secure_boot: bool = False, signed: bool = True, memory_attributes: bool = False,
         timeout: float = 60, memory: str = "1G",
         cpu: str = "max,pauth-impdef=on", extra: list[str] | tuple[str, ...] = (),
         echo: bool = False) -> Boot:
    """Boots image once and returns what happened.

    rng: attach virtio-rng-pci (the firmware's EFI_RNG_PROTOCOL).
    tpm: attach a TPM 2.0 (swtpm) as tpm-tis-device.
    smbios: each entry one -smbios argument, e.g. "type=4,version=...".
    machine: virt machine options, e.g. "acpi=off", "dtb-randomness=off".
    shell: start the image from the UEFI Shell to learn its status.
    files: shell mode: more files for the image's volume, name there ->
        file here (for "initrd=" and "dtb=" options).
    firmware: "edk2" (Debian bookworm's QEMU_EFI.fd), "edk2-2025" (Debian
        trixie's EDK II 2025.02 from third_party/firmware/) or "u-boot" (Debian's
        qemu_arm64 U-Boot, whose bootefi starts the image from its prompt
        with the load options in "bootargs" and shows the status).
    initrd: a file for QEMU's -initrd, which the EDK II firmware offers
        through a LoadFile2 initrd device path (and names in the load
        options, which it ends with " initrd=initrd").
    secure_boot: EDK II with Secure Boot enabled (direct boot only: the
        firmware's shell is not signed); the image is signed for it
        unless signed=False, when the firmware refuses it.
    memory_attributes: EDK II 2025.02 with EFI_MEMORY_ATTRIBUTE_PROTOCOL
        installed; without it the firmware uninstalls the protocol.
    echo: copy the console to stderr as it arrives.
    """
    image = os.path.abspath(image)
    if not os.path.isfile(image):
        raise RigError(f"no image at {image}")
    if firmware not in FIRMWARES:
        raise RigError(f"unknown firmware {firmware!r}")
    if firmware == "edk2-2025":
        flash = ((EDK2_2025_SECURE_CODE, EDK2_2025_SECURE_VARS) if secure_boot
                 else (EDK2_2025_CODE, EDK2_2025_VARS))
        flash = tuple(_edk2_2025(name) for name in flash)
        bios = flash[0]
    else:
        flash = (SECURE_CODE, SECURE_VARS) if secure_boot else None
        bios = FIRMWARE if firmware == "edk2" else U_BOOT
    if shutil.which(QEMU) is None or not os.path.isfile(bios):
        raise RigError(f"{QEMU} or {bios} is missing")
    if memory_attributes and firmware != "edk2-2025":
        raise RigError("the memory-attribute switch is EDK II 2025.02's")
    uboot = firmware == "u-boot"
    if uboot and shell:
        raise RigError("the UEFI Shell is the EDK II firmware's")
    if initrd is not None and (uboot or shell):
        raise RigError("an initrd is offered on direct EDK II boots only")
    if files and not shell:
        raise RigError("files on the image's volume need shell mode")
    if secure_boot and (uboot or shell):
        raise RigError("Secure Boot is offered on direct EDK II boots only")
    pending = _uboot_commands(append, rng) if uboot else []

    with tempfile.TemporaryDirectory(prefix="tavro-qemu-") as workdir:
        args = _qemu_args(firmware, list(machine), memory, cpu)
        if flash:
            # The flash pair in place of -bios; the variable store is a
            # private copy, as the firmware writes to it.
            code, variables = flash
            vars_copy = os.path.join(workdir, "vars.fd")
            shutil.copyfile(variables, vars_copy)
            at = args.index("-bios")
            args[at:at + 2] = ["-drive", f"if=pflash,format=raw,unit=0,file={code},readonly=on",
                               "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
        if firmware == "edk2-2025":
            args += ["-fw_cfg", f"name={MEMORY_ATTRIBUTES_ITEM},string={'n' if memory_attributes else 'y'}"]
        if secure_boot and signed:
            signed_image = os.path.join(workdir, "signed.efi")
            sign_for_secure_boot(image, signed_image, firmware)
            image = signed_image
        if uboot:
            args += ["-kernel", image]
        elif shell:
            drive = os.path.join(workdir, "esp")
            os.makedirs(drive)
            shutil.copyfile(image, os.path.join(drive, "tavro.efi"))
            for name, source in (files or {}).items():
                target = os.path.join(drive, name)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(source, target)
            line = "tavro.efi" + (" " + _shell_quote(append) if append else "")
            script = ["@echo -off", "fs0:", line,
                      f"echo {STATUS_TAG} %lasterror%", "reset -s"]
            with open(os.path.join(drive, "startup.nsh"), "w", newline="\r\n") as f:
                f.write("\n".join(script) + "\n")
            args += ["-drive", f"file=fat:rw:{drive},format=raw,if=virtio"]
        else:
            args += ["-kernel", image]
            if append is not None:
                args += ["-append", append]
            if initrd is not None:
                args += ["-initrd", os.path.abspath(initrd)]
        if rng:
            args += ["-device", "virtio-rng-pci"]
        for entry in smbios:
            args += ["-smbios", entry]
        tpm_proc = _Tpm(workdir) if tpm else None
        if tpm_proc:
            args += tpm_proc.qemu_args()
        args += list(extra)

        start = time.monotonic()
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, cwd=workdir, preexec_fn=_die_with_parent)
        raw = bytearray()
        timed_out = returned = crashed = False
        key_sent = False
        echoed = 0
        prompt_seen = 0  # console offset after the last prompt answered
        try:
            fd = proc.stdout.fileno()
            while True:
                left = start + timeout - time.monotonic()
                if left <= 0:
                    timed_out = True
                    break
                ready, _, _ = select.select([fd], [], [], min(left, 0.5))
                if ready:
                    chunk = os.read(fd, 65536)
                    if not chunk:
                        break
                    raw += chunk
                    if echo:
                        echoed = _echo_lines(raw, echoed)
                text = raw.decode("utf-8", "replace")
                if _FIRMWARE_EXCEPTION.search(text):
                    crashed = True
                    time.sleep(0.2)  # let the register dump arrive
                    break
                if uboot:
                    if not key_sent and _UBOOT_COUNTDOWN in text:
                        _type(proc, "\n")
                        key_sent = True
                    elif key_sent and pending and len(text) > prompt_seen and text.endswith(_UBOOT_PROMPT):
                        prompt_seen = len(text)
                        _type(proc, pending.pop(0) + "\n")
                    if _UBOOT_DONE in text.replace("echo " + _UBOOT_DONE, ""):
                        returned = True
                        break
                elif shell:
                    # Skip the shell's five-second wait before startup.nsh.
                    if not key_sent and _SHELL_COUNTDOWN in text:
                        proc.stdin.write(b" ")
                        proc.stdin.flush()
                        key_sent = True
                    if STATUS_TAG in text and "\n" in text[text.index(STATUS_TAG):]:
                        break
                else:
                    # Firmware boot-manager output after the image started
                    # (or any at all: -kernel is tried first) means it returned.
                    if _FIRMWARE_BOOT_LINE.search(text):
                        returned = True
                        break
                if proc.poll() is not None and not ready:
                    break
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            # Whatever was still in the pipe.
            rest = proc.stdout.read()
            if rest:
                raw += rest
            proc.stdout.close()
            proc.stdin.close()
            if echo and len(raw) > echoed:
                _echo_lines(raw + b"\n", echoed)
            tpm_log = tpm_proc.stop() if tpm_proc else None
        seconds = time.monotonic() - start

    console = _ANSI.sub("", raw.decode("utf-8", "replace")).replace("\r", "")
    reports = [parse_report(l[l.index(REPORT_TAG):]) for l in console.split("\n") if REPORT_TAG in l]
    status = None
    match = re.search(STATUS_TAG + r" (0x[0-9A-Fa-f]+|\d+)", console)
    failed = _UBOOT_FAILED.search(console) if uboot else None
    if failed:
        status = int(failed.group(1)) | EFI_ERROR_BIT
    elif uboot and returned:
        status = 0
    elif match:
        # The shell keeps the status without its top bit; the image returns
        # no warnings, so anything but 0 is an error.
        status = int(match.group(1), 0)
        if status:
            status |= EFI_ERROR_BIT
        returned = True
    return Boot(command=args, raw=bytes(raw), console=console, reports=reports, status=status,
                returned=returned, crashed=crashed, timed_out=timed_out, qemu_exit=proc.returncode,
                seconds=seconds, tpm_log=tpm_log)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="Boot an image under QEMU with UEFI firmware.")
    parser.add_argument("image")
    parser.add_argument("--append", help="load options (the kernel command line)")
    parser.add_argument("--rng", action="store_true", help="attach virtio-rng-pci")
    parser.add_argument("--tpm", action="store_true", help="attach a TPM 2.0 (swtpm)")
    parser.add_argument("--smbios", action="append", default=[], help="one -smbios argument")
    parser.add_argument("--machine", action="append", default=None,
                        help="virt machine option (default: acpi=off)")
    parser.add_argument("--shell", action="store_true",
                        help="start from the UEFI Shell and show the returned status")
    parser.add_argument("--firmware", choices=FIRMWARES, default="edk2")
    parser.add_argument("--initrd", help="a file for QEMU's -initrd (EDK II, direct boot)")
    parser.add_argument("--secure-boot", action="store_true",
                        help="EDK II with Secure Boot on; the image is signed with the test key")
    parser.add_argument("--memory-attributes", action="store_true",
                        help="EDK II 2025.02 with its memory-attribute protocol installed")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--quiet-console", action="store_true", help="print only the summary")
    opts = parser.parse_args(argv)

    run = boot(opts.image, opts.append, rng=opts.rng, tpm=opts.tpm, smbios=opts.smbios,
               machine=opts.machine if opts.machine is not None else ["acpi=off"],
               shell=opts.shell, firmware=opts.firmware, initrd=opts.initrd, secure_boot=opts.secure_boot,
               memory_attributes=opts.memory_attributes, timeout=opts.timeout,
               echo=not opts.quiet_console)
    print(f"== {run.describe()} after {run.seconds:.1f} s")
    for line in run.stub_lines():
        print("  ", line[line.index(STUB_PREFIX):])
    for report in run.reports:
        print("== kernel report")
        width = max(len(key) for key in report)
        for key, value in report.items():
            # Long lists one item a line.
            items = [value]
            if len(value) > 60:
                for sep in (";", ","):
                    if sep in value:
                        items = value.split(sep)
                        break
            print(f"   {key:<{width}}  {items[0]}")
            for item in items[1:]:
                print(f"   {'':<{width}}  {item}")
        if "self" in report:
            self = int(report["self"], 0)
            print(f"   (loaded at {self:#x}: {'2 MiB' if self % 0x200000 == 0 else '64 KiB' if self % 0x10000 == 0 else 'un'}"
                  f"-aligned, {(self - RAM_BASE) >> 20} MiB into RAM)")
    if run.status is not None:
        print(f"== image returned {status_name(run.status)}")
    return 0 if run.reports or run.status is not None else 1


if __name__ == "__main__":
    sys.exit(main())
