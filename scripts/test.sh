#!/usr/bin/env bash
# Builds boatd and runs the whole test suite with CTest: a plain build, one
# with AddressSanitizer and UndefinedBehaviorSanitizer, one with ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Node.js and npm for the tests' second broker, aedes (tests/aedes/, npm ci at build time).
source scripts/lib.sh
need_npm

jobs=$(nproc)
run_suite() {
  local name=$1
  shift
  echo "=== $name build"
  cmake -S . -B "build-test/$name" -DBOATD_GPIO=sim "$@" >/dev/null
  cmake --build "build-test/$name" -j "$jobs" -- --no-print-directory | grep -E "warning|error" && {
    echo "build $name: compiler warnings"
    return 1
  }
  (cd "build-test/$name" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

run_suite plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite address -DCMAKE_BUILD_TYPE=Debug -DBOATD_SANITIZE=address
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite thread -DCMAKE_BUILD_TYPE=Debug -DBOATD_SANITIZE=thread

# Further stages, one script each: scripts/test-*.sh, run in name order.
for stage in scripts/test-*.sh; do
  [ -e "$stage" ] || continue
  echo "=== $stage"
  "$stage"
done
echo "=== all suites passed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
