#!/usr/bin/env bash
# The shared library must export exactly the seven kestrum_* calls and, in a
# build without sanitizers, need nothing but the C library.
set -euo pipefail
lib=$1
sanitized=${2:-}
want="kestrum_cancel kestrum_free kestrum_progress kestrum_result kestrum_start kestrum_status kestrum_version"
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {sub(/@.*/, "", $3); print $3}' | sort | tr '\n' ' ' | sed 's/ $//')
if [[ "$got" != "$want" ]]; then
  echo "exported: $got"; echo "expected: $want"; exit 1
fi
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == "libkestrum.so.1" ]] || { echo "SONAME: $soname"; exit 1; }
if [[ -z "$sanitized" ]]; then
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
  [[ "$needed" == "libc.so.6" ]] || { echo "NEEDED: $needed"; exit 1; }
fi
echo "exports and dependencies as expected"
