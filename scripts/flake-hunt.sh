#!/usr/bin/env bash
# Flake hunt, not part of the test command: runs the end-to-end, fault, load
# and simulator process tests (CTest labels e2e, hardening, sim) up to N times
# each with CTest's --repeat until-fail:N, in the plain, AddressSanitizer and
# ThreadSanitizer builds, on all cores and on two (taskset -c 0,1), and the
# arm64 suite's same tests under qemu-user. Prints, for each stage, which test failed how often.
# Exit status 1 when any test failed.
#
#   scripts/flake-hunt.sh [N]     N repeats (default 5)
# Environment:
#   FLAKE_STAGES   builds to run, of plain address thread arm64 (default all four)
#   FLAKE_CPUS     all, two or both (default "all two"; arm64: FLAKE_ARM64_CPUS, default all)
#   FLAKE_JOBS     CTest jobs at a time (default as the test command runs them:
#                  four for each core the stage runs on, at most 16)
#   FLAKE_TWO      the two cores of "two" (default 0,1), so hunts can run side by side
#   FLAKE_TESTS    a CTest -R regular expression to narrow the tests
# Logs: build-test/flake-hunt/<build>-<cpus>.log
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=${1:-5}
stages=${FLAKE_STAGES:-plain address thread arm64}
report=build-test/flake-hunt
mkdir -p "$report"

# Each build is its preset of CMakePresets.json, in build-test/<build>.
configure() {
  case $1 in
    plain | address | thread) cmake --preset "$1" ;;
    arm64)
      scripts/setup.sh core arm64 >/dev/null
      cmake --preset arm64
      ;;
    *)
      echo "flake-hunt: unknown build $1" >&2
      exit 2
      ;;
  esac
}

# Prints one line per test that failed at least once: "  name  failed F of R runs (how)".
summarise() {
  awk '
    match($0, /Test +#[0-9]+: [^ ]+/) {
      name = substr($0, RSTART, RLENGTH); sub(/Test +#[0-9]+: /, "", name)
      runs[name]++
      if ($0 ~ /Passed/) next
      how = $0; sub(/^.* \.+ */, "", how); sub(/ +[0-9.]+ sec$/, "", how)
      failed[name]++; reason[name] = how
    }
    END {
      total = 0; bad = 0
      for (name in runs) { total += runs[name]; if (name in failed) bad += failed[name] }
      printf "  %d tests, %d runs, %d failed\n", length(runs), total, bad
      for (name in failed) printf "  %s  failed %d of %d runs (%s)\n", name, failed[name], runs[name], reason[name]
    }' "$1"
}

status=0
for stage in $stages; do
  echo "=== build $stage"
  configure "$stage" >/dev/null
  cmake --build --preset "$stage" -j "${FLAKE_JOBS:-$(nproc)}" -- --no-print-directory >"$report/$stage-build.log" 2>&1 || {
    tail -n 30 "$report/$stage-build.log"
    exit 1
  }
  # The test presets carry the sanitizer's options and, for arm64, the tests
  # left out under the emulator (scripts/test-arm64.sh says why).
  cpus=${FLAKE_CPUS:-all two}
  [ "$stage" = arm64 ] && cpus=${FLAKE_ARM64_CPUS:-all}
  [ "$cpus" = both ] && cpus="all two"
  for on in $cpus; do
    pin=()
    [ "$on" = two ] && pin=(taskset -c "${FLAKE_TWO:-0,1}")
    cores=$("${pin[@]}" nproc)
    jobs=$((4 * cores < 16 ? 4 * cores : 16))
    jobs=${FLAKE_JOBS:-$jobs}
    log=$report/$stage-$on.log
    started=$(date +%s)
    rc=0
    "${pin[@]}" ctest --preset "$stage" -j "$jobs" -L 'e2e|hardening|sim' ${FLAKE_TESTS:+-R "$FLAKE_TESTS"} \
      --repeat "until-fail:$repeat" --timeout 900 >"$log" 2>&1 || rc=$?
    seconds=$(($(date +%s) - started))
    echo "=== $stage, $on cores ($cores cores, $jobs jobs), up to $repeat runs each: $((seconds / 60)) min $((seconds % 60)) s"
    summarise "$log"
    [ "$rc" -eq 0 ] || status=1
  done
done
exit "$status"
