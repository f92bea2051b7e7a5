#!/usr/bin/env bash
# Builds the Debian package for amd64 and for arm64 (cross) and checks each:
# control fields, files and modes as extracted (dpkg -x), lintian, the unit
# under systemd-analyze verify in that root, the packaged boatd-motors-off,
# and a whole install / reinstall / remove / purge with dpkg --root in a
# scratch root (maintainer scripts included, nothing touches this machine).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh core arm64 packaging

jobs=$(nproc)
passed=0
failed=0
check() {
  local what=$1
  shift
  local out
  if out=$("$@" 2>&1); then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what"
    [ -z "$out" ] || echo "$out"
  fi
}

build_package() {
  local arch=$1 build=build-test/package-$arch
  local args=(-S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBOATD_TESTS=OFF
    -DBOATD_SIM=OFF -DBOATD_GPIO=auto)
  [ "$arch" = amd64 ] || args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake)
  mkdir -p "$build"
  rm -f "$build"/*.deb
  cmake "${args[@]}" >"$build.configure.log" 2>&1 || {
    cat "$build.configure.log"
    return 1
  }
  cmake --build "$build" -j "$jobs" >"$build.build.log" 2>&1 || {
    tail -30 "$build.build.log"
    return 1
  }
  (cd "$build" && cpack -G DEB) >"$build.cpack.log" 2>&1 || {
    cat "$build.cpack.log"
    return 1
  }
}

same() { [ "$1" = "$2" ] || { echo "  expected: $2"; echo "  actual:   $1"; return 1; }; }
contains() { case $1 in *"$2"*) return 0 ;; *) echo "  '$2' not in: $1"; return 1 ;; esac; }

check_package() {
  local arch=$1 build=build-test/package-$arch
  local backend deb name
  backend=$(sed -n 's/^-- boatd GPIO backend: //p' "$build.configure.log")
  if [ "$backend" = wiringpi ]; then name=boatd; else name=boatd-gpio-sim; fi
  deb=$build/${name}_$(sed -n 's/^project(boatd VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)_$arch.deb
  echo "--- $deb (GPIO backend: $backend)"
  if [ ! -f "$deb" ]; then
    echo "FAIL: $arch: no $deb"
    failed=$((failed + 1))
    return 0
  fi

  check "$arch: Package" same "$(dpkg-deb -f "$deb" Package)" "$name"
  check "$arch: Architecture" same "$(dpkg-deb -f "$deb" Architecture)" "$arch"
  local depends
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libmosquitto1 libcjson1 libinih1 libc6 libstdc++6; do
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
  verify=$(systemd-analyze verify --root="$root" boatd.service 2>&1) && status=0 || status=$?
  check "$arch: systemd-analyze verify passes" same "$status:$verify" "0:"

  # The packaged stop step, when it carries the stand-in (a real one would
  # drive this machine's pins).
  if [ "$backend" = sim ]; then
    local runner=()
    [ "$arch" = amd64 ] || runner=(qemu-aarch64-static)
    GPIO_SIM_TRACE=$root/trace timeout 60 "${runner[@]}" "$root/usr/sbin/boatd-motors-off" >/dev/null
    check "$arch: packaged boatd-motors-off stops both motors" \
      same "$(grep -E 'pwmWrite|digitalWrite' "$root/trace" | cut -d' ' -f2- | xargs)" \
      "pwmWrite 21 0 pwmWrite 2 0 digitalWrite 26 0 digitalWrite 24 0 digitalWrite 5 0 digitalWrite 7 0"
  fi
  rm -rf "$root"

  check_lifecycle "$arch" "$deb" "$name"
}

# Install, change the settings, install again, remove, purge: dpkg --root
# into a scratch root, the maintainer scripts running outside a chroot with
# DPKG_ROOT set (they then leave systemd alone). The dependencies are not in
# that root, and arm64 is not its architecture: both are forced.
check_lifecycle() {
  local arch=$1 deb=$2 name=$3 root
  root=$(mktemp -d /tmp/boatd-dpkg-root-XXXXXX)
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
  touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
  local dpkg=(dpkg --root="$root" --force-script-chrootless --force-depends --force-architecture)
  "${dpkg[@]}" -i "$deb" </dev/null >"$root.log" 2>&1 && status=0 || status=$?
  check "$arch: dpkg --root -i" same "$status" 0
  check "$arch: installed" same "$(dpkg-query --root="$root" -W -f='${Status}' "$name")" "install ok installed"
  check "$arch: conffile registered" contains "$(dpkg-query --root="$root" -W -f='${Conffiles}' "$name")" \
    "/etc/boatd/boatd.conf "
  check "$arch: installed settings file mode" same "$(stat -c '%a %U:%G' "$root/etc/boatd/boatd.conf")" "600 root:root"

  # The owner's settings survive a reinstall (an upgrade takes the same path).
  printf '[broker]\nhost = 10.0.0.1\n' >"$root/etc/boatd/boatd.conf"
  "${dpkg[@]}" -i "$deb" </dev/null >>"$root.log" 2>&1 && status=0 || status=$?
  check "$arch: dpkg --root -i again" same "$status" 0
  check "$arch: owner's settings kept" same "$(cat "$root/etc/boatd/boatd.conf")" "$(printf '[broker]\nhost = 10.0.0.1')"
  check "$arch: kept settings file mode" same "$(stat -c '%a' "$root/etc/boatd/boatd.conf")" 600

  "${dpkg[@]}" -r "$name" </dev/null >>"$root.log" 2>&1 && status=0 || status=$?
  check "$arch: dpkg --root -r" same "$status" 0
  check "$arch: removed, settings kept" same "$(test -e "$root/usr/sbin/boatd" && echo present; cat "$root/etc/boatd/boatd.conf" | head -1)" "[broker]"

  # Enabled by the owner before the purge: the purge takes the link too.
  mkdir -p "$root/etc/systemd/system/multi-user.target.wants"
  ln -s /lib/systemd/system/boatd.service "$root/etc/systemd/system/multi-user.target.wants/boatd.service"
  "${dpkg[@]}" -P "$name" </dev/null >>"$root.log" 2>&1 && status=0 || status=$?
  check "$arch: dpkg --root -P" same "$status" 0
  check "$arch: purged, settings and enablement link gone" same \
    "$(cd "$root" && { [ ! -e etc/boatd ] || echo etc/boatd; } && ls -A etc/systemd/system/multi-user.target.wants)" ""
  [ "$failed" -eq 0 ] || sed 's/^/  dpkg: /' "$root.log"
  rm -rf "$root" "$root.log"
}

started=$(date +%s)
for arch in amd64 arm64; do
  build_package "$arch" || {
    echo "FAIL: $arch: package build"
    failed=$((failed + 1))
    continue
  }
  check_package "$arch"
done
echo "package checks took $(($(date +%s) - started)) s"
echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
