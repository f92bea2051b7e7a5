#!/usr/bin/env bash
# Cross-builds boatd and its tests for the boat's arm64 board with Debian's
# aarch64 toolchain (cmake/aarch64-linux-gnu.cmake) and runs the suite under
# qemu-user: the arm64 memory model, weaker than the build machine's, is where
# a wrong atomic shows. CTest and the end-to-end harness start every arm64
# program through qemu-aarch64-static; no binfmt_misc is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh core arm64 packaging
# Node.js and npm for the tests' second broker, aedes (tests/aedes/, npm ci at build time).
source scripts/lib.sh
need_npm

build=build-test/arm64
jobs=${BOATD_JOBS:-$(nproc)}
# The preset leaves the boat simulator out: a tool of the build machine, never of the board.
cmake --preset arm64 >/dev/null
build_niced --preset arm64 -j "$jobs" -- --no-print-directory | grep -E "warning|error" && {
  echo "build arm64: compiler warnings"
  exit 1
}
file "$build/boatd" | grep -q "ARM aarch64" || {
  echo "build arm64: boatd is not an arm64 program: $(file "$build/boatd")"
  exit 1
}

# The test preset leaves out, under the emulator, the random stop-signal runs
# (Faults.StopSignalsAtRandomMoments): they wait until /proc/<pid>/status shows
# SIGINT and SIGTERM blocked. Under qemu-user that field is the emulator's own
# host mask, not boatd's, so the wait can end before boatd blocks them and the
# test's signal meets the default action. The same runs pass on the build
# machine in every CTest suite.
ctest --preset arm64 -j "${BOATD_TEST_JOBS:-$jobs}"
