#!/bin/sh
# scripts/build-image refuses every kernel the image cannot carry, naming the
# problem and leaving no output behind, and builds a correct image around a
# kernel that fits.
#     build_image_test.sh ROOT WORKDIR
set -u
root=$1 work=$2
rm -rf "$work"; mkdir -p "$work"
out=$work/out.efi
status=0

head -c 131072 /dev/urandom > "$work/kernel128k.bin"
: > "$work/empty.bin"
head -c 100000 /dev/urandom > "$work/odd.bin"

# KERNEL CODE_BYTES MESSAGE [OUTPUT]
refuses() {
    out=${4:-$work/out.efi}
    [ -d "$out" ] || rm -f "$out"
    if msg=$("$root/scripts/build-image" "$1" "$2" "$out" 2>&1); then
        echo "FAIL: $1 $2 was accepted"; status=1; return
    fi
    if ! printf '%s\n' "$msg" | grep -q -- "$3"; then
        echo "FAIL: $1 $2: message does not say '$3':"; printf '%s\n' "$msg"; status=1
    fi
    if [ "$(printf '%s\n' "$msg" | wc -l)" -ne 1 ]; then
        echo "FAIL: $1 $2: not a one-line message:"; printf '%s\n' "$msg"; status=1
    fi
    # (An output that is a directory stays one, and empty.)
    if [ -e "$out" ] && ! { [ -d "$out" ] && [ -z "$(ls -A "$out")" ]; }; then
        echo "FAIL: $1 $2 left an output file"; status=1
    fi
    if ls "$out".tmp* >/dev/null 2>&1; then
        echo "FAIL: $1 $2 left a temporary file"; status=1
    fi
    printf 'refused %s %s: %s\n' "$(basename "$1")" "$2" "$(printf '%s\n' "$msg" | grep 'error:' | head -n 1)"
}

refuses "$work/missing.bin" 0x10000 "kernel image '.*missing.bin' does not exist"
refuses "$work/empty.bin" 0x10000 "kernel image '.*empty.bin' is empty"
refuses "$work/odd.bin" 0x10000 "is 100000 (0x186a0) bytes, not a multiple of 64 KiB"
refuses "$work/kernel128k.bin" 0 "kernel code length is 0"
refuses "$work/kernel128k.bin" 0x8000 "kernel code length 32768 (0x8000) is not a multiple of 64 KiB"
refuses "$work/kernel128k.bin" 0x30000 "kernel code length 196608 (0x30000) is larger than the kernel image (131072 bytes)"
refuses "$work/kernel128k.bin" twelve "kernel code length 'twelve' is not a number"
refuses "" 0x10000 "no kernel image given"
# Outputs that cannot be written: below a regular file, and a directory.
refuses "$work/kernel128k.bin" 0x10000 "cannot write the output file '.*odd.bin/out.efi'" "$work/odd.bin/out.efi"
mkdir -p "$work/outdir"
refuses "$work/kernel128k.bin" 0x10000 "output '.*outdir' is a directory" "$work/outdir"
out=$work/out.efi

# A kernel that fits: the image carries exactly it.
rm -f "$out"
if msg=$("$root/scripts/build-image" "$work/kernel128k.bin" 0x10000 "$out" 2>&1); then
    dir=$(printf '%s\n' "$msg" | sed -n 's/.*(built in \(.*\))$/\1/p')
    python3 "$root/tests/image_target/layout_test.py" --image "$out" --elf "$dir/tavro.elf" \
        --kernel "$work/kernel128k.bin" --code-bytes 0x10000 || status=1
else
    echo "FAIL: a fitting kernel was refused:"; printf '%s\n' "$msg"; status=1
fi
exit $status
