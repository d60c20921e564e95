#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those
# missing), then configures, builds and runs the whole test suite under each
# preset in KESTRUM_PRESETS (default: the release build and both sanitizer
# builds).
set -euo pipefail
cd "$(dirname "$0")/.."

# file and dpkg-dev: cpack -G DEB computes the package's Depends with them.
# libclang-rt-dev: the libFuzzer runtime of the fuzz target.
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev nlohmann-json3-dev pkg-config python3 fio
          clang-tidy file dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
fi

for preset in ${KESTRUM_PRESETS:-default asan tsan}; do
  echo "=== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
