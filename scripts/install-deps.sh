#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing kestrum
# need, only those missing (apt-get update runs only then). Used by
# scripts/run.sh and scripts/test.sh.
set -euo pipefail

# file and dpkg-dev: cpack -G DEB computes the package's Depends with them.
# libclang-rt-dev: the libFuzzer runtime of the fuzz target.
# locales: the locale sources from which a test builds de_DE.UTF-8.
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev nlohmann-json3-dev pkg-config python3 fio
          clang-tidy file dpkg-dev locales)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi
