#!/usr/bin/env bash
# boatd's benchmarks in one command: builds boatd (with the GPIO stand-in) and
# the benchmark programs, measures each figure beside its anchor in the same
# run, prints the table and writes it, the samples and a plot (PNG).
#   bench/run.sh           full run, about 5 minutes: out/bench/, and the table
#                          and plot copied to bench/results/ for docs/benchmarks.md
#   bench/run.sh --quick   short samples, about a minute: out/bench-quick/
#   --out DIR              write to DIR instead (nothing is copied)
set -euo pipefail
cd "$(dirname "$0")/.."

quick=""
out=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=--quick ;;
    --out) out=${2:?--out needs a directory}; shift ;;
    *) echo "usage: bench/run.sh [--quick] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
source scripts/lib.sh
bench_places bench

scripts/setup.sh core bench
# The bench preset (CMakePresets.json): boatd as deployed, but with the
# stand-in and paths relative to its working directory, where the benchmark
# puts the settings file and the GNSS port, and the benchmark programs.
build_bench
tools=build-bench/bench

mkdir -p "$out"
$tools/boatd_bench --boatd $tools/boatd_for_bench --bare-loop $tools/bare_loop --out "$out" $quick
# The command handler in process: its rows and figures go after boatd_bench's.
$tools/handler_bench --out "$out" $quick
# Position lag as each sentence arrives (interval = 0) beside the default: a table of its own.
$tools/position_live --boatd $tools/boatd_for_bench --out "$out" $quick
# How soon a lost link is acted on: a page that froze, a broker that hangs.
$tools/link_loss --boatd $tools/boatd_for_bench --out "$out" $quick
# A fleet of 1,000 boats on a three-node nats-server cluster, a node killed, beside one mosquitto.
$tools/fleet_cluster --boatd $tools/boatd_for_bench --standin $tools/fleet_standin --out "$out" $quick
gnuplot -e "dir='$out'" bench/plot.gp
gnuplot -e "dir='$out'" bench/fleet.gp
echo "table: $out/results.md, every figure: $out/results.tsv, plot: $out/bench.png"

if [ -n "$publish" ]; then
  mkdir -p "$publish"
  cp "$out/results.md" "$out/results.tsv" "$out/bench.png" "$publish/"
  cp "$out/position_live.md" "$out/position_live.tsv" "$publish/"
  cp "$out/link_loss.md" "$out/link_loss.tsv" "$publish/"
  cp "$out/fleet_cluster.md" "$out/fleet_cluster.tsv" "$out/fleet_reconnect.svg" "$publish/"
  echo "copied to $publish/ (read in docs/benchmarks.md)"
fi
