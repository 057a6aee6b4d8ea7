#!/usr/bin/env bash
# Makes the test certification authority of the TLS integration tests, once:
#   scripts/make-test-ca.sh <folder>   ->   <folder>/ca.pem, <folder>/ca.key
# Only TesvanoHost-test-ca trusts it; the fake service signs its certificates with it.
set -euo pipefail
folder="$1"
[[ -f "$folder/ca.pem" && -f "$folder/ca.key" ]] && exit 0
mkdir -p "$folder"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=Tesvano test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$folder/ca.key.tmp" -out "$folder/ca.pem.tmp" 2>/dev/null
mv "$folder/ca.key.tmp" "$folder/ca.key"
mv "$folder/ca.pem.tmp" "$folder/ca.pem"
