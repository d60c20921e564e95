#!/usr/bin/env bash
# Builds kestrum and runs it with the default settings (1 GiB test file,
# all eight tests, 5 s each) on /var/tmp, which lies on real storage on
# most systems; where /var/tmp is a memory file system, on this checkout's
# directory instead. Installs any missing Debian packages first, from the
# same list as scripts/test.sh (scripts/install-deps.sh). Options are passed on to kestrum
# (bash scripts/run.sh -t 2), and KESTRUM_DIR names another directory.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake --preset default
cmake --build --preset default

dir=${KESTRUM_DIR:-/var/tmp}
if [[ -z ${KESTRUM_DIR:-} ]]; then
  case "$(stat -f -c %T "$dir" 2>/dev/null)" in
    tmpfs | ramfs) dir=$PWD ;;
  esac
fi
echo
exec build/default/cli/kestrum "$@" "$dir"
