# The checks of scripts/test-system.sh, sourced by it once the VM has booted:
# guest, to_guest, check, cannot, bound, start_vm and finish come from there.

# The board's facts, as src/board.h writes them.
topic=$(board_fact kDefaultTopic)
status_topic=$topic$(board_fact kStatusSubtopic)
address_topic=$topic$(board_fact kAddressSubtopic)
left_pwm=$(board_fact kLeftPwmPin)
right_pwm=$(board_fact kRightPwmPin)
pwm_range=$(board_fact kPwmRange)
# The page's full stick and the stall's commands drive at level 50, the
# command after the broker's restart at 20.
pwm_50=$((50 * $(board_fact kLevelScale)))
pwm_20=$((20 * $(board_fact kLevelScale)))
motors_off="boatd-motors-off: PWM pins $left_pwm and $right_pwm at 0"
# The board: boatd's pins on the virt board's PL061 (gpiochip0, 8 lines; the
# power key holds one of them, found at boot) and on the test's PWM chip.
left1=$(board_fact kLeftPin1) left2=$(board_fact kLeftPin2)
right1=$(board_fact kRightPin1) right2=$(board_fact kRightPin2)
startup_pin=$(board_fact kStartupLowPin)
gpio_chip=gpiochip0
# 1 kHz: a duty of the period's same fraction as the value's of the range.
pwm_period=1000000
duty_of() { echo $((pwm_period * $1 / pwm_range)); }
duty_50=$(duty_of "$pwm_50")
duty_20=$(duty_of "$pwm_20")
boat_password=$(openssl rand -hex 12)
remote_password=$(openssl rand -hex 12)
service_text="boatd.service - boatd,"  # the unit's description follows

