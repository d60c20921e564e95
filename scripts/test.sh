#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those
# missing), then configures, builds and runs the whole test suite under each
# preset in KESTRUM_PRESETS (default: the release build and both sanitizer
# builds).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

for preset in ${KESTRUM_PRESETS:-default asan tsan}; do
  echo "=== preset $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
