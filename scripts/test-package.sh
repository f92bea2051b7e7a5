#!/usr/bin/env bash
# Builds the Debian packages for amd64 and for arm64 (cross) and checks each:
# control fields, files and modes as extracted (dpkg -x), lintian, the unit
# under systemd-analyze verify in that root and the packaged boatd-motors-off.
# boatd-remote (Architecture: all, the same from both builds) is checked once,
# from the amd64 build, with its mosquitto drop-in run by mosquitto itself.
# Their life on a machine (install, reinstall over the owner's settings,
# upgrade, remove, purge) is the system stage's, under a real systemd.
# The packages are configured without an install prefix: they install under
# /usr all the same, and a build for another prefix makes none.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh core arm64 packaging
# The page's npm packages, from the lock file.
source scripts/lib.sh
need_npm
web_modules

same() { [ "$1" = "$2" ] || { echo "  expected: $2"; echo "  actual:   $1"; return 1; }; }
contains() { case $1 in *"$2"*) return 0 ;; *) echo "  '$2' not in: $1"; return 1 ;; esac; }

# The fixed pieces of every console text in the C++ files named, one a line:
# the string literals of printf, fprintf, perror and fwrite calls, of the
# settings' refuse(), of returned texts and of tables of lines ending in a
# line feed, cut at each conversion (%d, %s, ...).
console_texts() {
  perl -CSD -0777 -ne '
    s{//[^\n]*}{}g;
    my @texts;
    push @texts, $1 while /\b(?:(?:printf|fprintf|perror|fwrite|refuse)\s*\((?:\s*stderr\s*,)?|return)\s*((?:"(?:[^"\\]|\\.)*"\s*)+)/g;
    push @texts, $1 while /("(?:[^"\\]|\\.)*\\n")/g;
    for my $text (@texts) {
      my $joined = join "", ($text =~ /"((?:[^"\\]|\\.)*)"/g);
      $joined =~ s/\\n//g;
      $joined =~ s/\\"/"/g;
      for my $piece (split /%[-+ #0-9.]*(?:[a-z]+|[A-Z])/, $joined) {
        $piece =~ s/^\s+|\s+$//g;
        $piece =~ s/\s+/ /g;
        print "$piece\n" if $piece =~ /\p{L}.*\p{L}|[^\x00-\x7f]/;
      }
    }' "$@" | sort -u
}

# A manual page as a reader sees it, on lines long enough never to wrap.
man_text() {
  LC_ALL=C.UTF-8 MANWIDTH=4000 man -l "$1" 2>/dev/null | sed -e 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g; s/\xe2\x80\x99/'"'"'/g' |
    tr -s ' '
}

# Every console text of a program (its pieces between the values) stands in
# its manual page.
texts_in_page() {
  local page=$1 text missing=""
  shift
  text=$(man_text "$page")
  while IFS= read -r piece; do
    grep -qF -- "$piece" <<<"$text" || missing+="  not in $(basename "$page"): $piece"$'\n'
  done < <(console_texts "$@")
  [ -z "$missing" ] || { printf '%s' "$missing"; return 1; }
}

# man --warnings as lintian runs it: any warning at all counts.
man_clean() {
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { echo "$warnings"; return 1; }
}

