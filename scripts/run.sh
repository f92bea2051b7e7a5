#!/usr/bin/env bash
# The whole boat on this machine, without a board: a mosquitto broker on
# 127.0.0.1 (an MQTT listener, and a WebSockets listener that also serves the
# remote-control page), boatsim as the boat and its GNSS receiver, and boatd
# built with the GPIO stand-in, its serial device and settings pointing at the
# simulation. Prints the page's address. Ctrl-C stops everything: boatd first,
# by SIGTERM, so its motors stop.
#
# --pilot KEY=VALUE (repeatable) sets a key of boatd.conf's [pilot] section
# for this run: --pilot on_link_loss=home --pilot link_loss_s=5. boatd's own
# settings check refuses an unknown key or a value out of its range.
# The other arguments go to boatsim: --start LAT,LON (decimal degrees, south
# and west negative), --heading DEG, --rate HZ, --drop-backlog; --help lists them.
# Environment:
#   BOATD_RUN_DIR        where the build, settings, logs and page go (build-run)
#   BOATD_RUN_MQTT_PORT  MQTT port (default 1883, or the next free one)
#   BOATD_RUN_WS_PORT    WebSockets and page port (default 9001, or the next free one)
#   BOATD_RUN_TRACE=1    keep the stand-in's trace of every GPIO call (about 50 kB/s)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
topic=controlship/02
probe="boatd-run: probe"

say() { echo "run: $*"; }
fail() {
  echo "run: $*" >&2
  exit 1
}

source scripts/lib.sh
pick_port() {
  local port=$1
  while port_in_use "$port"; do port=$((port + 1)); done
  echo "$port"
}

# ---- what it needs: Debian packages, Node.js for the page's MQTT package

scripts/setup.sh core
need_npm
if [ ! -f web/node_modules/mqtt/dist/mqtt.min.js ] || [ ! -f web/node_modules/leaflet/dist/leaflet.js ]; then
  say "installing the page's MQTT and map packages (npm)"
  (cd web && npm ci --omit=dev --no-audit --no-fund --loglevel=error)
fi

run=${BOATD_RUN_DIR:-$root/build-run}
mkdir -p "$run"
run=$(cd "$run" && pwd)  # boatd's paths are built in: absolute

say "building boatd (GPIO stand-in) and boatsim in $run/build"
cmake -S . -B "$run/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOATD_GPIO=sim -DBOATD_TESTS=OFF -DBOATD_SIM=ON \
  -DBOATD_CONFIG_FILE="$run/boatd.conf" -DBOATD_SERIAL_DEVICE="$run/gnss" >"$run/build.log" 2>&1 &&
  cmake --build "$run/build" -j "$(nproc)" --target boatd boatsim >>"$run/build.log" 2>&1 ||
  { tail -n 30 "$run/build.log" >&2; fail "build failed; the whole log is $run/build.log"; }

# --pilot KEY=VALUE for boatd's settings; the rest for boatsim.
pilot_settings=()
sim_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --pilot)
      [ $# -ge 2 ] || fail "--pilot takes KEY=VALUE, a key of boatd.conf's [pilot] section"
      pilot_settings+=("$2")
      shift 2
      ;;
    --pilot=*)
      pilot_settings+=("${1#--pilot=}")
      shift
      ;;
    --help | -h)
      echo "scripts/run.sh [--pilot KEY=VALUE]... [boatsim's arguments]"
      echo "  --pilot KEY=VALUE  a key of boatd.conf's [pilot] section for this run (repeatable)"
      echo
      exec "$run/build/sim/boatsim" --help
      ;;
    *)
      sim_args+=("$1")
      shift
      ;;
  esac
done
pilot_conf=""
for setting in ${pilot_settings[@]+"${pilot_settings[@]}"}; do
  # A line of its own: a key of letters and underscores, a value on one line.
  [[ $setting =~ ^([a-z_]+)=([^[:cntrl:]]+)$ ]] ||
    fail "--pilot takes KEY=VALUE, a key of boatd.conf's [pilot] section, not '$setting'"
  pilot_conf+="${BASH_REMATCH[1]} = ${BASH_REMATCH[2]}"$'\n'