# The journal from a cursor on, with monotonic time stamps (the kernel's
# lines are on the same clock), without the per-message and per-fix lines.
cursor() { guest "journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p'"; }
journal() {  # CURSOR [journalctl options...]
  local from=$1
  shift
  guest "journalctl -q --no-pager -o short-monotonic --after-cursor='$from' $* |
    grep -v -e 'message_type: ' -e 'mode:[0-9]' -e 'gLeftPwmPin' -e 'gRightPwmPin' -e '^[^:]*: Time (UTC)' \
      -e 'Latitude: ' -e 'Longitude: '"
}
# The stage runs with pipefail: a reader that quits at its first match
# (grep -q, grep -m, head) can end the writer before it has written all,
# and the pipeline then fails however the match went. Every pipeline here
# reads all it is given.
# Seconds (monotonic) of the first journal line from CURSOR that matches.
at() {  # CURSOR PATTERN
  journal "$1" -u boatd -u mosquitto | grep -e "$2" | sed -n '1s/^\[ *\([0-9.]*\)\].*/\1/p'
}
seen() { journal "$1" -u boatd -u mosquitto | grep -e "$2" >/dev/null; }
has() {  # TEXT PATTERN: the text is the evidence either way
  grep -e "$2" <<<"$1" || { echo "no line matching '$2' in:"; cat <<<"$1"; return 1; }
}
package_field() { guest "dpkg-query -W -f='\${$1}' $package"; }
main_pid() { guest systemctl show -p MainPID --value boatd; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }
# The states the PWM chip took after CURSOR's entry, as the module logs them
# ("channel C period P duty D enabled E applied at NS", NS CLOCK_MONOTONIC,
# the clock of the journal's monotonic stamps): one line "SECONDS CHANNEL
# PERIOD DUTY ENABLED" each, for the channel given or all. Told by NS from
# the cursor's own monotonic stamp (its m=, in µs): journalctl -k finds no
# entry at all after a cursor on a line of another transport.
pwm_log() {  # CURSOR [CHANNEL]
  local from_us
  from_us=$(sed -n 's/.*;m=\([0-9a-f]*\);.*/\1/p' <<<"$1")
  guest "journalctl -k -q --no-pager -o cat" |
    sed -n 's/^'"$module_name"': channel \([0-9]*\) period \([0-9]*\) duty \([0-9]*\) enabled \([0-9]*\) applied at \([0-9]*\)$/\5 \1 \2 \3 \4/p' |
    awk -v from=$((16#${from_us:-0} * 1000)) -v c="${2:-}" '$1 > from && (c == "" || $2 == c) {
      printf "%.6f %s %s %s %s\n", $1 / 1e9, $2, $3, $4, $5 }'
}
# A channel's duty now, from /sys/kernel/debug/pwm: its "duty: N ns".
chip_duty() {  # CHANNEL
  guest "cat /sys/kernel/debug/pwm" | awk -v c="pwm-$1 " 'index($0, c) { sub(/.*duty: /, ""); print $1 + 0 }'
}
# A line of gpiochip0 in /sys/kernel/debug/gpio, which lists the lines
# held: " gpio-N (NAME|CONSUMER) out hi", N the chip's base + the line.
gpio_debug() {  # LINE
  guest "cat /sys/kernel/debug/gpio" | awk -v l="$1" -v chip="$gpio_chip:" '
    $1 == chip { split($3, r, "-"); want = " gpio-" (r[1] + l) " "; next }
    /^[^ ]/ { want = "" }
    want != "" && index($0, want) == 1 && !done { print; done = 1 }'
}
# Its direction and level: "out hi", "out lo", "in lo", ... (empty: not held).
line_state() { gpio_debug "$1" | sed -n 's/^[^)]*) *\([a-z]*\) *\([a-z]*\).*/\1 \2/p'; }

# The remote's view, through the MQTT forward: everything on the boat's
# topics, each with the time it came (reconnects by itself after a broker
# restart; started again after the VM's reboot).
sub_log=$run/remote-view.log
start_subscriber() {
  stop_pid "$sub_pid" 5
  setpriv --pdeathsig TERM -- mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -u remote -P "$remote_password" \
    -i system-test-remote -t "$topic/#" -F '%U %t %p' >>"$sub_log" 2>&1 &
  sub_pid=$!
}
lines_of() { wc -l <"$sub_log"; }
# The remote saw TOPIC PAYLOAD after line FROM of its log.
remote_saw() { tail -n +"$(($1 + 1))" "$sub_log" | grep " $2 $3\$" >/dev/null; }

# ---- the VM as booted, and its receiver's port

section "the VM"
# is-system-running --wait returns once start-up is over: "running", or
# "degraded" when a unit failed.
system_up() {
  local state failed_units
  state=$(guest systemctl is-system-running --wait) || true
  failed_units=$(guest systemctl --failed --no-legend --plain)
  echo "systemd: $state"
  [ -z "$failed_units" ] || echo "failed: $failed_units"
  [ "$state" = running ] && [ -z "$failed_units" ]
}
check "the VM is up: systemd running, no unit failed" system_up
check "the receiver's port is a USB serial adapter, the kernel's ftdi_sio: ttyUSB0" \
  eval "guest dmesg | grep -E 'FTDI USB Serial Device converter now attached to ttyUSB0'"

# The PWM chip: the test's module, installed as a board's out-of-tree driver
# is (extra/, depmod) and loaded at every boot (modules-load.d).
to_guest "$module_ko" "/root/$module_name.ko"
guest "install -D -m 644 /root/$module_name.ko /lib/modules/$kernel_version/extra/$module_name.ko && depmod -a &&
  echo $module_name >/etc/modules-load.d/$module_name.conf && modprobe $module_name && sync"
pwm_chip=$(guest "grep -l . /sys/class/pwm/pwmchip*/npwm 2>/dev/null" | sed -n '1s#.*/pwmchip\([0-9]*\)/npwm#\1#p')
pwm_chip_up() {
  local out
  out=$(guest "lsmod | grep -w $module_name; ls /sys/class/pwm; cat /sys/class/pwm/pwmchip${pwm_chip:-X}/npwm")
  echo "$out"
  (($(tail -n 1 <<<"$out") >= 2))
}
check "the PWM chip: $module_name loaded, pwmchip${pwm_chip:-?} with 2 channels or more" pwm_chip_up
# The map: boatd's five lines on gpiochip0's lines not held by the power key.
mapfile -t free_lines < <(for line in 0 1 2 3 4 5 6 7; do [ -n "$(line_state "$line")" ] || echo "$line"; done)
check "the board's GPIO controller: gpiochip0 is the PL061, its power key held, ${#free_lines[@]} lines free" eval "
  guest 'gpiodetect' | grep -E '^gpiochip0 \[9030000.pl061\] \(8 lines\)' && guest cat /sys/kernel/debug/gpio &&
  ((${#free_lines[@]} >= 5 && ${#free_lines[@]} < 8))"
line_of=([$left1]=${free_lines[0]:-0} [$left2]=${free_lines[1]:-1} [$right1]=${free_lines[2]:-2}
  [$right2]=${free_lines[3]:-4} [$startup_pin]=${free_lines[4]:-5})

# ---- install and set up, as docs/on-the-boat.md tells an owner

section "install and set up as docs/on-the-boat.md says"
to_guest "$controller_deb" "/root/$(basename "$controller_deb")"
to_guest "$remote_deb" "/root/$(basename "$remote_deb")"
to_guest "$upgrade_deb" "/root/$(basename "$upgrade_deb")"
to_guest scripts/system/stall.sh /root/stall.sh
guest chmod 755 /root/stall.sh
install_out=$(guest "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$controller_deb") \
  ./$(basename "$remote_deb") 2>&1 | grep -E '^(Setting up|E:|W:)'; exit \${PIPESTATUS[0]}") && status=0 || status=$?
check "apt install ./${package}_${version}_arm64.deb ./boatd-remote (nothing fetched: the VM has no network)" \
  eval "echo \"\$install_out\"; [ $status -eq 0 ] && grep -q 'Setting up $package (' <<<\"\$install_out\""
check "installing neither enables nor starts boatd" \
  eval "[ \"\$(guest 'systemctl is-enabled boatd; systemctl is-active boatd' | xargs)\" = 'disabled inactive' ]"
settings_as_shipped() {
  package_field Conffiles | grep -F ' /etc/boatd/boatd.conf ' &&
    guest "stat -c '%a %U:%G %n' /etc/boatd/boatd.conf" | grep -x '600 root:root /etc/boatd/boatd.conf'
}
check "the settings file is a conffile, root's alone, 0600" settings_as_shipped
check "boatd-remote made an empty password file, mode 0640, group mosquitto" \
  eval "guest \"stat -c '%a %G %s %n' /etc/mosquitto/boatd-remote.passwd\" | grep -x '640 mosquitto 0 .*'"

c=$(cursor)
guest "mosquitto_passwd -b /etc/mosquitto/boatd-remote.passwd boat $boat_password &&
  mosquitto_passwd -b /etc/mosquitto/boatd-remote.passwd remote $remote_password && systemctl restart mosquitto"
check "mosquitto_passwd keeps the password file's mode and group" \
  eval "guest \"stat -c '%a %G %n' /etc/mosquitto/boatd-remote.passwd\" | grep -x '640 mosquitto .*'"
listening() { guest "ss -Hltn | grep -q ':1883 ' && ss -Hltn | grep -q ':9001 '"; }
wait_seconds "$(bound 20)" listening || true
check "Debian's mosquitto.service with the boatd-remote drop-in: both listeners" \
  eval "listening && guest 'journalctl -q --no-pager -o short-monotonic -u mosquitto | grep \"Started mosquitto.service\" | tail -n 1;
    grep -E \"Opening (ipv4|websockets) listen socket on port (1883|9001)\" /var/log/mosquitto/mosquitto.log | tail -n 2'"
check "the broker refuses an anonymous client" \
  eval "! mosquitto_pub -h 127.0.0.1 -p $mqtt_port -t $topic -m x 2>&1"

# The owner's edit of the settings file (sudoedit keeps its mode): the broker
# on the boat itself, boatd's user and password, the receiver on its USB
# adapter, and [gpio], the board's pins (docs/on-the-boat.md, "A board from
# scratch").
gpio_edit=""
for pin in "$left1" "$left2" "$right1" "$right2" "$startup_pin"; do
  gpio_edit+=" -e 's/^;pin${pin}_chip = .*/pin${pin}_chip = $gpio_chip/' -e 's/^;pin${pin}_line = .*/pin${pin}_line = ${line_of[$pin]}/'"
done
gpio_edit+=" -e 's/^;pin${left_pwm}_pwmchip = .*/pin${left_pwm}_pwmchip = ${pwm_chip:-0}/' -e 's/^;pin${left_pwm}_channel = .*/pin${left_pwm}_channel = 0/'"
gpio_edit+=" -e 's/^;pin${right_pwm}_pwmchip = .*/pin${right_pwm}_pwmchip = ${pwm_chip:-0}/' -e 's/^;pin${right_pwm}_channel = .*/pin${right_pwm}_channel = 1/'"
gpio_edit+=" -e 's/^;pwm_period_ns = .*/pwm_period_ns = $pwm_period/'"
guest "sed -i -e 's/^host = .*/host = 127.0.0.1/' -e 's/^password = .*/password = $boat_password/' \
  -e 's#^;device = .*#device = /dev/ttyUSB0#' $gpio_edit /etc/boatd/boatd.conf"
edited_settings() {
  local set
  guest "stat -c '%a %U' /etc/boatd/boatd.conf" | grep -x '600 root' || return 1
  set=$(guest "sed -n '/^\[gpio\]/,\$p' /etc/boatd/boatd.conf" | grep -v '^;')
  echo "$set"
  # The section's line and its 15 keys.
  [ "$(grep -c ' = ' <<<"$set")" = 15 ]
}
check "the edited settings file is still root's alone, 0600, its [gpio] the board's" edited_settings
settings_sum=$(guest sha256sum /etc/boatd/boatd.conf)
passwd_sum=$(guest sha256sum /etc/mosquitto/boatd-remote.passwd)

start_subscriber
# Subscribed once a probe of its own comes back.
subscribed() {
  mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -u remote -P "$remote_password" -t "$topic" -m system-test-probe
  grep -q " $topic system-test-probe\$" "$sub_log"
}
wait_seconds "$(bound 10)" subscribed || cannot "the remote's view" "the subscriber through the forward got no probe"

section "systemctl enable --now boatd"
c=$(cursor)
mark=$(lines_of)
check "systemctl enable --now boatd" guest systemctl enable --now boatd
ready() { seen "$c" "Started $service_text"; }
wait_seconds "$(bound 30)" ready || true
# The GNSS reader and the broker link print from threads of their own, which
# may first run after READY=1 (seen once: the journal at "Started" without the
# reader's line): the journal is taken once their lines are in, or the bound is up.
threads_said() { seen "$c" "serial receive runing" && seen "$c" "Connected to broker"; }
wait_seconds "$(bound 10)" threads_said || true
boot_journal=$(journal "$c" -u boatd)
# Type=notify: systemd says Started only once boatd has sent READY=1.
check "READY=1: systemd reports boatd started" has "$boot_journal" "Started $service_text"
console_lines() {
  local line
  for line in 'Serial communication started...' 'ip:10.0.2.15' 'INIT OK!!' 'Thread speed is runing' \
    'serial receive runing' 'Connected to broker'; do
    grep -F -m 1 -e "$line" <<<"$boot_journal" || { echo "no '$line' in the journal"; return 1; }
  done
  grep -o -e 'Serial communication started' -e 'ip:10.0.2.15' -e 'INIT OK' <<<"$boot_journal" | xargs |
    grep -qx 'Serial communication started ip:10.0.2.15 INIT OK' || { echo "start-up's lines out of order"; return 1; }
}
check "the console lines in the journal, start-up's in order" console_lines
status_online() { remote_saw "$mark" "$status_topic" online; }
wait_seconds "$(bound 20)" status_online || true
check "the remote sees $status_topic online and $address_topic 10.0.2.15" eval "
  status_online && remote_saw $mark $address_topic 10.0.2.15 && tail -n +$((mark + 1)) '$sub_log' | grep -E ' ($status_topic|$address_topic) ' | sed -n 1,2p"

# ---- the receiver on the VM's USB serial adapter

section "positions from the receiver on ttyUSB0"
position_seen() { (($(tail -n +"$((mark + 1))" "$sub_log" | grep -c -E " $topic [0-9]{4}\.[0-9]+\$") >= 2)); }
wait_seconds "$(bound 20)" position_seen || true
check "positions published: latitude and longitude texts from boatsim's fixes" eval "
  position_seen && tail -n +$((mark + 1)) '$sub_log' | grep -E ' $topic [0-9]{4}\.[0-9]+\$' | sed -n 1,2p &&
  guest 'journalctl -u boatd -q --no-pager -o short-monotonic | grep -m 2 -E \"(Latitude|Longitude): \"'"

# ---- the page, served by the VM's mosquitto, in Chromium on this machine

section "the page through the forward, logged in as remote"
# boatd takes commands once its quiet period is over, a second more at most.
wait_seconds "$(bound 10)" eval "seen '$c' 'Started $service_text'" >/dev/null || true
sleep_until_commands=$(guest "systemctl show -p ExecMainStartTimestampMonotonic --value boatd")
now_mono=$(guest "awk '{ printf \"%d\", \$1 * 1000000 }' /proc/uptime")
wait_left=$(((sleep_until_commands + ($(board_fact kQuietPeriodSeconds) + 2) * 1000000 - now_mono) / 1000000))
((wait_left <= 0)) || sleep "$wait_left"
page_cursor=$(cursor)
page_out=$(cd "$root" && timeout "$(bound 120)" node scripts/system/page.mjs "http://127.0.0.1:$ws_port/" remote \
  "$remote_password" 1500 "$((30000 * slow))" "$run/page.png" 2>&1) && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  cannot "the page drives the boat" "the page did not run: $page_out"
else
  # The chip is applied a new state only when the duty changes: the hold's
  # duty once, then 0.
  wait_seconds "$(bound 10)" eval "[ \"\$(chip_duty 0)\" = 0 ]" || true
  page_pwm=$(pwm_log "$page_cursor" 0)
  driven=$(awk -v d="$duty_50" '$4 == d && $5 == 1' <<<"$page_pwm" | wc -l)
  # A held button repeats its command: each one carried out has its line.
  commands=$(guest "journalctl -q --no-pager -o cat -u boatd --after-cursor='$page_cursor'" |
    grep -c -F "gLeftPwmPin pin:$left_pwm ,gLeftPwm:50" || true)
  # The button drives at the full-stick level, 50 by default.
  check "a held Left forward drives PWM pin $left_pwm (channel 0) at $duty_50 of $pwm_period ns inside the VM, letting go stops it" eval "
    echo 'page: $page_out'; echo '$commands commands carried out; the chip applied:'; cat <<<\"\$page_pwm\";
    echo 'now: duty' \$(chip_duty 0);
    [ $commands -gt 1 ] && [ $driven -gt 0 ] && [ \"\$(tail -n 1 <<<\"\$page_pwm\" | cut -d ' ' -f 4)\" = 0 ] &&
    [ \"\$(chip_duty 0)\" = 0 ] &&
    grep -q '\"fullStick\":\"full stick: PWM $pwm_50 of $pwm_range\"' <<<'$page_out' &&
    grep -q '\"held\":\"driving left forward 50, 20 commands a second\"' <<<'$page_out' &&
    grep -q '\"let_go\":\"not driving\"' <<<'$page_out' &&
    grep -q '\"outside\":\[\]' <<<'$page_out' && grep -q '\"errors\":\[\]' <<<'$page_out'"
  check "the page shows the link and the boat online" eval "grep -o '\"connection\":\"[^\"]*\",\"boat\":\"[^\"]*\"' <<<'$page_out' | grep 'boat online'"
fi

# ---- the pilot's state file: the one place boatd writes, under the sandbox as shipped

section "the pilot's state directory"
state_home="53.565100,10.008100"
c=$(cursor)
guest "mosquitto_pub -h 127.0.0.1 -u remote -P $remote_password -t $topic \
  -m '{\"head\":{\"message_type\":5},\"body\":{\"pilot_req\":{\"action\":\"set_home\",\"latitude\":53.5651,\"longitude\":10.0081,\"id\":\"system-home\",\"sent\":$(date +%s%3N)}}}'"
# Written within a step of the request, or 5 s after the write of the first fix.
state_written() { guest "grep -F '\"home\":[53.5651,10.0081]' /var/lib/boatd/pilot.state" >/dev/null; }
wait_seconds "$(bound 15)" state_written || true
check "set_home: boatd writes its state file in /var/lib/boatd (StateDirectory=), boatd's alone" eval "
  seen '$c' 'boatd: pilot home set to $state_home' && state_written &&
  guest 'stat -c \"%a %U:%G %n\" /var/lib/boatd /var/lib/boatd/pilot.state' | xargs |
    grep -x '700 root:root /var/lib/boatd 600 root:root /var/lib/boatd/pilot.state' &&
  ! journal '$c' -u boatd | grep 'cannot write pilot state file'"

# ---- the service as systemd sees it

section "systemd-analyze"
# Today's exposure: a higher one is a sandboxing setting lost.
exposure_bound=2.4
security=$(guest systemd-analyze security boatd | tail -n 1)
exposure=$(sed -n 's/.*Overall exposure level for boatd\.service: \([0-9.]*\).*/\1/p' <<<"$security")
check "systemd-analyze security boatd: exposure ${exposure:-unknown}, at most $exposure_bound" eval "
  echo '$security'; [ -n '$exposure' ] && awk -v e='$exposure' -v b=$exposure_bound 'BEGIN { exit !(e <= b) }'"
check "systemd-analyze verify boatd.service: no message" eval "out=\$(guest systemd-analyze verify /lib/systemd/system/boatd.service 2>&1); echo \"\$out\"; [ -z \"\$out\" ]"

# ---- faults

section "driving, then kill -9"
# The test module's debugfs knobs.
knobs=/sys/kernel/debug/$module_name
c=$(cursor)
drive_line=$(guest /root/stall.sh drive "$remote_password" "$left_pwm" "$topic" "$knobs" 2>&1) || echo "stall.sh: $drive_line"
driving() { [ "$(chip_duty 0)" = "$duty_50" ]; }
wait_seconds "$(bound 10)" driving || true
# Left forward: pin 26 low, pin 24 high (src/pin.cpp); the right motor's
# and pin 0 low.
directions=$(for pin in "$left1" "$left2" "$right1" "$right2" "$startup_pin"; do
  echo "pin $pin: $(gpio_debug "${line_of[$pin]}")"; done)
pins_held() {
  echo "$drive_line"
  echo "$directions"
  driving && echo "channel 0: duty $duty_50 ns" &&
    [ "$(grep -c '|boatd' <<<"$directions")" = 5 ] &&
    [ "$(sed -n 's/^pin \([0-9]*\):.*) *\(out [a-z]*\).*/\1 \2/p' <<<"$directions" | xargs)" = \
      "$left1 out lo $left2 out hi $right1 out lo $right2 out lo $startup_pin out lo" ]
}
check "driven left forward: PWM channel 0 at $duty_50 ns; /sys/kernel/debug/gpio: boatd holds its 5 lines, pin $left2 out hi, the others out lo" pins_held
pid=$(main_pid)
c=$(cursor)
mark=$(lines_of)
guest kill -9 "$pid"
guest /root/stall.sh end "$knobs"
back() { seen "$c" "Started $service_text"; }
wait_seconds "$(bound 30)" back || true
wait_seconds "$(bound 10)" eval "remote_saw $mark $status_topic offline && remote_saw $mark $status_topic online" || true
kill_journal=$(journal "$c" -u boatd)
check "the remote sees offline (boatd's will), then online again" eval "
  tail -n +$((mark + 1)) '$sub_log' | grep -E ' $status_topic ' | awk '{ print \$3 }' | xargs | grep -x 'offline online'"
# The PWM class keeps a channel's duty when its process is gone: the stop
# step's 0 is the one after the kill.
check "the stop step runs after SIGKILL: the left motor from $duty_50 ns to 0" eval "has \"\$kill_journal\" 'status=9/KILL' &&
  has \"\$kill_journal\" '$motors_off' && pwm_log '$c' 0 | tail -n 2 && [ \"\$(pwm_log '$c' 0 | sed -n 1p | cut -d ' ' -f 4)\" = 0 ] &&
  within \"\$(pwm_log '$c' 0 | sed -n 1p | cut -d ' ' -f 1)\" '$(at "$c" 'status=9/KILL' || echo 0)' 1e9 && [ \"\$(chip_duty 0)\" = 0 ]"
check "home back from the state file after the kill" \
  has "$kill_journal" "boatd: pilot state from /var/lib/boatd/pilot.state: home $state_home, "
killed_at=$(at "$c" 'status=9/KILL')
restarted_at=$(at "$c" "Starting $service_text")
gap=$(secs "${killed_at:-0}" "${restarted_at:-0}")
check "restarted 3 s after it ended: $gap s from the kill to the new start" eval "
  [ -n '$killed_at' ] && [ -n '$restarted_at' ] && within $gap 3.0 $((3 + 2 * slow)) && has \"\$kill_journal\" 'Scheduled restart job'"

section "a stalled worker: the watchdog"
# The chip's apply blocks from boatd's start on: the left worker's first
# write of the commanded duty never returns, as a driver that hangs its
# thread. The test lets the chip answer again once the watchdog has fired,
# for the stop step (a hung chip would hold its writes too).
c=$(cursor)
stall_line=$(guest /root/stall.sh watch "$remote_password" "$left_pwm" "$topic" "$knobs" 2>&1) || echo "stall.sh: $stall_line"
# The journal from the watchdog's timeout on (stall.sh's own stop and start
# come before it).
after_watchdog() { journal "$c" -u boatd | sed -n '/Watchdog timeout/,$p'; }
watchdog_fired() { after_watchdog | grep 'Watchdog timeout' >/dev/null; }
wait_seconds "$(bound 30)" watchdog_fired || true
guest /root/stall.sh end "$knobs"
restarted_after_watchdog() { after_watchdog | grep "Started $service_text" >/dev/null; }
wait_seconds "$(bound 60)" restarted_after_watchdog || true
stall_journal=$(journal "$c" -u boatd)
watchdog_journal=$(after_watchdog)
stalled=$(sed -n '1s/^\[ *\([0-9.]*\)\].*/\1/p' <<<"$stall_line")
watchdog=$(at "$c" 'Watchdog timeout')
kill_after=$(secs "${stalled:-0}" "${watchdog:-0}")
check "the stall: the chip's apply blocks, the left worker's write of $duty_50 ns never returns: $stall_line" eval "
  [ -n '$stalled' ] && [ -n '$watchdog' ] && pwm_log '$c' 0 | tail -n 3;
  ! pwm_log '$c' 0 | awk -v d=$duty_50 -v w='$watchdog' '\$4 == d && \$1 < w' | grep . >/dev/null"
check "the watchdog kills boatd $kill_after s after the stall (bound $((1 + slow)) s)" eval "
  [ -n '$watchdog' ] && [ -n '$stalled' ] && within $kill_after 0 $((1 + slow)) && has \"\$stall_journal\" 'Watchdog timeout' &&
  has \"\$stall_journal\" 'with signal SIGKILL'"
check "the stop step runs after the watchdog's kill, and boatd starts again" eval "
  has \"\$watchdog_journal\" '$motors_off' &&
  has \"\$watchdog_journal\" 'Started $service_text' && [ \"\$(chip_duty 0) \$(chip_duty 1)\" = '0 0' ]"

section "a write the chip refuses"
wait_seconds "$(bound 30)" eval "guest systemctl is-active boatd >/dev/null" || true
wait_seconds "$(bound 20)" eval "seen '$c' 'Started $service_text'" >/dev/null || true
c=$(cursor)
guest "echo 1 >$knobs/refuse"
refused_line="boatd: PWM pin $left_pwm (pwmchip${pwm_chip:-0} channel 0): cannot write duty_cycle: Input/output error"
# A command each try: the first ones after a start are dropped (boatd's
# quiet period).
refused() {
  guest "mosquitto_pub -h 127.0.0.1 -u remote -P $remote_password -t $topic \
    -m '{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl_req\":{\"data\":[{\"mode\":1,\"val\":50}]}}}'"
  seen "$c" "$refused_line"
}
wait_seconds "$(bound 20)" refused || true
guest "echo 0 >$knobs/refuse"
wait_seconds "$(bound 30)" eval "seen '$c' 'Started $service_text'" || true
refuse_journal=$(journal "$c" -u boatd)
check "a refused write: one line naming the pin and the error, then boatd's orderly stop, the stop step, a new start" eval "
  has \"\$refuse_journal\" '$refused_line' && [ \"\$(grep -c -F 'cannot write duty_cycle' <<<\"\$refuse_journal\")\" = 1 ] &&
  has \"\$refuse_journal\" 'Deactivated successfully\\|Main process exited' && has \"\$refuse_journal\" '$motors_off' &&
  ! grep -e 'SIGKILL' -e 'Watchdog' <<<\"\$refuse_journal\" && has \"\$refuse_journal\" 'Started $service_text' &&
  [ \"\$(chip_duty 0)\" = 0 ]"

section "a direction line held by another program"
c=$(cursor)
busy_line="boatd: GPIO pin $left1 ($gpio_chip line ${line_of[$left1]}): cannot take the line as an output: Device or resource busy"
# gpioset holds the line until it is signalled (or its bound is up).
guest "systemctl stop boatd && { setsid timeout 120 gpioset --mode=signal $gpio_chip ${line_of[$left1]}=0 </dev/null >/dev/null 2>&1 & } &&
  for _ in \$(seq 100); do grep -q '|gpioset' /sys/kernel/debug/gpio && break; sleep 0.1; done;
  systemctl start boatd 2>/dev/null" || true
wait_seconds "$(bound 20)" eval "seen '$c' 'status=1/FAILURE'" || true
guest "pkill -x gpioset" || true
wait_seconds "$(bound 30)" eval "seen '$c' 'Started $service_text'" || true
busy_journal=$(journal "$c" -u boatd)
check "another holder of pin $left1's line: boatd's start fails, one line naming the pin and the kernel's error, status 1; back once it is free" eval "
  has \"\$busy_journal\" '$busy_line' && [ \"\$(grep -c -F 'cannot take the line' <<<\"\$busy_journal\")\" -ge 1 ] &&
  has \"\$busy_journal\" 'status=1/FAILURE' && has \"\$busy_journal\" 'Started $service_text'"

section "the broker restarted"
wait_seconds "$(bound 30)" eval "guest systemctl is-active boatd >/dev/null" || true
c=$(cursor)
guest systemctl restart mosquitto
wait_seconds "$(bound 30)" eval "seen '$c' 'Connected to broker'" || true
broker_journal=$(journal "$c" -u boatd -u mosquitto)
pwm_from=$(cursor)
drives_again() {
  guest "mosquitto_pub -h 127.0.0.1 -u remote -P $remote_password -t $topic \
    -m '{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl_req\":{\"data\":[{\"mode\":2,\"val\":20}]}}}'" &&
    pwm_log "$pwm_from" 1 | awk -v d="$duty_20" '$4 == d' | grep .
}
wait_seconds "$(bound 30)" drives_again || true
check "boatd is back by itself after mosquitto's restart, and takes commands" eval "
  has \"\$broker_journal\" 'Connected to broker' && guest systemctl is-active boatd && drives_again && echo 'pin $right_pwm (channel 1) driven at $duty_20 ns'"
# One command and no more: the dead-man window stops the motor by itself.
wait_seconds "$(bound 10)" eval "[ \"\$(chip_duty 1)\" = 0 ]" || true
window=$(pwm_log "$pwm_from" 1 | awk -v d="$duty_20" '$4 == d && !t { t = $1 } t && $4 == 0 && !z { z = $1 }
  END { if (t && z) printf "%.3f", z - t }')
check "the window: one command drives the right motor ${window:-?} s, then duty 0 by itself" eval "
  pwm_log '$pwm_from' 1 | tail -n 2; [ -n '$window' ] && within '$window' 0.2 $((1 + slow)) && [ \"\$(chip_duty 1)\" = 0 ]"

section "the VM powered off hard and booted again"
stop_pid "$sub_pid" 5
sub_pid=""
kill -KILL "$qemu_pid"
wait "$qemu_pid" 2>/dev/null || true
qemu_pid=""
ssh -o ControlPath="$ssh_dir/c" -O exit boatd-vm >/dev/null 2>&1 || true
if ! start_vm 2; then
  cannot "boot after power-off" "no ssh within the bound"
  finish
fi
echo "booted again to ssh in $boot_seconds s"
mark=$(lines_of)
start_subscriber
wait_seconds "$(bound 60)" eval "guest journalctl -b -u boatd -q --no-pager | grep 'Connected to broker' >/dev/null" || true
check "settings and password file intact" eval "
  [ \"\$(guest sha256sum /etc/boatd/boatd.conf)\" = '$settings_sum' ] &&
  [ \"\$(guest sha256sum /etc/mosquitto/boatd-remote.passwd)\" = '$passwd_sum' ] &&
  guest 'stat -c \"%a %U:%G %n\" /etc/boatd/boatd.conf /etc/mosquitto/boatd-remote.passwd'"
check "boatd back after the boot, connected to the broker" eval "
  guest 'systemctl is-active boatd; journalctl --list-boots --no-pager | tail -n 2;
    journalctl -b -u boatd -q --no-pager -o short-monotonic | grep -m 2 -e Started -e \"Connected to broker\"'"
wait_seconds "$(bound 20)" eval "remote_saw $mark $status_topic online" || true
check "the remote sees the boat online again" remote_saw "$mark" "$status_topic" online

# ---- the package's life

settings_kept() {
  [ "$(guest sha256sum /etc/boatd/boatd.conf)" = "$settings_sum" ] &&
    guest "stat -c '%a %U:%G %n' /etc/boatd/boatd.conf" | grep -x '600 root:root /etc/boatd/boatd.conf'
}
# apt-get in the VM: its lines of the kinds given, its own exit status.
apt_get() {  # KINDS ARGUMENTS
  guest "cd /root && DEBIAN_FRONTEND=noninteractive apt-get -y -q $2 2>&1 | grep -E '^($1|E:|W:)'; exit \${PIPESTATUS[0]}"
}

section "reinstall over the owner's files"
# The owner's users are in boatd-remote's password file already; a user
# block of the owner's own goes into its ACL. Both packages in one apt run.
guest "printf 'user owner\ntopic read $topic/#\n' >>/etc/mosquitto/boatd-remote.acl"
remote_files="/etc/mosquitto/boatd-remote.acl /etc/mosquitto/boatd-remote.passwd"
remote_sums=$(guest sha256sum $remote_files)
c=$(cursor)
out=$(apt_get 'Unpacking|Setting up' "install --reinstall ./$(basename "$controller_deb") ./$(basename "$remote_deb")") &&
  status=0 || status=$?
wait_seconds "$(bound 30)" eval "seen '$c' 'Started $service_text'" || true
check "apt install --reinstall of both packages, $version" eval "echo \"\$out\"; [ $status -eq 0 ] &&
  grep -q 'Setting up $package (' <<<\"\$out\" && grep -q 'Setting up boatd-remote' <<<\"\$out\""
check "the edited settings file is kept, 0600, and boatd started again" eval "
  settings_kept && seen '$c' 'Started $service_text'"
check "boatd-remote's ACL and the owner's users are kept, 0640, group mosquitto" eval "
  [ \"\$(guest sha256sum $remote_files)\" = '$remote_sums' ] &&
  [ \"\$(guest \"stat -c '%a %G' $remote_files\" | sort -u)\" = '640 mosquitto' ]"

section "upgrade over the edited settings file"
pid=$(main_pid)
c=$(cursor)
out=$(apt_get 'Unpacking|Setting up' "install ./$(basename "$upgrade_deb")") && status=0 || status=$?
wait_seconds "$(bound 30)" eval "seen '$c' 'Started $service_text'" || true
upgrade_journal=$(journal "$c" -u boatd)
check "apt install of $upgrade_version upgrades" eval "echo \"\$out\"; [ $status -eq 0 ] &&
  [ \"\$(package_field Version)\" = '$upgrade_version' ] && package_field Version"
check "the edited settings file is kept, 0600" settings_kept
check "boatd restarted by the upgrade, its stop step in between" eval "
  has \"\$upgrade_journal\" 'Stopping $service_text' && has \"\$upgrade_journal\" '$motors_off' &&
  has \"\$upgrade_journal\" 'Started $service_text' && [ \"\$(main_pid)\" != '$pid' ] && [ \"\$(main_pid)\" != 0 ]"

section "remove"
c=$(cursor)
out=$(apt_get Removing "remove $package") && status=0 || status=$?
remove_journal=$(journal "$c" -u boatd)
check "apt remove stops boatd first: its stop step runs" eval "echo \"\$out\"; [ $status -eq 0 ] &&
  has \"\$remove_journal\" '$motors_off' && ! guest pgrep -x boatd"
check "removed, settings kept" eval "
  guest '! test -e /usr/sbin/boatd && ! test -e /lib/systemd/system/boatd.service' &&
  settings_kept && package_field Status | grep -x 'deinstall ok config-files'"

section "purge"
out=$(apt_get Purging "purge $package boatd-remote") && status=0 || status=$?
check "apt purge takes boatd's settings, its enablement link and its state directory" eval "echo \"\$out\"; [ $status -eq 0 ] &&
  guest '! test -e /etc/boatd && ! test -e /etc/systemd/system/multi-user.target.wants/boatd.service &&
    ! test -e /var/lib/boatd'"
check "apt purge takes boatd-remote's drop-in, ACL, password file and page" eval "
  guest '! test -e /etc/mosquitto/conf.d/boatd-remote.conf && ! test -e /etc/mosquitto/boatd-remote.acl &&
    ! test -e /etc/mosquitto/boatd-remote.passwd && ! test -e /usr/share/boatd-remote'"

finish
