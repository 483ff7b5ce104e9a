#!/bin/sh
# The image must take an Authenticode signature as a loader for Secure Boot
# would have it signed: sbsign signs it with a throwaway key, and sbverify
# lists and checks the signature.
#     sign_test.sh IMAGE WORKDIR
set -eu
image=$1 work=$2
rm -rf "$work"; mkdir -p "$work"
openssl req -new -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=Tavro image test/" \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
sbsign --key "$work/key.pem" --cert "$work/cert.pem" --output "$work/signed.efi" "$image"
list=$(sbverify --list "$work/signed.efi")
echo "$list"
echo "$list" | grep -q "signature 1" || { echo "FAIL: sbverify lists no signature"; exit 1; }
echo "$list" | grep -q "Tavro image test" || { echo "FAIL: the signature is not ours"; exit 1; }
sbverify --cert "$work/cert.pem" "$work/signed.efi"
# The unsigned image has no signature to list.
if sbverify --list "$image" 2>/dev/null | grep -q "signature 1"; then
    echo "FAIL: the unsigned image already lists a signature"; exit 1
fi
echo "signed and verified"
