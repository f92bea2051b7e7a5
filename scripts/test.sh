#!/usr/bin/env bash
# Builds boatd and runs the whole test suite with CTest: a plain build, one
# with AddressSanitizer and UndefinedBehaviorSanitizer, one with ThreadSanitizer
# (CMakePresets.json: plain, address, thread, in build-test/<name>), then each
# further stage. BOATD_JOBS: fewer build and test jobs than cores, on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Node.js and npm for the tests' second broker, aedes (tests/aedes/, npm ci at build time).
source scripts/lib.sh
need_npm

export BOATD_JOBS=${BOATD_JOBS:-$(nproc)}
jobs=$BOATD_JOBS
# The sanitizers' options are the test presets' own.
run_suite() {
  local name=$1
  echo "=== $name build"
  cmake --preset "$name" >/dev/null
  cmake --build --preset "$name" -j "$jobs" -- --no-print-directory | grep -E "warning|error" && {
    echo "build $name: compiler warnings"
    return 1
  }
  ctest --preset "$name" -j "$jobs"
}

run_suite plain
run_suite address
run_suite thread

# Further stages, one script each: scripts/test-*.sh, run in name order.
for stage in scripts/test-*.sh; do
  [ -e "$stage" ] || continue
  echo "=== $stage"
  "$stage"
done
echo "=== all suites passed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
