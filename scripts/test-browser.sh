#!/usr/bin/env bash
# The remote-control page in a real browser, Playwright driving Debian's
# Chromium, headless, in two stages:
#  1. against the whole simulation as the README's run command brings it up:
#     the sticks by touch, the buttons and keys, a gamepad stand-in, the
#     position topic, GPX, 200,000 fixes, the screenshots for docs/; then
#     Ctrl-C, as a person stops it, and nothing may be left running;
#  2. as the boatd-remote package serves it: its page, drop-in and ACL (paths
#     moved into a scratch folder, ports free ones on 127.0.0.1) with a
#     password file made here, boatd with the GPIO stand-in logging in as the
#     boat's user, boatsim as the boat; desktop and phone (touch) emulation,
#     the map with tiles served by the test itself;
#  3. on a three-node nats-server cluster (web/test/cluster.mjs): the same
#     boatd and boatsim, the packaged page signed in with the nodes' addresses
#     as a list; the node under the page killed, then the node under boatd.
# BOATD_BROWSER_ONLY=cluster runs only the third (it builds what it needs).
# Screenshots and the saved GPX stay in build-test/artefacts/. Nothing contacts an address
# outside this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh core sim
source scripts/lib.sh
need_npm
web_modules

package_dir=$root/build-test/browser-package
package_build=$package_dir/build

package_build() {
  local dir=$package_dir build=$package_build
  mkdir -p "$dir"
  rm -rf "$dir/root"
  # boatd built with the stand-in and the scratch folder's settings and GNSS
  # link; the packages from the same tree.
  build_packages "$build" -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOATD_GPIO=sim -DBOATD_TESTS=OFF \
    -DBOATD_SIM=ON -DBOATD_CONFIG_FILE="$dir/boatd.conf" -DBOATD_SERIAL_DEVICE="$dir/gnss" || {
    echo "test-browser: building boatd and the packages failed"
    return 1
  }
  dpkg -x "$build"/boatd-remote_*_all.deb "$dir/root"
}

package_stage() {
  local dir=$package_dir build=$package_build
  # The drop-in as packaged, its paths moved into the scratch root and its
  # listeners onto free ports of 127.0.0.1.
  local mqtt ws
  mqtt=$(free_ports 2)
  ws=$((mqtt + 1))
  sed -e "s#/etc/mosquitto/#$dir/root/etc/mosquitto/#" -e "s#/usr/share/boatd-remote#$dir/root/usr/share/boatd-remote#" \
    -e "s#^listener 1883\$#listener $mqtt 127.0.0.1#" -e "s#^listener 9001\$#listener $ws 127.0.0.1#" \
    "$dir/root/etc/mosquitto/conf.d/boatd-remote.conf" >"$dir/mosquitto.conf"
  {
    echo "persistence false"
    [ "$(id -u)" -ne 0 ] || echo "user root"
  } >>"$dir/mosquitto.conf"
  local password_file
  password_file=$(sed -n 's/^password_file //p' "$dir/mosquitto.conf")
  : >"$password_file"
  chmod 600 "$password_file"
  mosquitto_passwd -b "$password_file" boat boat-Pa55
  mosquitto_passwd -b "$password_file" remote remote-Pa55
  printf '[broker]\nhost = 127.0.0.1\nport = %s\nusername = boat\npassword = boat-Pa55\n' "$mqtt" >"$dir/boatd.conf"
  chmod 600 "$dir/boatd.conf"

  (cd web && BOATD_DIR=$dir BOATD_BUILD=$build BOATD_MQTT_PORT=$mqtt BOATD_WS_PORT=$ws BOATD_ARTEFACTS=$artefacts \
    timeout 300 node --test --test-reporter=tap --test-concurrency=1 test/remote.test.mjs)
}

# The page on the cluster, in the package stage's scratch folder, after it.
cluster_stage() {
  local status=0
  (cd web && BOATD_DIR=$package_dir BOATD_BUILD=$package_build BOATD_PAGE_DIR=$package_dir/root/usr/share/boatd-remote \
    BOATD_CLUSTER_PORT="$(free_ports 15)" timeout 900 node --test --test-reporter=tap test/cluster.test.mjs) || status=$?
  check "no node of the cluster left running" eval "! pgrep -f -- '$package_dir/cluster/'"
  return "$status"
}

