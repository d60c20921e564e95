#!/usr/bin/env bash
# Installs the Debian packages that kestrum needs, only those missing
# (apt-get update runs only then):
#   install-deps.sh build   building the library and the command, and running
#                           it (scripts/run.sh); liburing-dev's static
#                           library goes into libkestrum
#   install-deps.sh test    that and what the test suite, the benchmarks and
#                           the package test need (scripts/test.sh)
set -euo pipefail

build=(cmake ninja-build g++ libcli11-dev nlohmann-json3-dev liburing-dev)
# clang and libclang-rt-dev: the clang preset and the libFuzzer target.
# dpkg-dev, debhelper, dh-python, lintian, man-db: building and checking the
# Debian packages; bash-completion, zsh, fish: loading their completions;
# python3-pip, python3-setuptools, python3-wheel: pip install ./python;
# python3-mypy: the binding's type check; pybind11-dev, python3-pybind11,
# python3-dev: the binding's compiled module over the host core (CMake's
# and pip's build of it); python3-debian: reading
# debian/copyright as a machine-readable file; locales: the locale sources
# from which a test builds de_DE.UTF-8; ansible, python3-jsonschema,
# python3-yaml, prometheus (promtool): the fleet and export tests;
# chromium: the HTML report seen in a real browser; libseccomp-dev: a child
# that forbids io_uring to itself, as a container's profile does;
# qt6-base-dev: the window (kestrum-gui), with xvfb and xauth for its tests
# under a real X server, desktop-file-utils and appstream for checking its
# desktop entry and metainfo; slurm-wlm and munge: the Slurm script run on
# a cluster of this machine.
test=(clang libclang-rt-dev clang-tidy libgtest-dev libgmock-dev libbenchmark-dev
      pkg-config python3 fio build-essential dpkg-dev debhelper dh-python lintian man-db
      bash-completion zsh fish python3-pip python3-setuptools python3-wheel python3-mypy
      pybind11-dev python3-pybind11 python3-dev python3-debian locales ansible
      python3-jsonschema python3-yaml prometheus chromium libseccomp-dev qt6-base-dev
      xvfb xauth desktop-file-utils appstream slurm-wlm munge)

case "${1:-}" in
  build) packages=("${build[@]}") ;;
  test) packages=("${build[@]}" "${test[@]}") ;;
  *) echo "usage: $0 build|test" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  # Waits for another apt or dpkg run on the machine instead of failing.
  apt-get update -qq -o DPkg::Lock::Timeout=300
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
    "${missing[@]}"
fi
