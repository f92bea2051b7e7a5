#!/usr/bin/env bash
# Builds boatd and runs the whole test suite with CTest: a plain build, one
# with AddressSanitizer and UndefinedBehaviorSanitizer, one with ThreadSanitizer
# (CMakePresets.json: plain, address, thread, in build-test/<name>), then each
# further stage (scripts/test-*.sh). BOATD_JOBS: fewer build jobs than cores, on
# a shared machine; BOATD_TEST_JOBS: how many tests CTest runs at once.
#
# Most of a suite's time is waiting: boatd's quiet period after its start, a
# broker's keepalive, the pilot's run home in real time. So the suites run
# beside the builds that follow them, the builds below the tests' priority,
# and three lines of stages run side by side, each line in the order its
# stages need (the system stage installs the package stage's packages; the
# benchmarks and the links share one build).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Node.js and npm for the tests' second broker, aedes (tests/aedes/, npm ci at build time).
source scripts/lib.sh
need_npm
web_modules

export BOATD_JOBS=${BOATD_JOBS:-$(nproc)}
# Eight tests at once on two cores kept each suite below one core (plain,
# ASan, TSan; arm64 under qemu-user 1.5): four for each build job, and no more
# than 16, past which the pilot's run home alone sets a suite's time.
tests_per_job=$((4 * BOATD_JOBS))
export BOATD_TEST_JOBS=${BOATD_TEST_JOBS:-$((tests_per_job < 16 ? tests_per_job : 16))}

logs=build-test/logs
rm -rf "$logs"
mkdir -p "$logs"
jobs_started=()
job_pids=()
# Stopped, the run stops what it started too.
trap 'trap - INT TERM; kill 0' INT TERM
# Runs a job in the background, its output in $logs/NAME.log; the job's exit
# status and time go to $logs/NAME.status.
start_job() {
  local name=$1
  shift
  jobs_started+=("$name")
  (
    SECONDS=0
    status=0
    "$@" </dev/null >"$logs/$name.log" 2>&1 || status=$?
    echo "$status $SECONDS" >"$logs/$name.status"
  ) &
  job_pids+=($!)
}
run_started=$(date +%s)
# One line of jobs, one after another, as long as each passes.
line_of() {
  local step
  for step; do
    echo "=== $step (at $(($(date +%s) - run_started)) s of the run)"
    "$step" || {
      echo "=== $step failed: the stages after it in this line did not run"
      return 1
    }
  done
}

build_suite() {
  local name=$1
  cmake --preset "$name" >/dev/null
  build_niced --preset "$name" -j "$BOATD_JOBS" -- --no-print-directory | grep -E "warning|error" && {
    echo "build $name: compiler warnings"
    return 1
  }
  return 0
}
# A suite's build, then its tests in the background. The suites' builds come
# before the stages' (nice 5 against 10): the suites' tests wait on them.
suite() {
  local name=$1
  echo "=== $name build (at $(($(date +%s) - run_started)) s of the run)"
  BOATD_BUILD_NICE=5 build_suite "$name" || return 1
  start_job "$name" ctest --preset "$name" -j "$BOATD_TEST_JOBS"
}

status=0
# The stages' lines; a stage in none of them would never run, so that fails.
arm64_fuzz=(scripts/test-arm64.sh scripts/test-fuzz.sh)
package_system=(scripts/test-package.sh scripts/test-system.sh)
bench_links_browser=(scripts/test-bench.sh scripts/test-links.sh scripts/test-browser.sh)
lined=" ${arm64_fuzz[*]} ${package_system[*]} ${bench_links_browser[*]} "
for stage in scripts/test-*.sh; do
  [[ $lined == *" $stage "* ]] || { echo "=== $stage is in no line of stages"; status=1; }
done
suite plain || status=1
# The stages, each in its line (the system stage takes the plain build's boatsim).
start_job stages-arm64-fuzz line_of "${arm64_fuzz[@]}"
start_job stages-package-system line_of "${package_system[@]}"
start_job stages-bench-links-browser line_of "${bench_links_browser[@]}"
suite address || status=1
suite thread || status=1

ended_at() { echo $(($(stat -c %Y "$logs/$1.status") - run_started)); }
# Each job's output whole, in the order they started, as each ends.
failed=()
for i in "${!jobs_started[@]}"; do
  name=${jobs_started[$i]}
  wait "${job_pids[$i]}" || true
  read -r job_status job_seconds <"$logs/$name.status"
  echo "=== $name"
  cat "$logs/$name.log"
  if [ "$job_status" -eq 0 ]; then
    echo "=== $name: passed in $job_seconds s, ended at $(ended_at "$name") s of the run"
  else
    echo "=== $name: FAILED (exit status $job_status) after $job_seconds s, ended at $(ended_at "$name") s of the run"
    failed+=("$name")
  fi
done
if [ "$status" -ne 0 ] || [ ${#failed[@]} -ne 0 ]; then
  echo "=== failed: ${failed[*]:-a build} after $((SECONDS / 60)) min $((SECONDS % 60)) s"
  exit 1
fi
echo "=== all suites passed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
