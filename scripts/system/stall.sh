#!/bin/sh
# In the test VM: boatd started again with the left motor's PWM pin (PIN,
# board.h's, given by the test) stalling after CALLS writes (the stand-in's GPIO_SIM_STALL), while commands
# drive the left motor at level 50 every 50 ms. With "stop", the service is
# stopped the moment the stalled write is in the trace (the watchdog given
# 5 s); with "watch", the unit's watchdog is left to act. Prints the stalled trace line. "end" stops the
# commands and takes the stall away.
#   stall.sh CALLS stop|watch REMOTE_PASSWORD PIN TOPIC
#   stall.sh end
set -eu
trace=/run/boatd-sim/trace
dropin=/etc/systemd/system/boatd.service.d/stall.conf
feeder=/run/boatd-test-feeder.pid

end_feeder() {
  [ ! -f "$feeder" ] || kill -- "-$(cat "$feeder")" 2>/dev/null || true
  rm -f "$feeder"
}
if [ "$1" = end ]; then
  end_feeder
  rm -f "$dropin"
  systemctl daemon-reload
  exit 0
fi
calls=$1 mode=$2 password=$3 pin=$4 topic=$5

end_feeder
systemctl stop boatd
printf '[Service]\nEnvironment=GPIO_SIM_STALL=%s:%s\n' "$pin" "$calls" >"$dropin"
# For a stop during the stall, the watchdog's second is widened so that the
# stop surely comes first, also on a slow machine: once systemd stops the
# service it no longer watches it, whatever the interval.
if [ "$mode" = stop ]; then echo 'WatchdogSec=5s' >>"$dropin"; fi
systemctl daemon-reload
: >"$trace"
command='{"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":50}]}}}'
# The feeder in a session of its own, bounded in time, detached from ssh.
setsid sh -c "echo \$\$ >$feeder; (while :; do echo '$command'; sleep 0.05; done) |
  timeout 120 mosquitto_pub -h 127.0.0.1 -u remote -P '$password' -t '$topic' -l" \
  </dev/null >/dev/null 2>&1 &
systemctl start boatd
line=$(timeout 120 tail -n +1 -s 0.01 -f "$trace" |
  awk -v n=$((calls + 1)) -v pin="$pin" '$2 == "pwmWrite" && $3 == pin && ++c == n { print; exit }')
if [ "$mode" = stop ]; then systemctl stop --no-block boatd; fi
echo "$line"
