#!/usr/bin/env bash
# Test stage: the benchmarks' quick mode runs, so they never rot. It checks
# that every figure was produced, the table written and the plot drawn; it
# never judges a figure's value (timings on a shared machine are no test).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

out=$(mktemp -d "${TMPDIR:-/tmp}/boatd-bench-XXXXXX")
trap 'rm -rf "$out"' EXIT
# The build first, outside the run's bound: beside other builds it waits its turn.
scripts/setup.sh core bench
build_bench
# The quick run takes about a minute; the bound is generous.
timeout --kill-after=10 600 bench/run.sh --quick --out "$out" || {
  status=$?
  [ "$status" -ne 124 ] || echo "bench/run.sh --quick did not end within 600 s"
  exit "$status"
}

figures=(
  boatd_window_median_ms boatd_window_max_ms boatd_tick_median_us boatd_tick_p99_us boatd_tick_max_us
  boatd_windows boatd_windows_of_200_ticks boatd_window_ratio
  loop_default_slack_window_median_ms loop_default_slack_tick_median_us loop_default_slack_tick_p99_us
  loop_slack_1ns_window_median_ms loop_slack_1ns_tick_median_us loop_slack_1ns_tick_p99_us
  cyclictest_median_us cyclictest_p99_us cyclictest_max_us
  boatd_loaded_window_median_ms boatd_loaded_tick_p99_us boatd_loaded_window_ratio
  loop_slack_1ns_loaded_window_median_ms
  latency_boatd_median_us latency_boatd_p99_us latency_boatd_missing
  latency_broker_median_us latency_broker_p99_us latency_broker_missing latency_ratio
  flood_commands flood_publish_rate_per_s flood_boatd_rate_per_s flood_mosquitto_sub_rate_per_s flood_rate_ratio
  flood_boatd_lost flood_mosquitto_sub_lost flood_boatd_cpu_us_per_command flood_mosquitto_sub_cpu_us_per_command
  idle_cpu_boatd_ms idle_cpu_loop_ms idle_cpu_ratio
  rss_peak_boatd_kib rss_peak_mosquitto_sub_kib rss_peak_broker_kib
  position_lag_median_s position_lag_max_s position_longitude_after_latitude_median_us
  position_line_rate_offered_per_s position_line_rate_taken_per_s position_line_rate_lost
  position_flat_out_taken_per_s position_flat_out_lost
  handling_10k_us_per_element handling_100k_us_per_element handling_growth_ratio
  handling_1mib_elements handling_1mib_ms parse_1mib_ms
  fleet_boats fleet_latency_p99_ratio
  fleet_latency_median_us fleet_latency_p99_us fleet_commands fleet_lost fleet_foreign_writes
  fleet_broker_core_percent fleet_boats_core_percent
  fleet_single_latency_median_us fleet_single_latency_p99_us fleet_single_lost
)
# SCHED_FIFO needs the privilege to set it; without it the bench says so.
fifo_figures=(
  boatd_fifo_window_median_ms boatd_fifo_tick_p99_us boatd_fifo_window_ratio loop_fifo_window_median_ms
  cyclictest_fifo_median_us boatd_fifo_loaded_window_median_ms boatd_fifo_loaded_window_ratio
)

value() { awk -F'\t' -v key="$1" '$1 == key { print $2; found = 1 } END { exit !found }' "$out/results.tsv"; }
missing=0
figures_produced "$out/results.tsv" "${figures[@]}" || missing=1
if [ "$(value boatd_fifo_window_median_ms || true)" = "not permitted" ]; then
  echo "note: SCHED_FIFO not permitted here, its figures are left out"
else
  figures_produced "$out/results.tsv" "${fifo_figures[@]}" || missing=1
fi
# The lost link's own table (bench/link_loss.cpp).
figures_produced "$out/link_loss.tsv" link_loss_page_median_s link_loss_page_max_s link_loss_broker_median_s \
  link_loss_broker_max_s || missing=1
figures_produced "$out/fleet_cluster.tsv" fleet_cluster_steady_lost fleet_cluster_after_lost fleet_cluster_foreign \
  fleet_cluster_reconnect_median_s fleet_cluster_reconnect_max_s fleet_cluster_back_online fleet_cluster_window_stops \
  fleet_cluster_node1_core_percent fleet_mosquitto_node1_core_percent fleet_mosquitto_steady_lost || missing=1
grep -q "<svg" "$out/fleet_reconnect.svg" 2>/dev/null || { echo "no plot: fleet_reconnect.svg"; missing=1; }
[ -s "$out/results.md" ] || { echo "no table: results.md"; missing=1; }
if [ "$(head -c 8 "$out/bench.png" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != "89504e470d0a1a0a" ]; then
  echo "no plot: bench.png is missing or not a PNG"
  missing=1
fi
# A figure missing: what each boatd of the run said.
[ "$missing" -eq 0 ] || { show_boatd_logs "$out"; exit 1; }
echo "bench: every figure produced, table and plot written"
