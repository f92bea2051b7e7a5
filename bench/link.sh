#!/usr/bin/env bash
# An emulated link between a boat and its shore, each in a network namespace
# of its own, for boatd's link benchmarks. Needs root.
#   bench/link.sh up NAME                  namespaces NAME-boat and NAME-shore, joined through NAME-wire
#   bench/link.sh shape NAME MS JITTER LOSS  one-way delay MS ± JITTER ms (uniform), LOSS % each way
#   bench/link.sh cut NAME / heal NAME     a silent partition: every frame dropped, no reset
#   bench/link.sh down NAME                ends the link's processes, removes the namespaces
# The boat is 198.18.14.1, the shore 198.18.14.2: the range kept for
# benchmarks, and only ever between these namespaces. The wire namespace
# bridges each side's veth to a tap; vde_switch (a hub) on the boat's tap and
# wirefilter between it and the shore's tap carry every frame, delayed and
# lost as shaped (this kernel has no netem). Neighbours are static, so a cut
# link stays silent instead of failing on ARP.
set -euo pipefail

readonly kBoatAddress=198.18.14.1
readonly kShoreAddress=198.18.14.2
readonly kBoatMac=02:b0:a7:00:00:01
readonly kShoreMac=02:b0:a7:00:00:02
# Bounds on waiting for the switch's socket and on stopping a process.
readonly kStartSeconds=5

usage() {
  echo "usage: bench/link.sh up|down|cut|heal NAME | shape NAME MS JITTER LOSS" >&2
  exit 2
}
[ $# -ge 2 ] || usage
command=$1
name=$2
[[ $name =~ ^[a-z0-9]{1,8}$ ]] || { echo "link name: 1 to 8 lower-case letters or digits" >&2; exit 2; }
boat=$name-boat
shore=$name-shore
wire=$name-wire
state=${TMPDIR:-/tmp}/boatd-link-$name

in_wire() { ip netns exec "$wire" "$@"; }

# True while the process (or, for -pid, a process of the group) runs; a
# zombie that waits for its reaper does not count.
alive() {
  local selector=(-p "$1")
  [[ $1 == -* ]] && selector=(-g "${1#-}")
  ps -o stat= "${selector[@]}" 2>/dev/null | grep -qv '^Z'
}

# Ends the process whose pid is in the file, with its group when it leads
# one, if it still runs.
stop_pidfile() {
  local file=$1 target tries
  [ -s "$file" ] || return 0
  target=$(cat "$file")
  rm -f "$file"
  kill -0 -- "-$target" 2>/dev/null && target=-$target
  kill -TERM -- "$target" 2>/dev/null || return 0
  for ((tries = kStartSeconds * 10; tries > 0; tries--)); do
    alive "$target" || return 0
    sleep 0.1
  done
  kill -KILL -- "$target" 2>/dev/null || true
}

start_filter() {
  local delay=$1 jitter=$2 loss=$3
  # wirefilter reads commands on its standard input; a pipe that never ends
  # keeps it running. It is the leader of a session of its own, so the
  # group's pid ends it and the sleep together.
  in_wire setsid -f sh -c 'echo $$ >"$1/wirefilter.pid"; exec sleep infinity | exec wirefilter -v "$1/switch:tap://shoretap" -d "$2+$3" -l "$4"' \
    sh "$state" "$delay" "$jitter" "$loss" </dev/null >>"$state/wirefilter.log" 2>&1
  local tries
  for ((tries = kStartSeconds * 10; tries > 0; tries--)); do
    [ -s "$state/wirefilter.pid" ] && return 0
    sleep 0.1
  done
  echo "wirefilter did not start: $state/wirefilter.log" >&2
  return 1
}

up() {
  if ip netns list | grep -qw "$boat"; then
    echo "link $name is up already; bench/link.sh down $name first" >&2
    return 1
  fi
  mkdir -p "$state"
  ip netns add "$boat"
  ip netns add "$shore"
  ip netns add "$wire"
  for side in boat shore; do
    local ns=$name-$side
    ip -n "$ns" link set lo up
    ip link add eth0 netns "$ns" type veth peer name "$side" netns "$wire"
    in_wire ip tuntap add dev "${side}tap" mode tap
    in_wire ip link add "${side}br" type bridge
    in_wire ip link set "$side" master "${side}br"
    in_wire ip link set "${side}tap" master "${side}br"
    for dev in "$side" "${side}tap" "${side}br"; do in_wire ip link set "$dev" up; done
  done
  ip -n "$boat" link set eth0 address "$kBoatMac" up
  ip -n "$shore" link set eth0 address "$kShoreMac" up
  ip -n "$boat" addr add "$kBoatAddress/30" dev eth0
  ip -n "$shore" addr add "$kShoreAddress/30" dev eth0
  ip -n "$boat" neigh replace "$kShoreAddress" lladdr "$kShoreMac" dev eth0 nud permanent
  ip -n "$shore" neigh replace "$kBoatAddress" lladdr "$kBoatMac" dev eth0 nud permanent

  in_wire vde_switch --daemon --hub --tap boattap --sock "$state/switch" --pidfile "$state/switch.pid" \
    </dev/null >>"$state/switch.log" 2>&1
  local tries
  for ((tries = kStartSeconds * 10; tries > 0; tries--)); do
    [ -S "$state/switch/ctl" ] && break
    sleep 0.1
  done
  [ -S "$state/switch/ctl" ] || { echo "vde_switch did not start: $state/switch.log" >&2; return 1; }
  start_filter 0 0 0
}

# Ends what still runs in the namespace (a benchmark cut short leaves boatd
# and its broker there), each by its pid.
stop_namespace() {
  local ns=$1 pids tries
  for ((tries = kStartSeconds * 10; tries > 0; tries--)); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    sleep 0.1
  done
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}

down() {
  stop_pidfile "$state/wirefilter.pid"
  stop_pidfile "$state/switch.pid"
  for ns in "$boat" "$shore" "$wire"; do
    ip netns list | grep -qw "$ns" || continue
    stop_namespace "$ns"
    ip netns del "$ns"
  done
  rm -rf "$state"
}

case $command in
  up)
    [ $# -eq 2 ] || usage
    up || { cat "$state"/*.log >&2 || true; down; exit 1; }
    ;;
  down)
    [ $# -eq 2 ] || usage
    down
    ;;
  shape)
    [ $# -eq 5 ] || usage
    for n in "$3" "$4" "$5"; do [[ $n =~ ^[0-9]+(\.[0-9]+)?$ ]] || usage; done
    stop_pidfile "$state/wirefilter.pid"
    start_filter "$3" "$4" "$5"
    ;;
  cut)
    [ $# -eq 2 ] || usage
    # Bridged frames pass the bridge family's forward hook: dropped there,
    # neither side hears a thing, not even a reset.
    in_wire nft add table bridge partition
    in_wire nft add chain bridge partition forward '{ type filter hook forward priority 0; policy drop; }'
    ;;
  heal)
    [ $# -eq 2 ] || usage
    in_wire nft delete table bridge partition
    ;;
  *) usage ;;
esac
