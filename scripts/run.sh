#!/usr/bin/env bash
# Builds the kestrum command and runs it:
#   bash scripts/run.sh [DIR] [kestrum options]
# Every argument is passed on to kestrum unchanged (bash scripts/run.sh -t 2,
# bash scripts/run.sh /mnt/data -s 4096). Without a DIR, kestrum runs on
# /var/tmp, which lies on real storage on most systems, or on this checkout
# where /var/tmp is a memory file system. Installs only the Debian packages
# that building and running need, and builds in build/run without the tests
# and the benchmarks, so build/default stays as scripts/test.sh left it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh build

cmake --preset default -B build/run -DKESTRUM_BUILD_TESTS=OFF -DKESTRUM_BUILD_BENCH=OFF \
  >/dev/null
cmake --build build/run -j 6

kestrum=build/run/cli/kestrum
# Does the command line name a directory? kestrum's own parse says so: the
# first line of its --dry-run, printed before it checks the directory. A
# command line it refuses (or --help, --version, a subcommand) gets no
# default directory and goes to kestrum as it is, which answers it.
dry=$("$kestrum" --dry-run "$@" 2>/dev/null) || true
if [[ ${dry%%$'\n'*} == dir_given=no ]]; then
  dir=/var/tmp
  case "$(stat -f -c %T "$dir" 2>/dev/null)" in
    tmpfs | ramfs) dir=$PWD ;;
  esac
  set -- "$@" "$dir"
fi
echo
exec "$kestrum" "$@"
