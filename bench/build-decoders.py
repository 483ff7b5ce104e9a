#!/usr/bin/env python3
"""Builds, for the host, the two zstd decoders that decompress_bench compares.

    build-decoders.py COMPILE_COMMANDS OUT_DIR

image.so: every zstd source of the image, each compiled with exactly the
command the target build compiles it with (read from the target build's
compile_commands.json, so per-file options come along), for the host
instead: the host's gcc and its own freestanding headers, without the flags
that only aarch64 knows, and without BMI2 (DYNAMIC_BMI2=0; the assembly is
already off in the image's flags).  The decoder then takes the code paths
that it takes on an aarch64 CPU, which has neither.

full-speed.so: the same sources built as zstd's own build optimises its
library: -O3 throughout, hidden symbols, no assembly and no BMI2 either.

Both carry bench/decoder_exports.c, the four entry points under names of
their own; image.so also bench/decoder_libc.c, the copy and fill routines
that the image supplies itself.  An object is rebuilt only when its command or source changed.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys

HOST_CC = "gcc"
CROSS_CC = "aarch64-linux-gnu-gcc"
# Code-generation flags of the target that the host's compiler has no use for.
AARCH64_ONLY = ("-mbranch-protection=", "-mno-outline-atomics", "-mcpu=", "-march=", "-mtune=")
NO_BMI2 = ["-DDYNAMIC_BMI2=0"]
FULL_SPEED = ["-O3", "-fPIC", "-fvisibility=hidden", "-DZSTD_DISABLE_ASM=1", "-DDEBUGLEVEL=0",
              "-DZSTD_LEGACY_SUPPORT=0", "-DZSTD_NO_TRACE=1", "-DZSTD_TRACE=0", "-DXXH_NAMESPACE=ZSTD_",
              "-DZSTD_MULTITHREAD_SUPPORT_DEFAULT=0"] + NO_BMI2


def compiler_include(cc):
    return subprocess.run([cc, "-print-file-name=include"], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def major_version(cc):
    return subprocess.run([cc, "-dumpversion"], check=True, stdout=subprocess.PIPE, text=True).stdout.strip()


def image_command(entry, cross_include, host_include):
    """The target's command for one file, turned into a host one without the
    output, dependency and aarch64-only flags."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, i = [HOST_CC], 1
    while i < len(args):
        a = args[i]
        if a in ("-o", "-MF", "-MT", "-MQ"):
            i += 2
            continue
        if a in ("-c", "-MD", "-MMD") or a == entry["file"] or a.startswith(AARCH64_ONLY):
            i += 1
            continue
        if a == "-isystem" and i + 1 < len(args) and args[i + 1] == cross_include:
            out += ["-isystem", host_include]
            i += 2
            continue
        out.append(a)
        i += 1
    if "-DZSTD_DISABLE_ASM=1" not in out:
        raise SystemExit("error: the target build no longer turns zstd's assembly off")
    return out + NO_BMI2


def compile_one(cmd, source, obj, directory):
    stamp = obj + ".cmd"
    key = " ".join(cmd) + "\n" + hashlib.sha256(open(source, "rb").read()).hexdigest()
    if os.path.exists(obj) and os.path.exists(stamp) and open(stamp).read() == key:
        return
    subprocess.run(cmd + ["-c", source, "-o", obj], check=True, cwd=directory)
    with open(stamp, "w") as f:
        f.write(key)


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    commands_path, out_dir = argv[1], os.path.abspath(argv[2])
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    zstd_lib = os.path.join(root, "third_party", "libzstd", "lib")
    with open(commands_path) as f:
        entries = [e for e in json.load(f)
                   if os.path.abspath(e["file"]).startswith((os.path.join(zstd_lib, "common") + os.sep,
                                                              os.path.join(zstd_lib, "decompress") + os.sep))]
    if not entries:
        raise SystemExit(f"error: {commands_path} compiles no zstd source")
    if major_version(HOST_CC).split(".")[0] != major_version(CROSS_CC).split(".")[0]:
        print(f"note: {HOST_CC} {major_version(HOST_CC)} and {CROSS_CC} {major_version(CROSS_CC)} differ",
              file=sys.stderr)
    cross_include, host_include = compiler_include(CROSS_CC), compiler_include(HOST_CC)
    exports = os.path.join(root, "bench", "decoder_exports.c")

    jobs = []
    objects = {"image": [], "full-speed": []}
    for variant in objects:
        os.makedirs(os.path.join(out_dir, variant), exist_ok=True)
    for e in entries:
        source = os.path.abspath(os.path.join(e["directory"], e["file"]))
        name = os.path.basename(source) + ".o"
        for variant, cmd in (("image", image_command(e, cross_include, host_include)),
                             ("full-speed", [HOST_CC] + FULL_SPEED + ["-I", zstd_lib, "-w"])):
            obj = os.path.join(out_dir, variant, name)
            jobs.append((cmd, source, obj, e["directory"]))
            objects[variant].append(obj)
    for variant in objects:
        obj = os.path.join(out_dir, variant, "decoder_exports.c.o")
        jobs.append(([HOST_CC, "-O2", "-fPIC", "-I", zstd_lib], exports, obj, out_dir))
        objects[variant].append(obj)
    obj = os.path.join(out_dir, "image", "decoder_libc.c.o")
    jobs.append(([HOST_CC, "-O2", "-fPIC", "-fno-builtin"], os.path.join(root, "bench", "decoder_libc.c"), obj,
                 out_dir))
    objects["image"].append(obj)

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for f in [pool.submit(compile_one, *j) for j in jobs]:
            f.result()
    for variant, objs in objects.items():
        subprocess.run([HOST_CC, "-shared", "-o", os.path.join(out_dir, variant + ".so")] + objs, check=True)
    print(f"decoders: {out_dir}/image.so, {out_dir}/full-speed.so")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
