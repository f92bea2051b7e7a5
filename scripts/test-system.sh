#!/usr/bin/env bash
# The boat as shipped: the arm64 packages of this checkout (boatd on the
# kernel backend, and boatd-remote) installed the way docs/on-the-boat.md
# tells an owner, in Debian 12 for arm64 booted under qemu-system-aarch64
# (the virt board, TCG), with systemd as process 1 and Debian's own
# mosquitto service. boatd drives the board's own GPIO controller (the
# PL061, /dev/gpiochip0) through libgpiod and a PWM chip of the test's own
# (the module boatd_test_pwm, scripts/system/pwm-chip/) through the PWM
# class; the motor pins are read through the kernel (the module's log lines,
# /sys/kernel/debug/gpio). The GNSS receiver is boatsim on this machine, on
# a USB serial adapter of the VM (the kernel's ftdi_sio, /dev/ttyUSB0); the
# page is driven in Chromium through a forward. Every check prints the
# journal lines it rests on.
#
# The image is built from Debian's packages with mmdebstrap (arm64, its
# maintainer scripts run through qemu-user and binfmt_misc) and kept in
# build-test/system/ under a key of its package list and set-up, so a second
# run only boots it. The VM's network is qemu's user mode, restricted: its
# only way out is the forwards on 127.0.0.1 (ssh, MQTT, the page).
# Environment: BOATD_JOBS (build jobs), BOATD_SYSTEM_KEEP=1 (keep the run's
# VM disk and logs in build-test/system/run).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup.sh core arm64 packaging sim system
source scripts/lib.sh
need_npm
web_modules

started=$SECONDS
jobs=${BOATD_JOBS:-$(nproc)}
base=$root/build-test/system
run=$base/run
mkdir -p "$base"
rm -rf "$run"
mkdir -p "$run"

# Each part's header says when it began, in seconds of the stage.
section() { echo "--- $1 (at $((SECONDS - started)) s)"; }
finished=""
finish() {
  finished=1
  echo "system stage took $((SECONDS - started)) s"
  checks_summary system
  exit
}

# ---- the packages of this checkout, the PWM chip's module, and boatsim

# The package stage's arm64 cross build, on the kernel backend (libgpiod
# and the PWM class). boatsim is the plain test build's.
section "the arm64 packages (kernel backend) and boatsim"
version=$(boatd_version)
build=$root/build-test/package-arm64
build_packages "$build" --preset package-arm64 || { cannot "packages" "the arm64 package build failed"; finish; }
[ "$(package_backend "$build")" = kernel ] ||
  { cannot "packages" "the arm64 build is on the $(package_backend "$build") backend, not the kernel's"; finish; }
{ cmake --preset plain && build_niced --preset plain -j "$jobs" --target boatsim; } >"$base/boatsim.log" 2>&1 || {
  tail -n 30 "$base/boatsim.log"
  cannot "boatsim" "its build failed; its log is $base/boatsim.log"
  finish
}
boatsim=$root/build-test/plain/sim/boatsim
package=boatd
controller_deb=$build/${package}_${version}_arm64.deb
remote_deb=$build/boatd-remote_${version}_all.deb
for deb in "$controller_deb" "$remote_deb"; do
  [ -f "$deb" ] || { cannot "packages" "no $deb"; finish; }
done
# The same package one version on, for the upgrade.
upgrade_version=$version+1
upgrade_deb=$run/${package}_${upgrade_version}_arm64.deb
dpkg-deb -R "$controller_deb" "$run/upgrade"
sed -i "s/^Version: .*/Version: $upgrade_version/" "$run/upgrade/DEBIAN/control"
# (dpkg-deb -b refuses the empty line that ends the built package's conffiles.)
sed -i '/^$/d' "$run/upgrade/DEBIAN/conffiles"
dpkg-deb --root-owner-group -b "$run/upgrade" "$upgrade_deb" >/dev/null
rm -rf "$run/upgrade"

# ---- the image: Debian 12 for arm64 from Debian's archive, cached by its inputs

# The packages' own dependencies come from their control files (the VM has no
# network to fetch them when apt installs the packages); man-db for
# systemd-analyze verify, which reads the man pages the unit names; gpiod
# (gpioset) for another holder of a direction line.
depends=$(for deb in "$controller_deb" "$remote_deb"; do dpkg-deb -f "$deb" Depends; done |
  tr ',' '\n' | sed -e 's/|.*//' -e 's/(.*)//' -e 's/[[:space:]]//g' | sed '/^$/d' | sort -u)
mapfile -t image_packages < <(printf '%s\n' systemd systemd-sysv udev linux-image-arm64 initramfs-tools \
  openssh-server mosquitto-clients man-db iproute2 procps kmod gpiod $depends | sort -u)
mirrors=("deb http://deb.debian.org/debian bookworm main"
  "deb http://deb.debian.org/debian bookworm-updates main"
  "deb http://deb.debian.org/debian-security bookworm-security main")
