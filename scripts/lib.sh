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
