#!/usr/bin/env bash
# Builds the tests' PWM chip module (pwm-chip/) for Debian's arm64 kernel
# KERNEL_VERSION (a release such as 6.1.0-60-arm64; arm64-kernel-version.sh
# names the archive's current one), against Debian's own headers for it,
# unpacked under OUTDIR, never installed. Prints the path of the .ko.
# A build is kept in OUTDIR under a key of its inputs (the release, this
# script and the module's sources): a second call only prints the path.
# Needs arm64 among apt's architectures (scripts/setup.sh arm64) and the
# packages of scripts/packages/system.txt.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 OUTDIR KERNEL_VERSION (e.g. 6.1.0-60-arm64)" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
release=$2
case $release in
  *-arm64) ;;
  *) echo "$0: $release is not a release of Debian's arm64 kernel (NAME-arm64)" >&2; exit 2 ;;
esac
module=boatd_test_pwm

key=$({ echo "$release"; cat "$here/build-pwm-chip.sh" "$here"/pwm-chip/*; } | sha256sum | cut -c1-16)
build=$out/$module-$key
if [ -f "$build/$module.ko" ]; then
  echo "$build/$module.ko"
  exit 0
fi

# fetch DIR PACKAGE...: apt-get download, the packages alone into DIR; what
# apt said only when it failed (as root it warns of its unsandboxed fetch).
fetch() {
  local dir=$1 said
  shift
  said=$(cd "$dir" && apt-get download -qq "$@" 2>&1) || { echo "$said" >&2; return 1; }
}

# The headers of the flavour (arm64), the common tree they include (all) and
# the kbuild programs of this machine's architecture, all of one version.
headers=$out/headers-$release
tree=$headers/root/usr/src/linux-headers-$release
if [ ! -f "$headers/ready" ]; then
  rm -rf "$headers"
  mkdir -p "$headers/debs" "$headers/root"
  # The image's kernel is the archive's of today (mmdebstrap reads it afresh):
  # this machine's lists may be older than a kernel update, so they are read
  # again once before the headers count as missing.
  if ! fetch "$headers/debs" "linux-headers-$release:arm64" 2>/dev/null; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    fetch "$headers/debs" "linux-headers-$release:arm64" || {
      echo "$0: no linux-headers-$release for arm64 in apt's lists (arm64 added?)" >&2
      exit 1
    }
  fi
  flavour=$(ls "$headers"/debs/linux-headers-"$release"_*_arm64.deb)
  version=$(dpkg-deb -f "$flavour" Version)
  depends=$(dpkg-deb -f "$flavour" Depends)
  common=$(grep -o 'linux-headers-[^ ,]*-common' <<<"$depends" | head -n 1)
  kbuild=$(grep -o 'linux-kbuild-[0-9.]*' <<<"$depends" | head -n 1)
  fetch "$headers/debs" "$common=$version" "$kbuild=$version"
  for deb in "$headers"/debs/*.deb; do dpkg-deb -x "$deb" "$headers/root"; done
  [[ -f $tree/Makefile && -d $tree/scripts/mod ]] || {
    echo "$0: the headers of $release are not whole in $headers (got: $(ls "$headers/debs"))" >&2
    exit 1
  }
  # The flavour's Makefile includes the common tree by its installed path;
  # its scripts and tools are relative links, right where unpacked.
  sed -i "s|^include /usr/src/|include $headers/root/usr/src/|" "$tree/Makefile"
  touch "$headers/ready"
fi

rm -rf "$build.tmp"
mkdir -p "$build.tmp"
cp "$here"/pwm-chip/* "$build.tmp/"
# (BTF needs the kernel's vmlinux, which no package ships: not wanted here.)
make -s -C "$tree" M="$build.tmp" ARCH=arm64 CROSS_COMPILE=aarch64-linux-gnu- modules 2>&1 |
  { grep -v '^Skipping BTF generation' || true; } >&2
# Built for the very kernel, or the kernel would refuse it at insmod.
magic=$(strings "$build.tmp/$module.ko" | grep '^vermagic=' || true)
[[ $magic == "vermagic=$release "* ]] || {
  echo "$0: $module.ko is not built for $release: $magic" >&2
  exit 1
}
# Only the build of these inputs is kept.
for old in "$out/$module"-*; do [ "$old" = "$build.tmp" ] || rm -rf "$old"; done
mv "$build.tmp" "$build"
echo "$build/$module.ko"
