#!/usr/bin/env bash
# Fuzzing stage: builds the libFuzzer targets with clang (ASan + UBSan) and runs
# each for a bounded time from its seed corpus. Any finding (crash, sanitizer
# report, leak, broken invariant, timeout, memory limit) fails the stage.
# FUZZ_SECONDS sets the time per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh core fuzz

seconds=${FUZZ_SECONDS:-60}
build=build-test/fuzz
nmea_dir=tests/data/nmea
# Inputs longer than these teach the fuzzer nothing the shorter ones do not.
declare -A max_len=([command_fuzz]=4096 [serial_fuzz]=2048 [pilot_state_fuzz]=8192)
declare -A dict=([command_fuzz]=fuzz/command.dict [serial_fuzz]=fuzz/nmea.dict [pilot_state_fuzz]=fuzz/pilot_state.dict)
declare -A seeds=([command_fuzz]=fuzz/corpus/command [serial_fuzz]=fuzz/corpus/serial [pilot_state_fuzz]=fuzz/corpus/pilot_state)

echo "=== fuzz build"
cmake --preset fuzz >/dev/null
source scripts/lib.sh
if build_niced --preset fuzz -j "${BOATD_JOBS:-$(nproc)}" -- --no-print-directory |
  grep -E "warning|error"; then
  echo "fuzz build: compiler warnings"
  exit 1
fi

# The serial target's seeds: its own, plus the real captures cut into pieces of
# about a kilobyte (their "#" lines are the collector's notes, left out), each
# behind one byte that picks how the target cuts it into reads.
serial_seeds() {
  local into=$1
  cp "${seeds[serial_fuzz]}"/* "$into"/
  local capture
  for capture in "$nmea_dir"/*.log; do
    grep -av '^#' "$capture" | split -b 1024 -a 3 - "$into/$(basename "$capture" .log)-"
  done
  local piece
  for piece in "$into"/*-???; do
    { printf 'A'; cat "$piece"; } >"$piece.seed" && rm "$piece"
  done
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The targets run side by side, each for its whole time on a core of its own
# (a libFuzzer run is one process); each reports once all are done.
targets=(command_fuzz serial_fuzz pilot_state_fuzz)
fuzz() {
  local target=$1 work=$build/run/$1
  nice -n 10 "$build/fuzz/$target" "$work/corpus" -dict="${dict[$target]}" -max_len="${max_len[$target]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$work/findings/" >"$work/log" 2>&1
}
declare -A pids
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
for target in "${targets[@]}"; do
  work=$build/run/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/findings"
  if [ "$target" = serial_fuzz ]; then serial_seeds "$work/corpus"; else cp "${seeds[$target]}"/* "$work/corpus"/; fi
  echo "=== fuzz $target: ${seconds}s from $(ls "$work/corpus" | wc -l) seeds"
  fuzz "$target" &
  pids[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  work=$build/run/$target
  rc=0
  wait "${pids[$target]}" || rc=$?
  unset "pids[$target]"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log" | tail -1)
  findings=$(find "$work/findings" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$findings" -ne 0 ]; then
    echo "fuzz $target: FINDING (exit $rc); inputs kept in $work/findings"
    tail -n 60 "$work/log"
    status=1
  else
    echo "fuzz $target: ${runs:-?} executions (${rate:-?}/s), 0 findings, corpus $(ls "$work/corpus" | wc -l) inputs"
  fi
done
exit "$status"