if [ "${BOATD_BROWSER_ONLY:-}" = cluster ]; then
  echo "--- the page on a three-node nats-server cluster"
  status=0
  package_build && cluster_stage || status=1
  checks_summary cluster || status=1
  exit "$status"
fi

echo "--- the page's own logic"
(cd web && timeout 60 npm test --silent)

run=$root/build-test/browser
artefacts=$root/build-test/artefacts
mkdir -p "$run" "$artefacts"
rm -f "$artefacts"/remote-{portrait,landscape,desktop,pilot-ended}.png

mqtt_port=$(free_ports 2)
ws_port=$((mqtt_port + 1))
# The pilot's runs end by themselves after this long: the page's banner for an end it did not ask for.
pilot_max_s=30

# Job control: run.sh gets a process group of its own, and SIGINT reaches it as a
# terminal's Ctrl-C would (a background job of a plain script ignores SIGINT).
# SIGINT back at its default, since a shell cannot trap a signal that was
# ignored when it started: this test may itself run as such a job.
set -m
BOATD_RUN_DIR=$run BOATD_RUN_MQTT_PORT=$mqtt_port BOATD_RUN_WS_PORT=$ws_port BOATD_RUN_TRACE=1 \
  env --default-signal=INT scripts/run.sh --pilot max_s=$pilot_max_s >"$run/run.out" 2>&1 &
run_pid=$!
set +m
running() { kill -0 "$run_pid" 2>/dev/null; }
stop_run() {  # Ctrl-C to run.sh's whole group; SIGKILL if it does not end in time
  running || return 0
  kill -INT -- "-$run_pid" 2>/dev/null || true
  wait_until 30 eval '! running' || kill -KILL -- "-$run_pid" 2>/dev/null || true
}
trap stop_run EXIT

page_printed() { grep -q "remote-control page  http://" "$run/run.out" || ! running; }
wait_until 600 page_printed || true
if ! running || ! grep -q "remote-control page  http://" "$run/run.out"; then
  cat "$run/run.out"
  echo "test-browser: the run command did not bring the simulation up"
  exit 1
fi
url=$(grep -o "http://127.0.0.1:[0-9]*/" "$run/run.out" | head -n 1)
echo "--- the page at $url, in Chromium"

status=0
(cd web && BOATD_PAGE_URL=$url BOATD_GPIO_TRACE=$run/gpio.trace BOATD_PID_FILE=$run/boatd.pid BOATD_ARTEFACTS=$artefacts \
  BOATD_PILOT_MAX_S=$pilot_max_s \
  timeout 1800 node --test --test-reporter=tap test/browser.test.mjs) || status=$?

echo "--- Ctrl-C"
run_status=0
kill -INT -- "-$run_pid"
wait_until 30 eval '! running' || { echo "test-browser: the run command did not stop on Ctrl-C"; status=1; }
wait "$run_pid" || run_status=$?
trap - EXIT
tail -n 3 "$run/run.out"

last_pwm() { grep " pwmWrite $1 " "$run/gpio.trace" | tail -n 1 | cut -d ' ' -f 4; }
check "the run command exits 0 on Ctrl-C (it exited $run_status)" test "$run_status" -eq 0
check "boatd stopped by SIGTERM in order" grep -q "boatd stopped, exit status 0" "$run/run.out"
check "both motors left at 0" test "$(last_pwm "$(board_fact kLeftPwmPin)") $(last_pwm "$(board_fact kRightPwmPin)")" = "0 0"
check "nothing listens on the broker's ports" eval "! port_in_use $mqtt_port && ! port_in_use $ws_port"
check "the GNSS port's link is gone" test ! -e "$run/gnss"
check "nothing of the run is left running" eval "! pgrep -f -- '$run/' >/dev/null"
for shot in portrait landscape desktop pilot-ended; do
  check "a screenshot of the page, $shot" test -s "$artefacts/remote-$shot.png"
done

echo "--- the boatd-remote package's broker, page and logins"
if package_build; then
  package_stage || status=1
  echo "--- the page on a three-node nats-server cluster"
  cluster_stage || status=1
else
  status=1
fi
checks_summary browser || status=1
exit "$status"
