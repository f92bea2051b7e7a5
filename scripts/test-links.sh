#!/usr/bin/env bash
# Test stage: the link benchmarks' quick mode (loopback and the mobile profile
# held for 4 s, one cut of 2 s) runs on a link set up and torn down by
# bench/link.sh. It checks that every figure was produced and that the link
# left nothing behind; it never judges a figure's value. Needs root, for the
# network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

[ "$(id -u)" -eq 0 ] || { echo "scripts/test-links.sh: network namespaces need root (CI runs as root)" >&2; exit 1; }
out=$(mktemp -d "${TMPDIR:-/tmp}/boatd-links-XXXXXX")
trap 'rm -rf "$out"' EXIT
# What the run's link leaves while it is up: its namespaces and its state
# directory. Other runs' links, beside this one, are theirs.
link_leftovers() {
  ip netns list | awk '{ print $1 }' | grep -E "^$1-(boat|shore|wire)\$" || true
  ls -d "${TMPDIR:-/tmp}/boatd-link-$1" 2>/dev/null || true
}
# The build first, outside the run's bound: beside other builds it waits its turn.
scripts/setup.sh core bench links
build_bench
# The quick run takes about a minute; the bound is generous.
timeout --kill-after=10 600 bench/links.sh --quick --out "$out" || {
  status=$?
  [ "$status" -ne 124 ] || echo "bench/links.sh --quick did not end within 600 s"
  exit "$status"
}

missing=0
for profile in loopback mobile; do
  for figure in commands driven_share start_ms longest_gap_ms stops release_to_stop_ms positions_written \
    positions_read_by_boatd positions_lost positions_late positions_duplicated positions_out_of_order position_lag_median_s position_lag_max_s; do
    keys+=("link_${profile}_$figure")
  done
done
for figure in cut_s cut_commands_ticks_after_heal stop_after_last_command_ms stop_after_cut_ms broker_drop_after_cut_s boatd_reconnect_after_cut_s \
  remote_offline_after_cut_s remote_online_after_heal_s drive_again_after_heal_s positions_again_after_heal_s \
  positions_written positions_read_by_boatd positions_lost positions_late positions_duplicated positions_out_of_order \
  position_lag_median_s position_lag_max_s; do
  keys+=("partition_2s_$figure")
done
figures_produced "$out/results.tsv" "${keys[@]}" || missing=1
[ -s "$out/results.md" ] || { echo "no table: results.md"; missing=1; }
link=$(cat "$out/link")
left=$(link_leftovers "$link")
if [ -n "$left" ]; then
  echo "the link $link left behind: $(tr '\n' ' ' <<<"$left")"
  missing=1
fi
# A figure missing: what each boatd of the run said.
[ "$missing" -eq 0 ] || { show_boatd_logs "$out"; exit 1; }
echo "links: every figure produced, table written, the link torn down"