# Before the kernel is installed: an initramfs of the modules that reach the
# root file system only (virtio's PCI transport, its disk, ext4; udev loads
# the rest from the root). Every module of the default, under qemu-user,
# took the image's build from about 130 s to 830 s.
initramfs_hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d" &&
  echo MODULES=list >"$1/etc/initramfs-tools/conf.d/boatd-test.conf" &&
  printf "virtio_pci\nvirtio_blk\next4\n" >"$1/usr/share/initramfs-tools/modules.d/boatd-test"'
image_key=$( (echo arm64; printf '%s\n' "${image_packages[@]}" "${mirrors[@]}" "$initramfs_hook"; cat scripts/system/image-hook.sh) |
  sha256sum | cut -c1-16)
image=$base/image-$image_key
# An arm64 root's maintainer scripts run through qemu-user: binfmt_misc
# mounted, and qemu-user-static's aarch64 entry registered and enabled.
foreign_binaries() {
  mountpoint -q /proc/sys/fs/binfmt_misc || mount -t binfmt_misc none /proc/sys/fs/binfmt_misc || return 1
  local entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
  grep -qx enabled "$entry" 2>/dev/null || update-binfmts --enable qemu-aarch64 || return 1
  grep -qx enabled "$entry"
}
if [ ! -f "$image/root.raw" ]; then
  echo "--- building the image $image (mmdebstrap, Debian 12, arm64)"
  foreign_binaries || { cannot "image" "no qemu-aarch64 entry in binfmt_misc"; finish; }
  # Never into a mount: a build that was killed may have left the new root's.
  rm -rf --one-file-system "$base"/image-*
  tmp=$image.tmp
  mkdir -p "$tmp"
  image_started=$SECONDS
  # In a mount namespace of its own, so the new root's /proc, /sys and /dev
  # mounts end with the build, however it ends.
  if ! unshare --mount --propagation private mmdebstrap --variant=apt --mode=root --format=directory \
    --architectures=arm64 --include="$(IFS=,; echo "${image_packages[*]}")" --essential-hook="$initramfs_hook" \
    --customize-hook="$root/scripts/system/image-hook.sh \"\$1\"" \
    bookworm "$tmp/rootfs" "${mirrors[@]}" >"$base/image.log" 2>&1; then
    tail -n 30 "$base/image.log"
    cannot "image" "mmdebstrap failed; its log is $base/image.log"
    finish
  fi
  cp "$tmp"/rootfs/boot/vmlinuz-* "$tmp/vmlinuz"
  cp "$tmp"/rootfs/boot/initrd.img-* "$tmp/initrd.img"
  # The kernel's version, for the PWM chip's module built against it.
  basename "$tmp"/rootfs/boot/vmlinuz-* | sed 's/^vmlinuz-//' >"$tmp/kernel-version"
  cp "$tmp/rootfs/etc/ssh/ssh_host_ed25519_key.pub" "$tmp/host_key.pub"
  mke2fs -q -t ext4 -L root -d "$tmp/rootfs" "$tmp/root.raw" 3G >/dev/null
  rm -rf --one-file-system "$tmp/rootfs"
  mv "$tmp" "$image"
  echo "image built in $((SECONDS - image_started)) s"
fi
kernel_version=$(cat "$image/kernel-version")

# The PWM chip: the tests' module, built against Debian's headers of the
# image's kernel (build-pwm-chip.sh keeps its build by its inputs).
section "the PWM chip's module for $kernel_version"
module_ko=$(scripts/system/build-pwm-chip.sh "$base/pwm-chip" "$kernel_version" 2>"$base/pwm-chip.log") || {
  tail -n 30 "$base/pwm-chip.log"
  cannot "the PWM chip" "its module's build failed; its log is $base/pwm-chip.log"
  finish
}
module_name=$(basename "$module_ko" .ko)

# ---- the VM

ssh_port=$(free_ports)
mqtt_port=$(free_ports)
ws_port=$(free_ports)

ssh-keygen -q -t ed25519 -N '' -C boatd-system-test -f "$run/key"
echo "boatd-vm $(cut -d ' ' -f 1-2 "$image/host_key.pub")" >"$run/known_hosts"
ssh_dir=$(mktemp -d /tmp/boatd-ssh-XXXXXX)  # the control socket's path must be short
qemu-img create -q -f qcow2 -F raw -b "$image/root.raw" "$run/disk.qcow2"

