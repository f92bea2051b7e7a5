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
boat_password=$(openssl rand -hex 12)
remote_password=$(openssl rand -hex 12)
service_text="boatd.service - boatd,"  # the unit's description follows

# The journal from a cursor on, with monotonic time stamps (the stand-in's
# trace is on the same clock), without the per-message and per-fix lines.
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
package_field() { guest "dpkg-query -W -f='\${$1}' boatd-gpio-sim"; }
main_pid() { guest systemctl show -p MainPID --value boatd; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
within() { awk -v v="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(v >= lo && v <= hi) }'; }
state_pwm() { guest "awk '\$1 == $1 { print \$4 }' /run/boatd-sim/state"; }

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
check "the receiver's port is the kernel's 8250 UART ttyS2" eval "guest dmesg | grep -E 'ttyS2 at I/O 0x3e8 .* is a 16550A'"

# ---- install and set up, as docs/on-the-boat.md tells an owner

section "install and set up as docs/on-the-boat.md says"
to_guest "$controller_deb" "/root/$(basename "$controller_deb")"
to_guest "$remote_deb" "/root/$(basename "$remote_deb")"
to_guest "$upgrade_deb" "/root/$(basename "$upgrade_deb")"
to_guest scripts/system/stall.sh /root/stall.sh
guest chmod 755 /root/stall.sh
install_out=$(guest "cd /root && DEBIAN_FRONTEND=noninteractive apt-get install -y -q ./$(basename "$controller_deb") \
  ./$(basename "$remote_deb") 2>&1 | grep -E '^(Setting up|E:|W:)'; exit \${PIPESTATUS[0]}") && status=0 || status=$?
check "apt install ./boatd-gpio-sim ./boatd-remote (nothing fetched: the VM has no network)" \
  eval "echo \"\$install_out\"; [ $status -eq 0 ] && grep -q 'Setting up boatd-gpio-sim' <<<\"\$install_out\""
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
# on the boat itself, boatd's user and password.
guest "sed -i -e 's/^host = .*/host = 127.0.0.1/' -e 's/^password = .*/password = $boat_password/' /etc/boatd/boatd.conf"
check "the edited settings file is still root's alone, 0600" \
  eval "guest \"stat -c '%a %U' /etc/boatd/boatd.conf\" | grep -x '600 root'"
settings_sum=$(guest sha256sum /etc/boatd/boatd.conf)
passwd_sum=$(guest sha256sum /etc/mosquitto/boatd-remote.passwd)

# The stand-in's trace and pin state in a directory of the service's own
# (the unit's file system is read-only); this drop-in is the test's, not
# the package's.
guest_stdin "mkdir -p /etc/systemd/system/boatd.service.d && cat >/etc/systemd/system/boatd.service.d/gpio-sim.conf" <<'DROPIN'
[Service]
RuntimeDirectory=boatd-sim
RuntimeDirectoryPreserve=yes
Environment=GPIO_SIM_TRACE=/run/boatd-sim/trace GPIO_SIM_STATE=/run/boatd-sim/state
DROPIN
guest systemctl daemon-reload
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

# ---- the receiver on the VM's serial port

section "positions from the receiver on ttyS2"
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
trace_from=$(guest "wc -l </run/boatd-sim/trace")
page_cursor=$(cursor)
page_out=$(cd "$root" && timeout "$(bound 120)" node scripts/system/page.mjs "http://127.0.0.1:$ws_port/" remote \
  "$remote_password" 1500 "$((30000 * slow))" "$run/page.png" 2>&1) && status=0 || status=$?
if [ "$status" -ne 0 ]; then
  cannot "the page drives the boat" "the page did not run: $page_out"
else
  wait_seconds "$(bound 10)" eval "[ \"\$(state_pwm $left_pwm)\" = 0 ]" || true
  page_trace=$(guest "tail -n +$((trace_from + 1)) /run/boatd-sim/trace | awk '\$2 == \"pwmWrite\" && \$3 == $left_pwm'")
  driven=$(grep -c " pwmWrite $left_pwm $pwm_50\$" <<<"$page_trace" || true)
  # A held button repeats its command. How many ticks that drives depends on
  # the emulator's pace on this machine: a starved one ticks slower than 1 ms.
  commands=$(guest "journalctl -q --no-pager -o cat -u boatd --after-cursor='$page_cursor'" |
    grep -c -F "gLeftPwmPin pin:$left_pwm ,gLeftPwm:50" || true)
  # The button drives at the full-stick level, 50 by default.
  check "a held Left forward drives the stand-in's PWM pin $left_pwm at $pwm_50 inside the VM, letting go stops it" eval "
    echo 'page: $page_out'; echo '$commands commands carried out; pin $left_pwm written $pwm_50 on $driven ticks; last write:' \$(tail -n 1 <<<\"\$page_trace\");
    [ $commands -gt 1 ] && [ $driven -gt 0 ] && [ \"\$(tail -n 1 <<<\"\$page_trace\" | cut -d ' ' -f 4)\" = 0 ] &&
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

section "kill -9"
pid=$(main_pid)
c=$(cursor)
mark=$(lines_of)
guest kill -9 "$pid"
back() { seen "$c" "Started $service_text"; }
wait_seconds "$(bound 30)" back || true
wait_seconds "$(bound 10)" eval "remote_saw $mark $status_topic offline && remote_saw $mark $status_topic online" || true
kill_journal=$(journal "$c" -u boatd)
check "the remote sees offline (boatd's will), then online again" eval "
  tail -n +$((mark + 1)) '$sub_log' | grep -E ' $status_topic ' | awk '{ print \$3 }' | xargs | grep -x 'offline online'"
check "the stop step runs after SIGKILL" eval "has \"\$kill_journal\" 'status=9/KILL' && has \"\$kill_journal\" '$motors_off'"
check "home back from the state file after the kill" \
  has "$kill_journal" "boatd: pilot state from /var/lib/boatd/pilot.state: home $state_home, "
killed_at=$(at "$c" 'status=9/KILL')
restarted_at=$(at "$c" "Starting $service_text")
gap=$(secs "${killed_at:-0}" "${restarted_at:-0}")
check "restarted 3 s after it ended: $gap s from the kill to the new start" eval "
  [ -n '$killed_at' ] && [ -n '$restarted_at' ] && within $gap 3.0 $((3 + 2 * slow)) && has \"\$kill_journal\" 'Scheduled restart job'"

section "a stalled worker: the watchdog"
# The stall comes some 10 s after boatd's start, after its 5 s of dropped
# commands, so it stalls the worker at the commanded duty: that many writes
# of the left PWM pin at the rate the page's hold showed (a tick is 1 ms on a board,
# more under emulation on a busy machine).
stall_calls=$(awk 'NR == 1 { first = $1 } { last = $1; n++ }
  END { rate = (n > 1 && last > first) ? (n - 1) / ((last - first) / 1e9) : 1000; calls = int(rate * 10);
    print (calls < 500 ? 500 : calls) }' <<<"${page_trace:-}")
echo "pin $left_pwm stalls after $stall_calls writes"
c=$(cursor)
stall_line=$(guest /root/stall.sh "$stall_calls" watch "$remote_password" "$left_pwm" "$topic" 2>&1) || echo "stall.sh: $stall_line"
# The journal from the watchdog's timeout on (stall.sh's own stop and start
# come before it).
after_watchdog() { journal "$c" -u boatd | sed -n '/Watchdog timeout/,$p'; }
restarted_after_watchdog() { after_watchdog | grep "Started $service_text" >/dev/null; }
wait_seconds "$(bound 60)" restarted_after_watchdog || true
stall_journal=$(journal "$c" -u boatd)
watchdog_journal=$(after_watchdog)
stalled=$(awk '{ printf "%.6f", $1 / 1e9 }' <<<"${stall_line:-0}")
watchdog=$(at "$c" 'Watchdog timeout')
kill_after=$(secs "$stalled" "${watchdog:-0}")
check "the stall: pin $left_pwm's write $((stall_calls + 1)) never returns, at duty $pwm_50: $stall_line" eval "grep -E ' pwmWrite $left_pwm $pwm_50\$' <<<'$stall_line'"
check "the watchdog kills boatd $kill_after s after the stall (bound $((1 + slow)) s)" eval "
  [ -n '$watchdog' ] && within $kill_after 0 $((1 + slow)) && has \"\$stall_journal\" 'Watchdog timeout' &&
  has \"\$stall_journal\" 'with signal SIGKILL'"
check "the stop step runs after the watchdog's kill, and boatd starts again" eval "
  has \"\$watchdog_journal\" '$motors_off' &&
  has \"\$watchdog_journal\" 'Started $service_text'"

section "a stop during a stall"
# A plain stop first: what a stop takes on this machine.
guest "/root/stall.sh end && systemctl restart boatd"
c=$(cursor)
guest systemctl stop boatd
plain_stop=$(secs "$(at "$c" "Stopping $service_text")" "$(at "$c" "Stopped $service_text")")
stop_bound=$(awk -v p="$plain_stop" -v s="$slow" 'BEGIN { printf "%.2f", 3 * p + s }')
echo "a plain stop takes $plain_stop s here; a stop during a stall must end within $stop_bound s"
# The stop must come before the watchdog fires: a try where the watchdog
# came first says nothing, so try again.
tried=0 hit=""
while ((tried < 3)) && [ -z "$hit" ]; do
  tried=$((tried + 1))
  c=$(cursor)
  stall_line=$(guest /root/stall.sh "$stall_calls" stop "$remote_password" "$left_pwm" "$topic" 2>&1) || echo "stall.sh: $stall_line"
  wait_seconds "$(bound 30)" eval "seen '$c' 'Stopped $service_text'" || true
  guest /root/stall.sh end
  if ! seen "$c" 'Watchdog timeout'; then hit=$c; fi
done
if [ -z "$hit" ]; then
  cannot "a stop during a stall" "the watchdog fired before the stop in $tried tries"
else
  c=$hit
  stop_journal=$(journal "$c" -u boatd)
  stalled=$(awk '{ printf "%.6f", $1 / 1e9 }' <<<"$stall_line")
  stopping=$(at "$c" "Stopping $service_text")
  zero_ns=$(guest "awk -v s=$(cut -d ' ' -f 1 <<<"$stall_line") '\$1 > s && \$2 == \"pwmWrite\" && \$3 == $left_pwm && \$4 == 0 { print \$1; exit }' /run/boatd-sim/trace")
  zero=$(awk -v n="${zero_ns:-0}" 'BEGIN { printf "%.6f", n / 1e9 }')
  stopped=$(at "$c" "Stopped $service_text")
  # The zero can come from the stop alone (the stalled worker never writes
  # again); journald stamps "Stopping" when it reads the line, which on a busy
  # VM may be after boatd's stop has written it: a figure below 0 is that.
  took=$(secs "$stopping" "$zero")
  gone=$(secs "$stopping" "${stopped:-0}")
  echo "stall at $stalled s, stop at $stopping s ($(secs "$stalled" "$stopping") s after), pin $left_pwm at 0 at $zero s, stopped at $stopped s"
  check "a stop during a stall: both motors at 0 ($took s) and boatd gone ($gone s) within $stop_bound s of the stop" eval "
    grep -E -v -e 'Consumed' <<<\"\$stop_journal\" | grep -E 'Stopping|SIGKILL|timed out|Deactivated|Failed with|motors-off|Stopped';
    [ -n '$zero_ns' ] && within $took -$stop_bound $stop_bound && [ -n '$stopped' ] && within $gone 0 $stop_bound &&
    [ \"\$(state_pwm $left_pwm) \$(state_pwm $right_pwm)\" = '0 0' ] &&
    ! has \"\$stop_journal\" 'timed out' >/dev/null"
fi
guest "systemctl start boatd"

section "the broker restarted"
wait_seconds "$(bound 30)" eval "guest systemctl is-active boatd >/dev/null" || true
c=$(cursor)
guest systemctl restart mosquitto
wait_seconds "$(bound 30)" eval "seen '$c' 'Connected to broker'" || true
broker_journal=$(journal "$c" -u boatd -u mosquitto)
trace_from=$(guest "wc -l </run/boatd-sim/trace")
drives_again() {
  guest "mosquitto_pub -h 127.0.0.1 -u remote -P $remote_password -t $topic \
    -m '{\"head\":{\"message_type\":3},\"body\":{\"pwm_ctrl_req\":{\"data\":[{\"mode\":2,\"val\":20}]}}}' &&
    tail -n +$((trace_from + 1)) /run/boatd-sim/trace | grep -q ' pwmWrite $right_pwm $pwm_20\$'"
}
wait_seconds "$(bound 30)" drives_again || true
check "boatd is back by itself after mosquitto's restart, and takes commands" eval "
  has \"\$broker_journal\" 'Connected to broker' && guest systemctl is-active boatd && drives_again && echo 'pin $right_pwm driven at $pwm_20'"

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
  grep -q 'Setting up boatd-gpio-sim' <<<\"\$out\" && grep -q 'Setting up boatd-remote' <<<\"\$out\""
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
out=$(apt_get Removing "remove boatd-gpio-sim") && status=0 || status=$?
remove_journal=$(journal "$c" -u boatd)
check "apt remove stops boatd first: its stop step runs" eval "echo \"\$out\"; [ $status -eq 0 ] &&
  has \"\$remove_journal\" '$motors_off' && ! guest pgrep -x boatd"
check "removed, settings kept" eval "
  guest '! test -e /usr/sbin/boatd && ! test -e /lib/systemd/system/boatd.service' &&
  settings_kept && package_field Status | grep -x 'deinstall ok config-files'"

section "purge"
out=$(apt_get Purging "purge boatd-gpio-sim boatd-remote") && status=0 || status=$?
check "apt purge takes boatd's settings, its enablement link and its state directory" eval "echo \"\$out\"; [ $status -eq 0 ] &&
  guest '! test -e /etc/boatd && ! test -e /etc/systemd/system/multi-user.target.wants/boatd.service &&
    ! test -e /var/lib/boatd'"
check "apt purge takes boatd-remote's drop-in, ACL, password file and page" eval "
  guest '! test -e /etc/mosquitto/conf.d/boatd-remote.conf && ! test -e /etc/mosquitto/boatd-remote.acl &&
    ! test -e /etc/mosquitto/boatd-remote.passwd && ! test -e /usr/share/boatd-remote'"

finish
