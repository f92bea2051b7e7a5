#!/bin/busybox sh
# Process 1 of pwm-chip-check.sh's VM (busybox): loads the tests' PWM chip
# module and drives it through the PWM class's sysfs files, as boatd does,
# then reports the board's GPIO lines. Each check prints "CHECK NAME ok" or
# "CHECK NAME FAIL: WHY"; the host reads them off the console.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t debugfs debugfs /sys/kernel/debug
mount -t devtmpfs dev /dev
mkdir -p /tmp

chip=/sys/class/pwm/pwmchip0
knobs=/sys/kernel/debug/boatd_test_pwm
driver=/sys/bus/platform/drivers/boatd_test_pwm
p0=$chip/pwm0
p1=$chip/pwm1

pass() { echo "CHECK $1 ok"; }
fail() { echo "CHECK $1 FAIL: $2"; }
# check NAME COMMAND...: passes when the command does.
check() {
  name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name" "$*"; fi
}
# wr FILE VALUE: one write, as boatd makes it; prints what the kernel said.
wr() { (echo "$2" >"$1") 2>&1; }
# refused FILE VALUE TEXT: the write fails and its error reads TEXT.
refused() {
  said=$(wr "$1" "$2") && return 1
  echo "  $said"
  case $said in *"$3"*) return 0 ;; esac
  return 1
}
# logged LINE: the module logged the line (between "boatd_test_pwm: " and
# its " at NS").
logged() { dmesg | grep -q "boatd_test_pwm: $1 at [0-9]*\$"; }
# within TENTHS COMMAND...: the command passes within TENTHS tenths of a second.
within() {
  n=$1
  shift
  while [ "$n" -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    n=$((n - 1))
  done
  "$@"
}
is() { [ "$(cat "$1")" = "$2" ]; }
ended() { [ -e "$1" ]; }
alive() { kill -0 "$1" 2>/dev/null; }

echo "CHECK-BEGIN"
check load insmod /boatd_test_pwm.ko
check chip-0 is $chip/npwm 2
wr $chip/export 0 && wr $chip/export 1
check write sh -c "wr() { (echo \$2 >\$1) 2>&1; }
  wr $p0/period 20000000 && wr $p0/duty_cycle 5000000 && wr $p0/enable 1 &&
  wr $p1/period 1000000 && wr $p1/duty_cycle 250000 && wr $p1/enable 1"
check log-period logged "channel 0 period 20000000 duty 0 enabled 0 applied"
check log-duty logged "channel 0 period 20000000 duty 5000000 enabled 0 applied"
check log-enable logged "channel 0 period 20000000 duty 5000000 enabled 1 applied"
check log-channel-1 logged "channel 1 period 1000000 duty 250000 enabled 1 applied"
cat /sys/kernel/debug/pwm
check debugfs-0 grep -q "pwm-0 .*requested enabled period: 20000000 ns duty: 5000000 ns" /sys/kernel/debug/pwm
check debugfs-1 grep -q "pwm-1 .*requested enabled period: 1000000 ns duty: 250000 ns" /sys/kernel/debug/pwm
# A channel exported again reads its state back from the chip.
wr $chip/unexport 1 && wr $chip/export 1
check re-export sh -c "[ \$(cat $p1/period) = 1000000 ] && [ \$(cat $p1/duty_cycle) = 250000 ] && [ \$(cat $p1/enable) = 1 ]"
# A line's stamp is the monotonic clock (here, with no suspend, the uptime's).
before=$(cut -d ' ' -f 1 /proc/uptime)
wr $p1/duty_cycle 260000
after=$(cut -d ' ' -f 1 /proc/uptime)
stamp=$(dmesg | sed -n 's/.*channel 1 period 1000000 duty 260000 enabled 1 applied at \([0-9]*\)$/\1/p')
echo "  uptime $before .. $after, stamp $stamp"
check stamp-monotonic awk -v b="$before" -v a="$after" -v s="$stamp" 'BEGIN { exit !(s != "" && s / 1e9 >= b && s / 1e9 <= a + 0.01) }'
wr $p1/duty_cycle 250000
# The core hands the chip only a change: a write of the same value is not logged.
lines=$(dmesg | grep -c 'boatd_test_pwm: channel ')
check same-value wr $p1/duty_cycle 250000
check same-value-unlogged [ "$(dmesg | grep -c 'boatd_test_pwm: channel ')" = "$lines" ]

# The core refuses a duty above the period before the chip sees it.
check duty-above-period refused $p0/duty_cycle 20000001 "Invalid argument"
check duty-above-period-unlogged sh -c "! dmesg | grep -q 'duty 20000001'"

echo 1 >$knobs/refuse
check refuse-knob is $knobs/refuse 1
check refuse refused $p0/duty_cycle 6000000 "Input/output error"
check log-refused logged "channel 0 period 20000000 duty 6000000 enabled 1 refused"
echo 0 >$knobs/refuse
check refuse-kept-state is $p0/duty_cycle 5000000
check refuse-cleared wr $p0/duty_cycle 5500000

# A stalled write hangs in write() until the knob is cleared, then goes on.
echo 1 >$knobs/stall
(
  wr $p0/duty_cycle 7000000
  echo $? >/tmp/stall.rc
) &
check stall-logged within 50 logged "channel 0 period 20000000 duty 7000000 enabled 1 stalled"
sleep 1
check stall-hangs sh -c "! [ -e /tmp/stall.rc ]"
echo 0 >$knobs/stall
check stall-released within 50 ended /tmp/stall.rc
check stall-write-ok is /tmp/stall.rc 0
check stall-applied logged "channel 0 period 20000000 duty 7000000 enabled 1 applied"
check stall-state is $p0/duty_cycle 7000000

# A signal leaves a stalled write hanging; a fatal one ends it.
echo 1 >$knobs/stall
sh -c "trap 'echo signalled' USR1; echo 8000000 >$p0/duty_cycle; echo \$? >/tmp/signal.rc" &
writer=$!
check signal-stalled within 50 logged "channel 0 period 20000000 duty 8000000 enabled 1 stalled"
kill -USR1 $writer
sleep 1
check signal-hangs sh -c "! [ -e /tmp/signal.rc ] && ! dmesg | grep -q 'duty 8000000 enabled 1 killed'"
kill -KILL $writer
check kill-ends within 50 logged "channel 0 period 20000000 duty 8000000 enabled 1 killed"
wait $writer
check kill-no-write sh -c "! [ -e /tmp/signal.rc ] && [ \$(cat $p0/duty_cycle) = 7000000 ]"

# An exported channel holds the module; unbinding the chip ends a stalled write.
check rmmod-busy sh -c "! rmmod boatd_test_pwm 2>/dev/null && grep -q '^boatd_test_pwm ' /proc/modules"
(
  wr $p0/duty_cycle 9000000 >/tmp/unbind.err
  echo $? >/tmp/unbind.rc
) &
check unbind-stalled within 50 logged "channel 0 period 20000000 duty 9000000 enabled 1 stalled"
echo boatd_test_pwm >$driver/unbind
check unbind-ends within 50 ended /tmp/unbind.rc
cat /tmp/unbind.err
check unbind-enodev grep -q "No such device" /tmp/unbind.err
check unbind-logged logged "channel 0 period 20000000 duty 9000000 enabled 1 removed"
check unbind-chip-gone sh -c "! [ -e $chip ]"
echo 0 >$knobs/stall
check rmmod rmmod boatd_test_pwm
check rmmod-knobs-gone sh -c "! [ -e $knobs ]"

check channels-0-refused sh -c "! insmod /boatd_test_pwm.ko channels=0 2>/dev/null"
check channels-3 sh -c "insmod /boatd_test_pwm.ko channels=3 && [ \$(cat $chip/npwm) = 3 ]"
check channels-3-rmmod rmmod boatd_test_pwm

# Unloading the module, forced while a stalled write holds its channel, ends
# that write too.
insmod /boatd_test_pwm.ko
wr $chip/export 0 && wr $p0/period 1000 && echo 1 >$knobs/stall
(
  wr $p0/duty_cycle 500 >/tmp/unload.err
  echo $? >/tmp/unload.rc
) &
check unload-stalled within 50 logged "channel 0 period 1000 duty 0 enabled 0 applied"
check unload-stalled-write within 50 logged "channel 0 period 1000 duty 500 enabled 0 stalled"
check unload-forced rmmod -f boatd_test_pwm
check unload-ends within 50 ended /tmp/unload.rc
check unload-enodev grep -q "No such device" /tmp/unload.err
check unload-gone sh -c "! grep -q '^boatd_test_pwm ' /proc/modules && ! [ -e $chip ]"

dmesg | grep 'boatd_test_pwm: channel ' | sed 's/^/LOG /'
check no-oops sh -c "! dmesg | grep -E 'Oops|BUG:|WARNING:|Call trace'"

# The board's GPIO lines, for the system stage's choice of pins.
echo "GPIO chips:"
ls /sys/bus/gpio/devices
for c in /sys/class/gpio/gpiochip*; do echo "  ${c##*/}: label $(cat "$c/label") base $(cat "$c/base") lines $(cat "$c/ngpio")"; done
for node in /proc/device-tree/gpio-keys/*/; do
  echo "gpio-keys ${node}: label $(cat "$node/label" 2>/dev/null) gpios $(od -An -tx1 "$node/gpios" | tr -s ' \n' ' ')"
done
insmod /gpio_keys.ko
cat /sys/kernel/debug/gpio
echo "CHECK-END"
poweroff -f
