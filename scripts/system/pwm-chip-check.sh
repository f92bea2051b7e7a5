#!/usr/bin/env bash
# Checks the tests' PWM chip module on Debian's own arm64 kernel: boots it
# (qemu-system-aarch64 -M virt, TCG) with an initramfs of busybox, the
# module and pwm-chip-init.sh, which drives the chip through the PWM class
# as boatd does and tries its knobs; then reads its checks off the console.
# The kernel and busybox are unpacked from their .debs in
# build-test/pwm-chip-check/, never installed. Argument: the kernel release
# (default: the one linux-image-arm64 depends on now). Exits non-zero on any
# check missing or failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh system
dpkg --print-foreign-architectures | grep -qx arm64 || {
  echo "$0: arm64 is not among apt's architectures (scripts/setup.sh arm64)" >&2
  exit 1
}
release=${1:-$(scripts/system/arm64-kernel-version.sh)}
# Boot and checks take seconds under TCG; a hang is a failure, not a wait.
boot_timeout=180
scratch=$PWD/build-test/pwm-chip-check
mkdir -p "$scratch/debs"

ko=$(scripts/system/build-pwm-chip.sh build-test/pwm-chip "$release")
# get PACKAGE: its arm64 .deb in the scratch directory, fetched once.
get() {
  local said
  [ -n "$(ls "$scratch/debs/$1"_*.deb 2>/dev/null)" ] && return 0
  said=$(cd "$scratch/debs" && apt-get download -qq "$1:arm64" 2>&1) || { echo "$said" >&2; return 1; }
}
get "linux-image-$release"
get busybox-static
rm -rf "$scratch/kernel" "$scratch/busybox" "$scratch/initramfs"
mkdir -p "$scratch/kernel" "$scratch/busybox" "$scratch/initramfs"/{bin,proc,sys,dev,tmp}
dpkg-deb -x "$(ls "$scratch/debs/linux-image-$release"_*.deb)" "$scratch/kernel"
dpkg-deb -x "$(ls "$scratch/debs"/busybox-static_*.deb)" "$scratch/busybox"

initramfs=$scratch/initramfs
cp "$scratch/busybox/bin/busybox" "$initramfs/bin/"
cp scripts/system/pwm-chip-init.sh "$initramfs/init"
chmod +x "$initramfs/init"
cp "$ko" "$initramfs/"
cp "$scratch/kernel/lib/modules/$release/kernel/drivers/input/keyboard/gpio_keys.ko" "$initramfs/"
(cd "$initramfs" && find . | cpio -o -H newc --quiet | gzip -1) >"$scratch/initrd.gz"

console=$scratch/console.log
timeout "$boot_timeout" qemu-system-aarch64 -M virt -cpu cortex-a57 -m 512 -smp 2 -nographic -no-reboot \
  -kernel "$scratch/kernel/boot/vmlinuz-$release" -initrd "$scratch/initrd.gz" \
  -append "console=ttyAMA0 panic=-1 quiet" </dev/null >"$console" 2>&1 || true
tr -d '\r' <"$console" >"$console.txt"

checks=(load chip-0 write log-period log-duty log-enable log-channel-1 debugfs-0 debugfs-1 re-export stamp-monotonic same-value same-value-unlogged
  duty-above-period duty-above-period-unlogged refuse-knob refuse log-refused refuse-kept-state refuse-cleared
  stall-logged stall-hangs stall-released stall-write-ok stall-applied stall-state
  signal-stalled signal-hangs kill-ends kill-no-write
  rmmod-busy unbind-stalled unbind-ends unbind-enodev unbind-logged unbind-chip-gone rmmod rmmod-knobs-gone
  channels-0-refused channels-3 channels-3-rmmod
  unload-stalled unload-stalled-write unload-forced unload-ends unload-enodev unload-gone no-oops)
failed=0
for name in "${checks[@]}"; do
  grep -qx "CHECK $name ok" "$console.txt" || { echo "missing or failed: $name"; failed=1; }
done
grep -q '^CHECK-END' "$console.txt" || { echo "the VM's checks did not run to their end"; failed=1; }
# Every log line of the module has the form the stage's trace reader expects.
if grep '^LOG ' "$console.txt" | grep -Ev '^LOG \[ *[0-9]+\.[0-9]+\] boatd_test_pwm: channel [0-9]+ period [0-9]+ duty [0-9]+ enabled [01] (applied|refused|stalled|killed|removed) at [0-9]+$'; then
  echo "log lines of another form (above)"
  failed=1
fi
grep -E '^(CHECK|LOG|GPIO|gpio| gpio|  )' "$console.txt" || true
if [ "$failed" -ne 0 ]; then
  echo "--- console ($console)"
  tail -n 80 "$console.txt"
  echo "PWM chip check FAILED"
  exit 1
fi
echo "PWM chip check passed on $release"
