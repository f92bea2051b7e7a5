#!/usr/bin/env bash
# Installs what boatd's build, tests and tools need, from Debian's archive.
# Each list in scripts/packages/ names the Debian packages of one part of the work;
# scripts/setup.sh NAME... installs only those lists, no argument all of them.
set -euo pipefail
cd "$(dirname "$0")/packages"

lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=(*.txt)
lists=("${lists[@]%.txt}")

packages=()
for list in "${lists[@]}"; do
  [ -f "$list.txt" ] && mapfile -t -O "${#packages[@]}" packages < <(grep -v '^#' "$list.txt" | grep -v '^$')
done

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Lists may name packages of another architecture (name:arch).
for package in "${missing[@]}"; do
  case "$package" in
    *:*) arch=${package##*:}; dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch" ;;
  esac
done
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
