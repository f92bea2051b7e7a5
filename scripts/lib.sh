# Shell helpers shared by the scripts; sourced, not run.

# Bounded wait: polls the command every 0.1 s for at most $1 seconds.
wait_until() {
  local tries=$(($1 * 10))
  shift
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# The page's npm packages in web/node_modules, dev ones too, as its lock file
# names them: npm ci only when they are not in yet or the lock file changed
# since. npm ci removes and rewrites node_modules whole, so stages that run
# side by side must not each run it.
web_modules() {
  local web=${BASH_SOURCE[0]%/*}/../web
  if [ "$web/node_modules/.package-lock.json" -nt "$web/package-lock.json" ] &&
    [ -d "$web/node_modules/playwright-core" ]; then
    return 0
  fi
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
}

# A build's compiler runs below the tests' priority (BOATD_BUILD_NICE, default
# 10): on a machine with few cores, tests that run beside a build see it take
# only the time they leave.
build_niced() { nice -n "${BOATD_BUILD_NICE:-10}" cmake --build "$@"; }

# Node.js and npm, for the remote-control page's npm packages: Debian's, only
# where no npm is installed (one that comes with another Node.js would
# conflict with Debian's npm package).
need_npm() {
  command -v npm >/dev/null && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
}

# Bounded wait by the clock: runs the command until it succeeds or $1 seconds
# have passed (each try may itself take a while), 0.2 s between tries.
wait_seconds() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.2
  done
  "$@"
}

# What each boatd of a benchmark run said: its standard error and the last
# lines of its output, from the run's logs under $1/logs/.
show_boatd_logs() {
  local dir
  for dir in "$1"/logs/*/; do
    [ -e "$dir/stdout" ] || continue
    echo "--- $(basename "$dir"): stderr"
    cat "$dir/stderr" 2>/dev/null || true
    echo "--- $(basename "$dir"): stdout, last lines"
    tail -n 8 "$dir/stdout"
  done
}

# A stage's checks. check WHAT COMMAND... runs the command and counts it:
# "ok: WHAT" or "FAIL: WHAT", the command's output (its evidence) indented
# under it either way. check_fail WHAT counts a failure found without a
# command; cannot WHAT REASON a check that could not run, which fails too.
# checks_summary STAGE prints the counts and fails when any check failed.
checks_passed=0
checks_failed=0
check_ok() {
  checks_passed=$((checks_passed + 1))
  echo "ok: $1"
}
check_fail() {
  checks_failed=$((checks_failed + 1))
  echo "FAIL: $1"
}
cannot() { check_fail "$1: cannot run: $2"; }
check() {
  local what=$1 evidence status=0
  shift
  evidence=$("$@" 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then check_ok "$what"; else check_fail "$what"; fi
  [ -z "$evidence" ] || sed 's/^/    /' <<<"$evidence"
  return 0
}
checks_summary() {
  echo "$1: $checks_passed passed, $checks_failed failed"
  [ "$checks_failed" -eq 0 ]
}

# Something listens on port $1 of 127.0.0.1.
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A port of 127.0.0.1 that nothing listens on, and the $1 - 1 after it too
# (default 1: that port alone), below the kernel's range of ephemeral ports:
# every outgoing connection takes its own port from that range, and so do the
# tests' brokers (the kit asks the kernel for one), so a port picked there may
# be taken before its server binds it.
free_ports() {
  local count=${1:-1} port i low first=10000 span
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  span=$((low - count - first))
  ((span > 1000)) || { first=20000 span=20000; }
  while :; do
    port=$((first + (RANDOM * 32768 + RANDOM) % span))
    for ((i = 0; i < count; i++)); do
      port_in_use $((port + i)) && continue 2
    done
    echo "$port"
    return 0
  done
}

# boatd's version, as CMakeLists.txt's project() gives it (the packages' too).
boatd_version() {
  sed -n 's/^project(boatd VERSION \([0-9.]*\).*/\1/p' "${BASH_SOURCE[0]%/*}/../CMakeLists.txt"
}

# A fact of the board (a pin, the PWM scale, a topic) as src/board.h writes
# it: board_fact kLeftPwmPin prints 21, a text without its quotes. A name the
# header does not hold fails.
board_fact() {
  local value
  value=$(sed -n "s/^constexpr [^=]*\\b$1 = \\([^;]*\\);.*/\\1/p" "${BASH_SOURCE[0]%/*}/../src/board.h")
  value=${value#\"}
  value=${value%\"}
  if [ -n "$value" ]; then
    echo "$value"
  else
    echo "board_fact: no $1 in src/board.h" >&2
    return 1
  fi
}

# The Debian packages of one build: build_packages DIR CMAKE_ARGS... configures
# DIR with the arguments, builds it and runs cpack (boatd or boatd-gpio-sim, and
# boatd-remote). A build already there is only brought up to date, so the
# stages that take the packages build them once in a run. The logs go beside
# DIR, DIR.configure.log, .build.log and .cpack.log; a failing step shows its.
build_packages() {
  local build=$1
  shift
  mkdir -p "$build"
  rm -f "$build"/*.deb
  cmake "$@" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; return 1; }
  build_niced "$build" -j "${BOATD_JOBS:-$(nproc)}" >"$build.build.log" 2>&1 || { tail -n 30 "$build.build.log"; return 1; }
  (cd "$build" && cpack -G DEB) >"$build.cpack.log" 2>&1 || { cat "$build.cpack.log"; return 1; }
}
# The GPIO backend a build's configuration chose (sim or wiringpi), from
# build_packages's log of DIR.
package_backend() { sed -n 's/^-- boatd GPIO backend: //p' "$1.configure.log"; }

# The benchmarks' build (the bench preset), below the tests' priority.
build_bench() {
  local program missing=""
  # The build preset names its targets: a program of bench/ left out of them
  # is missing from a clean build.
  for program in $(sed -n 's/^add_executable(\([A-Za-z0-9_]*\) .*/\1/p' bench/CMakeLists.txt); do
    grep -q "\"$program\"" CMakePresets.json || missing+=" $program"
  done
  [ -z "$missing" ] || { echo "the bench preset's targets leave out:$missing (CMakePresets.json)"; return 1; }
  cmake --preset bench >/dev/null
  build_niced --preset bench -j "${BOATD_JOBS:-$(nproc)}" >/dev/null
}

# Where a benchmark run writes, $out: its --out, else out/NAME-quick for a
# quick run or out/NAME; and $publish, bench/results for a full run without
# --out (its tables go there too), else empty. Reads $out and $quick.
bench_places() {
  publish=""
  [ -z "$out" ] || return 0
  if [ -n "$quick" ]; then out=out/$1-quick; else out=out/$1; publish=bench/results; fi
}

# Every figure named has a value in the results table $1 (a key and its value
# a line, tab between): prints each one missing, and fails when any is.
figures_produced() {
  local table=$1 key value missing=0
  shift
  for key; do
    value=$(awk -F'\t' -v key="$key" '$1 == key { print $2 }' "$table")
    if [ -z "$value" ] || [ "$value" = n/a ]; then
      echo "figure not produced: $key"
      missing=1
    fi
  done
  return "$missing"
}
