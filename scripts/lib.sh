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