done
set -- ${sim_args[@]+"${sim_args[@]}"}
# The page shows boatd's bare NMEA texts in the simulation's hemispheres.
latitude_hemisphere=N
longitude_hemisphere=E
args=("$@")
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  if [ "${args[i]}" = --start ]; then
    [[ ${args[i + 1]} == -* ]] && latitude_hemisphere=S || latitude_hemisphere=N
    [[ ${args[i + 1]#*,} == -* ]] && longitude_hemisphere=W || longitude_hemisphere=E
  fi
done

mqtt_port=${BOATD_RUN_MQTT_PORT:-$(pick_port 1883)}
ws_port=${BOATD_RUN_WS_PORT:-$(pick_port 9001)}
[ "$ws_port" != "$mqtt_port" ] || ws_port=$(pick_port $((mqtt_port + 1)))

# ---- everything started below is stopped here, boatd first

boatd_pid="" viewer_pid="" sim_pid="" log_pid="" broker_pid="" boatd_status=""
gone() { ! kill -0 "$1" 2>/dev/null; }
stop_process() {  # pid, seconds to wait before SIGKILL; returns its exit status
  local pid=$1 status=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait_until "$2" gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}
cleanup() {
  trap - INT TERM EXIT
  if [ -n "$boatd_pid" ]; then
    boatd_status=0
    stop_process "$boatd_pid" 10 || boatd_status=$?
    # The console viewer ends with boatd, after its last lines.
    [ -z "$viewer_pid" ] || wait_until 2 gone "$viewer_pid" || true
    say "boatd stopped, exit status $boatd_status; its console: $run/boatd.log"
  fi
  stop_process "$viewer_pid" 2 || true
  stop_process "$sim_pid" 5 || true
  stop_process "$log_pid" 2 || true
  stop_process "$broker_pid" 5 || true
  [ -z "$broker_pid" ] || say "broker and boatsim stopped"
}
trap cleanup EXIT
trap 'echo; cleanup; exit "${boatd_status:-0}"' INT TERM

# ---- the page, as the broker serves it

rm -rf "$run/www"
mkdir -p "$run/www"
scripts/remote-files.sh "$run/www"
write_run_info() {  # and the address boatd published, once known
  local address=""
  [ $# -eq 0 ] || address="\"address\": \"$1\", "
  printf '{%s"anonymous": true, "latitude_hemisphere": "%s", "longitude_hemisphere": "%s", "mqtt_port": %s}\n' \
    "$address" "$latitude_hemisphere" "$longitude_hemisphere" "$mqtt_port" >"$run/www/run.json.new"
  mv "$run/www/run.json.new" "$run/www/run.json"
}
write_run_info

# ---- the broker: setsid keeps Ctrl-C from reaching it before boatd has stopped
# (each process of the run gets SIGTERM from the kernel if this script is killed)

cat >"$run/mosquitto.conf" <<CONF
persistence false
allow_anonymous true
listener $mqtt_port 127.0.0.1
listener $ws_port 127.0.0.1
protocol websockets
http_dir $run/www
CONF
[ "$(id -u)" -ne 0 ] || echo "user root" >>"$run/mosquitto.conf"
setsid setpriv --pdeathsig TERM -- mosquitto -c "$run/mosquitto.conf" >"$run/broker.log" 2>&1 &
broker_pid=$!
broker_up() { mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t '$SYS/broker/version' -C 1 -W 1 >/dev/null 2>&1; }
wait_until 10 broker_up || { cat "$run/broker.log" >&2; fail "the broker did not start"; }
wait_until 5 port_in_use "$ws_port" || { cat "$run/broker.log" >&2; fail "no WebSockets listener on $ws_port"; }

# Everything on the topic, from before boatd's start: it publishes its address once, then.
setsid setpriv --pdeathsig TERM -- mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t "$topic" -F '%I %p' >"$run/topic.log" 2>&1 &
log_pid=$!
subscribed() {
  mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t "$topic" -m "$probe"
  grep -q "$probe" "$run/topic.log"
}
wait_until 10 subscribed || fail "could not subscribe to $topic"

# ---- the boat

rm -f "$run/gpio.state" "$run/gpio.state.tmp"  # an old run's pins would drive this boat
setsid setpriv --pdeathsig TERM -- "$run/build/sim/boatsim" --device "$run/gnss" --state "$run/gpio.state" "$@" >"$run/sim.log" 2>&1 &
sim_pid=$!
port_linked() { [ -L "$run/gnss" ] || gone "$sim_pid"; }
wait_until 5 port_linked || true
! gone "$sim_pid" && [ -L "$run/gnss" ] || { cat "$run/sim.log" >&2; fail "boatsim did not start"; }

# ---- boatd

# Each fix handed on as it comes: the page's map follows the boat fix by fix.
printf '[broker]\nhost = 127.0.0.1\nport = %s\n[gnss]\ninterval = 0\n' "$mqtt_port" >"$run/boatd.conf"
[ -z "$pilot_conf" ] || printf '[pilot]\n%s' "$pilot_conf" >>"$run/boatd.conf"
chmod 600 "$run/boatd.conf"
boatd_env=(GPIO_SIM_STATE="$run/gpio.state")
if [ "${BOATD_RUN_TRACE:-}" = 1 ]; then
  : >"$run/gpio.trace"
  boatd_env+=(GPIO_SIM_TRACE="$run/gpio.trace")
fi
env "${boatd_env[@]}" setsid setpriv --pdeathsig TERM -- "$run/build/boatd" >"$run/boatd.log" 2>&1 &
boatd_pid=$!
echo "$boatd_pid" >"$run/boatd.pid"  # for the browser test, which silences the boat a while

# The first line after the probes: "<time> <address>".
first_publication() { grep -v -- "$probe" "$run/topic.log" | head -n 1; }
address_seen() { [ -n "$(first_publication)" ] || gone "$boatd_pid"; }
wait_until 15 address_seen || true
if gone "$boatd_pid"; then
  # Its settings refused (a --pilot key it does not know, a value out of range): its line says which.
  cat "$run/boatd.log" >&2
  fail "boatd did not start; its console: $run/boatd.log"
fi
[ -z "$(first_publication)" ] || write_run_info "$(first_publication | cut -d ' ' -f 2-)"

cat <<TEXT

  remote-control page  http://127.0.0.1:$ws_port/
  MQTT broker          127.0.0.1:$mqtt_port, topic $topic
  boat                 boatsim; GNSS port $run/gnss
  logs                 $run/boatd.log, sim.log, topic.log, broker.log$([ "${BOATD_RUN_TRACE:-}" = 1 ] && echo ", gpio.trace")

boatd takes commands from 5 s after its start; its console follows. Ctrl-C stops everything.

TEXT
setsid setpriv --pdeathsig TERM -- tail -n +1 -s 0.2 -f --pid="$boatd_pid" "$run/boatd.log" &
viewer_pid=$!

boatd_status=0
wait "$boatd_pid" || boatd_status=$?
boatd_pid=""
say "boatd ended by itself, exit status $boatd_status"
exit "$boatd_status"