qemu_pid="" sim_pid="" sub_pid=""
stop_pid() {  # pid, seconds: SIGTERM, then SIGKILL
  [ -n "$1" ] || return 0
  kill "$1" 2>/dev/null || true
  wait_until "$2" eval "! kill -0 $1 2>/dev/null" || kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  # A command that failed outside a check ends the stage (set -e): say where.
  if [ -z "$finished" ]; then
    check_fail "the stage stopped early, at line ${error_line:-?} of ${error_file:-?}"
    echo "system stage took $((SECONDS - started)) s"
    checks_summary system || true
  fi
  ssh -o ControlPath="$ssh_dir/c" -O exit boatd-vm >/dev/null 2>&1 || true
  stop_pid "$sub_pid" 5
  stop_pid "$qemu_pid" 5
  stop_pid "$sim_pid" 5
  rm -rf "$ssh_dir"
  [ "${BOATD_SYSTEM_KEEP:-}" = 1 ] || rm -f "$run/disk.qcow2"
}
trap cleanup EXIT
trap 'error_line=$LINENO error_file=${BASH_SOURCE[0]}' ERR
trap 'exit 1' INT TERM

# The receiver: boatsim's pseudo-terminal, which qemu gives the VM as a USB
# serial adapter (an FTDI one, the kernel's ftdi_sio: /dev/ttyUSB0), as many
# boats' receivers are. No state file: the boat lies still.
setpriv --pdeathsig TERM -- "$boatsim" --device "$run/gnss" --state "$run/no-gpio-state" \
  >"$run/boatsim.log" 2>&1 &
sim_pid=$!
wait_until 10 test -L "$run/gnss" || { cannot "receiver" "boatsim made no port"; finish; }

boot_seconds=0
start_vm() {  # the boot's number, for its logs
  local from=$SECONDS try
  for try in 1 2 3; do
    : >"$run/console-$1.log"
    # The virt board: its PL011 UART the console, its PL061 the GPIO
    # controller; the disk, network and entropy on virtio's PCI devices.
    setpriv --pdeathsig KILL -- qemu-system-aarch64 -M virt -cpu cortex-a57 -accel tcg -smp 2 -m 1024 \
      -nodefaults -display none -monitor none -no-reboot \
      -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
      -append "root=/dev/vda rw console=ttyAMA0 net.ifnames=0 systemd.show_status=0" \
      -drive "file=$run/disk.qcow2,if=none,id=disk,format=qcow2" -device virtio-blk-pci,drive=disk \
      -netdev "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:$ssh_port-:22,hostfwd=tcp:127.0.0.1:$mqtt_port-:1883,hostfwd=tcp:127.0.0.1:$ws_port-:9001" \
      -device virtio-net-pci,netdev=net -device virtio-rng-pci \
      -serial "file:$run/console-$1.log" \
      -chardev "tty,id=gnss,path=$run/gnss" -device qemu-xhci -device usb-serial,chardev=gnss \
      -fw_cfg "name=opt/org.boatd/ssh-key,file=$run/key.pub" \
      >"$run/qemu-$1.log" 2>&1 &
    qemu_pid=$!
    # Bounded by what a slow, busy machine needs: TCG on 2 cores boots in a
    # minute or two.
    wait_seconds 600 eval 'guest true 2>/dev/null || ! kill -0 $qemu_pid 2>/dev/null'
    if guest true 2>/dev/null; then
      boot_seconds=$((SECONDS - from))
      return 0
    fi
    kill -0 "$qemu_pid" 2>/dev/null || wait "$qemu_pid" 2>/dev/null || true
    # A forward's port taken by another program since it was picked: others.
    grep -q "host forwarding" "$run/qemu-$1.log" || return 1
    ssh_port=$(free_ports) mqtt_port=$(free_ports) ws_port=$(free_ports)
  done
  return 1
}
guest_timeout=120
ssh_opts=(-F none -i "$run/key" -o BatchMode=yes -o IdentitiesOnly=yes
  -o HostKeyAlias=boatd-vm -o UserKnownHostsFile="$run/known_hosts" -o StrictHostKeyChecking=yes
  -o ConnectTimeout=20 -o ControlMaster=auto -o ControlPath="$ssh_dir/c" -o ControlPersist=60
  -o ServerAliveInterval=5 -o ServerAliveCountMax=6 -o LogLevel=ERROR)
guest() { timeout "$guest_timeout" ssh "${ssh_opts[@]}" -p "$ssh_port" root@127.0.0.1 "$@" </dev/null; }
guest_stdin() { timeout "$guest_timeout" ssh "${ssh_opts[@]}" -p "$ssh_port" root@127.0.0.1 "$@"; }
to_guest() { guest_stdin "cat >'$2'" <"$1"; }

section "booting the VM (qemu-system-aarch64, virt, TCG, 2 vCPUs)"
if ! start_vm 1; then
  tail -n 20 "$run/qemu-1.log" "$run/console-1.log"
  cannot "boot" "no ssh within the bound"
  finish
fi
echo "booted to ssh in $boot_seconds s"
# Every wait below is bounded by a multiple of what this machine just took to
# boot: 15 s on an idle 15-core machine counts as 1.
slow=$(((boot_seconds + 14) / 15))
((slow >= 1)) || slow=1
guest_timeout=$((60 * slow + 60))
bound() { echo $(($1 * slow)); }

source scripts/system/checks.sh
