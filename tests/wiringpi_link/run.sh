#!/usr/bin/env bash
# Link test for the board's GPIO library: builds a minimal libwiringPi (the six
# operations of src/gpio.h, nothing else exported), builds boatd and
# boatd-motors-off against it with BOATD_GPIO=auto and then =wiringpi, and shows
#  - that CMake picks the library when it finds it, and builds the board's package;
#  - that the programs need the six operations from it and nothing else, and
#    carry no stand-in of their own;
#  - that at run time every GPIO call lands in the library.
# usage: run.sh SOURCE_DIR WORK_DIR C_COMPILER [TOOLCHAIN_FILE [EMULATOR...]]
set -euo pipefail

source_dir=$1 work=$2 cc=$3
toolchain=${4:-}
shift $(($# < 4 ? $# : 4))
emulator=("$@")

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

rm -rf "$work"
mkdir -p "$work/lib" "$work/run"
lib=$work/lib/libwiringPi.so
"$cc" -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror -O2 -Wl,-soname,libwiringPi.so \
  -o "$lib" "$source_dir/tests/wiringpi_link/wiringpi_link.c"

operations="digitalWrite pinMode pwmSetClock pwmSetRange pwmWrite wiringPiSetup"
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | sort | xargs)
[ "$exported" = "$operations" ] || fail "the library exports '$exported', not the six operations"

configure() {
  local dir=$1
  shift
  local args=(-S "$source_dir" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOATD_TESTS=OFF
    -DCMAKE_LIBRARY_PATH="$work/lib" -DBOATD_CONFIG_FILE="$work/run/boatd.conf"
    -DBOATD_SERIAL_DEVICE="$work/run/gnss" -DCMAKE_INSTALL_PREFIX=/usr "$@")
  [ -z "$toolchain" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  cmake "${args[@]}"
}

# auto finds the library on the library path and takes it.
configure "$work/auto" -DBOATD_GPIO=auto >"$work/auto.log" 2>&1 || fail "configure with BOATD_GPIO=auto: $(tail -5 "$work/auto.log")"
grep -q "boatd GPIO backend: wiringpi" "$work/auto.log" || fail "BOATD_GPIO=auto did not take libwiringPi"

build=$work/build
configure "$build" -DBOATD_GPIO=wiringpi >"$work/configure.log" 2>&1 || {
  cat "$work/configure.log"
  exit 1
}
cmake --build "$build" -j "$(nproc)" >"$work/build.log" 2>&1 || {
  tail -30 "$work/build.log"
  exit 1
}

for program in boatd boatd-motors-off; do
  binary=$build/$program
  readelf -d "$binary" | grep -q 'NEEDED.*\[libwiringPi.so\]' || fail "$program does not load libwiringPi.so"
  # What the program takes from the library: its undefined symbols that the library defines.
  taken=$(nm -D --undefined-only "$binary" | awk '{print $NF}' | sed 's/@.*//' | sort -u |
    comm -12 - <(echo "$operations" | tr ' ' '\n') | xargs)
  case $program in
    boatd) expected=$operations ;;
    boatd-motors-off) expected="digitalWrite pinMode pwmWrite wiringPiSetup" ;;
  esac
  [ "$taken" = "$expected" ] || fail "$program takes '$taken' from libwiringPi, expected '$expected'"
  # No stand-in inside: the operations are not defined in the program itself.
  defined=$(nm --defined-only "$binary" | awk '{print $3}' | grep -E '^(gpio_sim_|wiringPiSetup$|pinMode$|pwmWrite$)' | xargs || true)
  [ -z "$defined" ] || fail "$program defines GPIO symbols of its own: $defined"
done

run() {
  local name=$1
  shift
  (cd "$work/run" && WIRINGPI_LINK_TRACE="$work/run/$name.trace" LD_LIBRARY_PATH="$work/lib" \
    timeout 60 "${emulator[@]}" "$@" >"$work/run/$name.out" 2>&1)
}

# At run time: with a broker that does not answer boatd keeps trying to
# connect and runs its whole start-up; on SIGTERM it ends in order, writing 0
# to both PWM pins on the way out.
closed_port() {
  local port
  for _ in $(seq 100); do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
  done
  return 1
}
port=$(closed_port) || fail "no closed port on 127.0.0.1"
printf '[broker]\nhost = 127.0.0.1\nport = %s\n' "$port" >"$work/run/boatd.conf"
chmod 600 "$work/run/boatd.conf"
(cd "$work/run" && WIRINGPI_LINK_TRACE="$work/run/boatd.trace" LD_LIBRARY_PATH="$work/lib" \
  exec "${emulator[@]}" "$build/boatd" >"$work/run/boatd.out" 2>&1) &
boatd_pid=$!
# The last step of the start-up that reaches the library; then the signal.
for _ in $(seq 600); do
  grep -qx "pwmSetRange 2 1000" "$work/run/boatd.trace" 2>/dev/null && break
  kill -0 "$boatd_pid" 2>/dev/null || break
  sleep 0.1
done
kill -TERM "$boatd_pid" 2>/dev/null
status=0
wait "$boatd_pid" || status=$?
[ "$status" -eq 0 ] || fail "boatd ended with status $status: $(cat "$work/run/boatd.out")"
expect_calls() {
  local name=$1
  shift
  for call in "$@"; do
    grep -qx "$call" "$work/run/$name.trace" 2>/dev/null || fail "$name: no '$call' reached libwiringPi"
  done
}
head -1 "$work/run/boatd.trace" 2>/dev/null | grep -qx wiringPiSetup || fail "boatd: wiringPiSetup is not the first call"
expect_calls boatd "pinMode 26 1" "digitalWrite 26 0" "pinMode 21 2" "pwmSetClock 21 328" "pwmSetRange 21 1000" \
  "pinMode 2 2" "pwmSetClock 2 328" "pwmSetRange 2 1000"
[ "$(tail -2 "$work/run/boatd.trace" | xargs)" = "pwmWrite 21 0 pwmWrite 2 0" ] ||
  fail "boatd's last calls are not both PWM pins at 0: $(tail -2 "$work/run/boatd.trace" | xargs)"

run motors-off "$build/boatd-motors-off" || fail "boatd-motors-off ended with status $?"
expect_calls motors-off wiringPiSetup "pwmWrite 21 0" "pwmWrite 2 0" "digitalWrite 26 0" "digitalWrite 24 0" \
  "digitalWrite 5 0" "digitalWrite 7 0"

# The board's package: named boatd, and a library that no Debian package owns
# is not among its dependencies.
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || fail "cpack: $(tail -5 "$work/cpack.log")"
deb=$(ls "$build"/boatd_*.deb 2>/dev/null | head -1)
if [ -n "$deb" ]; then
  depends=$(dpkg-deb -f "$deb" Depends)
  case $depends in *libmosquitto1*) ;; *) fail "the package does not depend on libmosquitto1: $depends" ;; esac
  case $depends in *iringpi* | *iringPi*) fail "the package depends on the hand-built libwiringPi: $depends" ;; esac
else
  fail "no boatd_*.deb was built"
fi

if [ "$failures" -ne 0 ]; then
  echo "wiringPi link test: $failures failure(s)"
  exit 1
fi
echo "wiringPi link test passed"
