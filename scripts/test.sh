#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (only those
# missing), then configures, builds and runs the whole test suite under
# every preset in KESTRUM_PRESETS (default: the release build and both
# sanitizer builds), the presets side by side. Each preset's output is
# printed whole once it has ended; the exit status fails when any failed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

presets=(${KESTRUM_PRESETS:-default asan tsan})
# The machine's CPUs shared between the builds, so that together they take
# no more jobs (and memory) than one build alone would.
jobs=$(( ($(nproc) + ${#presets[@]} - 1) / ${#presets[@]} ))
# Each preset builds, then runs its suite, beside the others: the suites
# hold for one another what the machine shares (loop devices, control
# groups, packages: the locks in /run/lock), and their tests wait for the
# events they check, not for a time, so another suite's load slows them
# without changing what they find.
pids=()
for preset in "${presets[@]}"; do
  mkdir -p "build/$preset"
  ( cmake --preset "$preset" > "build/$preset.build.log" 2>&1 &&
      cmake --build --preset "$preset" -j "$jobs" >> "build/$preset.build.log" 2>&1 || exit 2
    ctest --preset "$preset" > "build/$preset.test.log" 2>&1 ) &
  pids+=($!)
done
failed=0
for i in "${!presets[@]}"; do
  preset=${presets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  echo "=== preset $preset"
  if (( status == 2 )); then
    echo "configure or build failed"
    cat "build/$preset.build.log"
  else
    tail -n 1 "build/$preset.build.log"
    cat "build/$preset.test.log"
  fi
  (( status == 0 )) || failed=1
done
exit "$failed"
