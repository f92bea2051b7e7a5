#!/usr/bin/env bash
# boatd on emulated links: a control held for 30 s as the remote page holds
# it, on loopback and four link profiles, and the link cut silently for 5, 30
# and 120 s. Builds boatd (with the GPIO stand-in) and the benchmark program,
# sets up the link (bench/link.sh), measures, tears the link down. Needs root.
#   bench/links.sh           full run, about 10 minutes: out/links/, and the
#                            table copied to bench/results/links.md for docs/links.md
#   bench/links.sh --quick   loopback and the mobile profile for 4 s, one cut of 2 s: out/links-quick/
#   --out DIR                write to DIR instead (nothing is copied)
#   --only PART,...          just these of held, rates, partitions, keepalive
set -euo pipefail
cd "$(dirname "$0")/.."

quick=""
out=""
only=()
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=--quick ;;
    --out) out=${2:?--out needs a directory}; shift ;;
    --only) only=(--only "${2:?--only needs a list}"); shift ;;
    *) echo "usage: bench/links.sh [--quick] [--out DIR] [--only PART,...]" >&2; exit 2 ;;
  esac
  shift
done
source scripts/lib.sh
bench_places links
[ "$(id -u)" -eq 0 ] || { echo "bench/links.sh: network namespaces need root" >&2; exit 1; }

scripts/setup.sh core bench links
# The bench preset (CMakePresets.json), as bench/run.sh builds it.
build_bench
tools=build-bench/bench

# A link name of this run's own, so runs beside each other do not meet.
name=l$(printf '%05d' $(($$ % 100000)))
trap 'bench/link.sh down "$name"' EXIT
bench/link.sh up "$name"
mkdir -p "$out"
# Which link is this run's, for a caller that checks it is gone afterwards.
echo "$name" >"$out/link"
# The full run takes about 10 minutes; the bound leaves room for a slow machine.
bound=1800
[ -n "$quick" ] && bound=300
timeout --kill-after=10 "$bound" ip netns exec "$name-shore" \
  $tools/boatd_bench --boatd $tools/boatd_for_bench --link "$name" --link-tool bench/link.sh \
  --out "$out" $quick "${only[@]}"
echo "table: $out/results.md, every figure: $out/results.tsv"

if [ -n "$publish" ]; then
  mkdir -p "$publish"
  cp "$out/results.md" "$publish/links.md"
  cp "$out/results.tsv" "$publish/links.tsv"
  echo "copied to $publish/links.md (read in docs/links.md)"
fi