check_package() {
  local arch=$1 build=build-test/package-$arch
  local backend deb name
  backend=$(package_backend "$build")
  if [ "$backend" = sim ]; then name=boatd-gpio-sim; else name=boatd; fi
  deb=$build/${name}_${version}_$arch.deb
  echo "--- $deb (GPIO backend: $backend)"
  if [ ! -f "$deb" ]; then
    check_fail "$arch: no $deb"
    return 0
  fi

  check "$arch: Package" same "$(dpkg-deb -f "$deb" Package)" "$name"
  check "$arch: Architecture" same "$(dpkg-deb -f "$deb" Architecture)" "$arch"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  local libraries=(libmosquitto1 libcjson1 libinih1 libc6 libstdc++6)
  [ "$backend" != kernel ] || libraries+=(libgpiod2)
  for library in "${libraries[@]}"; do
    check "$arch: depends on $library" contains "$depends" "$library"
  done
  check "$arch: conffiles" same "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" /etc/boatd/boatd.conf

  # Files, modes and owners as dpkg -x lays them out.
  local root
  root=$(mktemp -d /tmp/boatd-package-XXXXXX)
  dpkg -x "$deb" "$root"
  local expected
  expected=$(sort <<LIST
600 root:root etc/boatd/boatd.conf
644 root:root lib/systemd/system/boatd.service
755 root:root usr/sbin/boatd
755 root:root usr/sbin/boatd-motors-off
644 root:root usr/share/doc/$name/README.md
644 root:root usr/share/doc/$name/changelog.gz
644 root:root usr/share/doc/$name/copyright
644 root:root usr/share/lintian/overrides/$name
644 root:root usr/share/man/man5/boatd.conf.5.gz
644 root:root usr/share/man/man8/boatd-motors-off.8.gz
644 root:root usr/share/man/man8/boatd.8.gz
LIST
)
  check "$arch: files and modes" same "$(cd "$root" && find . -type f -printf '%m %u:%g %P\n' | sort)" "$expected"
  check "$arch: directories 755 root:root" same "$(cd "$root" && find . -mindepth 1 -type d \( ! -perm 755 -o ! -user root \))" ""
  check "$arch: settings file holds the example values" same "$(cat "$root/etc/boatd/boatd.conf")" "$(cat etc/boatd.conf)"
  local machine
  case $arch in amd64) machine="Advanced Micro Devices X86-64" ;; arm64) machine=AArch64 ;; esac
  for program in boatd boatd-motors-off; do
    check "$arch: $program is built for $machine" contains "$(readelf -h "$root/usr/sbin/$program")" "$machine"
  done

  # The manual pages: man reads them without a warning, and boatd(8) and
  # boatd-motors-off(8) list every text their programs print.
  for page in man5/boatd.conf.5 man8/boatd.8 man8/boatd-motors-off.8; do
    check "$arch: man $(basename "$page") without warnings" man_clean "$root/usr/share/man/$page.gz"
  done
  if [ "$arch" = amd64 ]; then
    check "boatd(8) DIAGNOSTICS has every console text" texts_in_page "$root/usr/share/man/man8/boatd.8.gz" src/*.cpp
    check "boatd-motors-off(8) DIAGNOSTICS has its console texts" \
      texts_in_page "$root/usr/share/man/man8/boatd-motors-off.8.gz" tools/boatd-motors-off.cpp
  fi

  # lintian: no errors; its other tags are shown. (It warns about running
  # as root, which CI does.)
  lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' \
    >"$build.lintian.log" && status=0 || status=${PIPESTATUS[0]}
  [ ! -s "$build.lintian.log" ] || sed 's/^/  lintian: /' "$build.lintian.log"
  check "$arch: lintian has no errors" same "$status" 0

  # The unit verifies in the package's root, beside this machine's own units
  # (the targets it names); any message at all counts as a failure, since
  # systemd-analyze reports an unknown setting or value and still exits 0.
  cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
  local verify
  # The unit's Documentation= names manual pages: verify runs man on each, here
  # on the package's own pages only, so a page the package lacks fails it.
  verify=$(MANPATH="$root/usr/share/man" systemd-analyze verify --root="$root" boatd.service 2>&1) && status=0 ||
    status=$?
  check "$arch: systemd-analyze verify passes" same "$status:$verify" "0:"

  # The packaged stop step, when it carries the stand-in (a real one would
  # drive this machine's pins).
  if [ "$backend" = sim ]; then
    local runner=()
    [ "$arch" = amd64 ] || runner=(qemu-aarch64-static)
    GPIO_SIM_TRACE=$root/trace timeout 60 "${runner[@]}" "$root/usr/sbin/boatd-motors-off" >/dev/null
    check "$arch: packaged boatd-motors-off stops both motors" \
      same "$(grep -E 'pwmWrite|digitalWrite' "$root/trace" | cut -d' ' -f2- | xargs)" \
      "$({ printf 'pwmWrite %s 0\n' "$(board_fact kLeftPwmPin)" "$(board_fact kRightPwmPin)"
        printf 'digitalWrite %s 0\n' "$(board_fact kLeftPin1)" "$(board_fact kLeftPin2)" \
          "$(board_fact kRightPin1)" "$(board_fact kRightPin2)"; } | xargs)"
  fi
  # The packaged stop step on the kernel backend, where this machine has no
  # PWM class (with one it would drive its pins): it names the missing chip
  # and fails, having no motor it could stop.
  if [ "$backend" = kernel ] && [ ! -e /sys/class/pwm ]; then
    local runner=() err
    [ "$arch" = amd64 ] || runner=(qemu-aarch64-static)
    err=$(timeout 60 "${runner[@]}" "$root/usr/sbin/boatd-motors-off" 2>&1 >/dev/null) && status=0 || status=$?
    check "$arch: packaged boatd-motors-off names the missing PWM chip" \
      contains "$err" "boatd: PWM pin $(board_fact kLeftPwmPin) (pwmchip0 channel 0): no such PWM chip"
    check "$arch: packaged boatd-motors-off without its PWM chip: status 1" same "$status" 1
  fi
  rm -rf "$root"
}

check_remote() {
  local build=build-test/package-amd64 deb root
  deb=$build/boatd-remote_${version}_all.deb
  echo "--- $deb"
  if [ ! -f "$deb" ]; then
    check_fail "no $deb"
    return 0
  fi
  check "remote: Package" same "$(dpkg-deb -f "$deb" Package)" boatd-remote
  check "remote: Architecture" same "$(dpkg-deb -f "$deb" Architecture)" all
  check "remote: Depends" same "$(dpkg-deb -f "$deb" Depends)" mosquitto
  check "remote: conffiles" same "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles)" \
    "$(printf '/etc/mosquitto/conf.d/boatd-remote.conf\n/etc/mosquitto/boatd-remote.acl')"

  root=$(mktemp -d /tmp/boatd-remote-XXXXXX)
  dpkg -x "$deb" "$root"
  local expected
  expected=$(sort <<LIST
644 root:root etc/mosquitto/boatd-remote.acl
644 root:root etc/mosquitto/conf.d/boatd-remote.conf
644 root:root usr/share/boatd-remote/leaflet/leaflet.css
644 root:root usr/share/boatd-remote/leaflet/leaflet.js
644 root:root usr/share/boatd-remote/mqtt.min.js
$(for page_file in web/public/*; do echo "644 root:root usr/share/boatd-remote/${page_file#web/public/}"; done)
644 root:root usr/share/doc/boatd-remote/changelog.gz
644 root:root usr/share/doc/boatd-remote/copyright
644 root:root usr/share/doc/boatd-remote/examples/boat-bridge.conf
644 root:root usr/share/doc/boatd-remote/examples/fleet.acl
644 root:root usr/share/doc/boatd-remote/examples/shore.conf
644 root:root usr/share/doc/boatd-remote/leaflet.LICENSE
644 root:root usr/share/doc/boatd-remote/mqtt.LICENSE
LIST
)
  check "remote: files and modes" same "$(cd "$root" && find . -type f -printf '%m %u:%g %P\n' | sort)" "$expected"
  check "remote: directories 755 root:root" same "$(cd "$root" && find . -mindepth 1 -type d \( ! -perm 755 -o ! -user root \))" ""
  check "remote: the bundled mqtt is the lock file's" same "$(cat "$root/usr/share/boatd-remote/mqtt.min.js" | sha256sum)" \
    "$(sha256sum <web/node_modules/mqtt/dist/mqtt.min.js)"
  # The page loads nothing from another host.
  check "remote: the page names no other host" same \
    "$(grep -oE '(src|href)="[a-z]+:[^"]*"' "$root/usr/share/boatd-remote/index.html" | grep -v '"data:')" ""

  lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' \
    >"$build.remote-lintian.log" && status=0 || status=${PIPESTATUS[0]}
  [ ! -s "$build.remote-lintian.log" ] || sed 's/^/  lintian: /' "$build.remote-lintian.log"
  check "remote: lintian has no errors" same "$status" 0

  # mosquitto takes the drop-in as packaged, its paths moved into the scratch
  # root and its ports onto free ones of 127.0.0.1; anonymous clients are
  # refused, the users of a password file made here log in.
  local conf=$root/mosquitto.conf port=$(free_ports 2) log=$root/mosquitto.log pid
  sed -e "s#/etc/mosquitto/#$root/etc/mosquitto/#" -e "s#/usr/share/boatd-remote#$root/usr/share/boatd-remote#" \
    -e "s#^listener 1883\$#listener $port 127.0.0.1#" -e "s#^listener 9001\$#listener $((port + 1)) 127.0.0.1#" \
    "$root/etc/mosquitto/conf.d/boatd-remote.conf" >"$conf"
  [ "$(id -u)" -ne 0 ] || echo "user root" >>"$conf"
  mosquitto_passwd -c -b "$root/etc/mosquitto/boatd-remote.passwd" remote remote-Pa55 </dev/null
  mosquitto -c "$conf" >"$log" 2>&1 &
  pid=$!
  listening() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$((port + 1))") 2>/dev/null; }
  wait_until 10 listening || true
  check "remote: mosquitto runs the drop-in, both listeners" listening
  check "remote: anonymous client refused" eval "! mosquitto_pub -h 127.0.0.1 -p $port -t $topic -m x 2>/dev/null"
  check "remote: the remote user logs in" \
    mosquitto_pub -h 127.0.0.1 -p "$port" -u remote -P remote-Pa55 -t "$topic" -m '{}'
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  check "remote: mosquitto reports no error on the drop-in" same "$(grep -i error "$log")" ""
  rm -rf "$root"
}

# A build for another prefix than /usr makes no package.
check_prefix() {
  local build=build-test/package-prefix
  cmake -S . -B "$build" -DCMAKE_INSTALL_PREFIX=/usr/local -DBOATD_TESTS=OFF -DBOATD_SIM=OFF >"$build.log" 2>&1
  (cd "$build" && cpack -G DEB) >>"$build.log" 2>&1 && status=0 || status=$?
  check "prefix /usr/local: cpack refuses" eval "[ $status -ne 0 ] && grep -q 'packages install under /usr only' $build.log"
  check "prefix /usr/local: no package" same "$(find "$build" -maxdepth 1 -name '*.deb')" ""
}

started=$SECONDS
version=$(boatd_version)
topic=$(board_fact kDefaultTopic)
for arch in amd64 arm64; do
  preset=package
  [ "$arch" = amd64 ] || preset=package-arm64
  build_packages "build-test/package-$arch" --preset "$preset" || {
    check_fail "$arch: package build"
    continue
  }
  check_package "$arch"
done
check_remote
check_prefix
echo "package checks took $((SECONDS - started)) s"
checks_summary package
