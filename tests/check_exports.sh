#!/usr/bin/env bash
# The shared library must export exactly the seven kestrum_* calls of
# version node KESTRUM_1.0, kestrum_detail of KESTRUM_1.1, a node that
# depends on KESTRUM_1.0, and kestrum_start_plan of KESTRUM_1.2, which
# depends on KESTRUM_1.1, and, in a build without sanitizers, need nothing
# but the C library.
set -euo pipefail
lib=$1
sanitized=${2:-}
want="kestrum_cancel@@KESTRUM_1.0 kestrum_detail@@KESTRUM_1.1 kestrum_free@@KESTRUM_1.0"
want+=" kestrum_progress@@KESTRUM_1.0 kestrum_result@@KESTRUM_1.0 kestrum_start@@KESTRUM_1.0"
want+=" kestrum_start_plan@@KESTRUM_1.2"
want+=" kestrum_status@@KESTRUM_1.0 kestrum_version@@KESTRUM_1.0"
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort | tr '\n' ' ' |
      sed 's/ $//')
if [[ "$got" != "$want" ]]; then
  echo "exported: $got"; echo "expected: $want"; exit 1
fi
# Each node's definition, "name" or "name<parent", in definition order.
nodes=$(readelf -V "$lib" | awk '
  /Version definition section/ {on = 1; next}
  /Version needs section/ {on = 0}
  on && /Name:/ && !/BASE/ {sub(/.*Name: /, ""); node[++n] = $0}
  on && /Parent 1:/ {sub(/.*Parent 1: /, ""); node[n] = node[n] "<" $0}
  END {for (i = 1; i <= n; ++i) printf "%s%s", (i > 1 ? " " : ""), node[i]}')
[[ "$nodes" == "KESTRUM_1.0 KESTRUM_1.1<KESTRUM_1.0 KESTRUM_1.2<KESTRUM_1.1" ]] || { echo "version nodes: $nodes"; exit 1; }
soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ "$soname" == "libkestrum.so.1" ]] || { echo "SONAME: $soname"; exit 1; }
if [[ -z "$sanitized" ]]; then
  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ' | sed 's/ $//')
  [[ "$needed" == "libc.so.6" ]] || { echo "NEEDED: $needed"; exit 1; }
fi
echo "exports and dependencies as expected"
