#!/usr/bin/env bash
# Runs boatd on this machine without a boat: the GPIO stand-in instead of the
# board, against a mosquitto broker started here on 127.0.0.1. Ctrl-C stops
# both (boatd by SIGINT, so its motors stop).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

port=${BOATD_RUN_PORT:-1883}
run=$PWD/out/run
mkdir -p "$run"

cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOATD_GPIO=sim -DBOATD_TESTS=OFF \
  -DBOATD_CONFIG_FILE="$run/boatd.conf" -DBOATD_SERIAL_DEVICE="$run/gnss" >/dev/null
cmake --build build-run -j "$(nproc)" >/dev/null

cat >"$run/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
CONF
[ "$(id -u)" -ne 0 ] || echo "user root" >>"$run/mosquitto.conf"
printf '[broker]\nhost = 127.0.0.1\nport = %s\n' "$port" >"$run/boatd.conf"
chmod 600 "$run/boatd.conf"

mosquitto -c "$run/mosquitto.conf" >"$run/broker.log" 2>&1 &
broker=$!
trap 'kill $broker 2>/dev/null; wait $broker 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  mosquitto_sub -h 127.0.0.1 -p "$port" -t '$SYS/#' -C 1 -W 1 >/dev/null 2>&1 && break
  sleep 0.1
done

cat <<TEXT
boatd runs against the broker on 127.0.0.1:$port; the stand-in traces every GPIO call to
  $run/gpio.trace
Drive the left motor forward at level 50 (commands are taken from 5 s after start):
  mosquitto_pub -h 127.0.0.1 -p $port -t controlship/02 -m '{"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":50}]}}}'
Ctrl-C stops it.
TEXT
: >"$run/gpio.trace"
GPIO_SIM_TRACE="$run/gpio.trace" build-run/boatd || true
