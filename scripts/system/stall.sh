#!/bin/sh
# In the test VM: boatd started again while commands drive the left motor at
# level 50 every 50 ms. With "watch", the PWM chip's apply is made to block
# (the test module's debugfs knob KNOBS/stall) before boatd's first command
# is carried out, so the left worker's first write of the commanded duty
# never returns and the unit's watchdog is left to act; with "drive", the
# chip answers. Prints the journal line of the first command carried out
# (monotonic time stamp): the moment the worker's write comes. "end" stops
# the commands and lets the chip answer again.
#   stall.sh watch|drive REMOTE_PASSWORD PIN TOPIC KNOBS
#   stall.sh end KNOBS
set -eu
feeder=/run/boatd-test-feeder.pid

end_feeder() {
  [ ! -f "$feeder" ] || kill -- "-$(cat "$feeder")" 2>/dev/null || true
  rm -f "$feeder"
}
if [ "$1" = end ]; then
  end_feeder
  echo 0 >"$2/stall"
  exit 0
fi
mode=$1 password=$2 pin=$3 topic=$4 knobs=$5

end_feeder
systemctl stop boatd
cursor=$(journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p')
command='{"head":{"message_type":3},"body":{"pwm_ctrl_req":{"data":[{"mode":1,"val":50}]}}}'
# The feeder in a session of its own, bounded in time, detached from ssh.
setsid sh -c "echo \$\$ >$feeder; (while :; do echo '$command'; sleep 0.05; done) |
  timeout 120 mosquitto_pub -h 127.0.0.1 -u remote -P '$password' -t '$topic' -l" \
  </dev/null >/dev/null 2>&1 &
# Type=notify: the chip is set up (duty 0, enabled) once start returns, and
# boatd drops commands for its first seconds.
systemctl start boatd
if [ "$mode" = watch ]; then echo 1 >"$knobs/stall"; fi
# boatd prints each command it carries out.
timeout 120 journalctl -f -q -o short-monotonic -u boatd --after-cursor="$cursor" |
  awk -v p="gLeftPwmPin pin:$pin ,gLeftPwm:50" 'index($0, p) { print; exit }'
