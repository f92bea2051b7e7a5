#!/bin/sh
# mmdebstrap's customize hook for the test VM's image: $1 is the new root.
# A small Debian 12 that boots under qemu, reaches the network of qemu's user
# mode only (static address, no DHCP wait), and lets the test in over ssh
# with the key of its run, which the VM reads from qemu's firmware
# configuration at boot (no key is baked into the image).
set -eu
root=$1

echo boat >"$root/etc/hostname"
printf '127.0.0.1\tlocalhost\n127.0.1.1\tboat\n' >"$root/etc/hosts"
printf '/dev/vda\t/\text4\terrors=remount-ro\t0\t1\n' >"$root/etc/fstab"

mkdir -p "$root/etc/systemd/network"
cat >"$root/etc/systemd/network/10-qemu.network" <<'NETWORK'
[Match]
Name=en* eth*

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
LinkLocalAddressing=no
IPv6AcceptRA=no
NETWORK

cat >"$root/usr/local/sbin/boatd-test-key" <<'KEY'
#!/bin/sh
# The test run's ssh key, from qemu's firmware configuration.
set -eu
modprobe qemu_fw_cfg
key=/sys/firmware/qemu_fw_cfg/by_name/opt/org.boatd/ssh-key/raw
for _ in $(seq 100); do [ -e "$key" ] && break; sleep 0.1; done
install -D -m 600 "$key" /root/.ssh/authorized_keys
KEY
chmod 755 "$root/usr/local/sbin/boatd-test-key"
cat >"$root/etc/systemd/system/boatd-test-key.service" <<'UNIT'
[Unit]
Description=ssh key of the test run, from qemu's firmware configuration
Before=ssh.service

[Service]
Type=oneshot
ExecStart=/usr/local/sbin/boatd-test-key

[Install]
WantedBy=ssh.service
UNIT

cat >"$root/etc/ssh/sshd_config.d/boatd-test.conf" <<'SSHD'
PasswordAuthentication no
KbdInteractiveAuthentication no
UseDNS no
SSHD

# Nothing that would run at random moments of a test.
chroot "$root" systemctl enable systemd-networkd.service boatd-test-key.service
chroot "$root" systemctl mask apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer fstrim.timer \
  systemd-tmpfiles-clean.timer getty@tty1.service
# The journal kept on disk, as on a board whose owner reads it after a reboot.
mkdir -p "$root/var/log/journal"
