#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those
# missing), then configures and builds every preset in KESTRUM_PRESETS
# (default: the release build and both sanitizer builds) side by side, and
# runs the whole test suite under each, one preset after the other: the
# builds share the machine well, the suites would only slow each other's
# timed fixtures.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

presets=(${KESTRUM_PRESETS:-default asan tsan})
# The machine's CPUs shared between the builds, so that together they take
# no more jobs (and memory) than one build alone would.
jobs=$(( ($(nproc) + ${#presets[@]} - 1) / ${#presets[@]} ))
pids=()
for preset in "${presets[@]}"; do
  mkdir -p "build/$preset"
  ( cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" ) \
    > "build/$preset.build.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!presets[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "=== preset ${presets[$i]}: configure or build failed"
    cat "build/${presets[$i]}.build.log"
    failed=1
  fi
done
(( failed == 0 )) || exit 1

for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  tail -n 1 "build/$preset.build.log"
  ctest --preset "$preset"
done
