#!/usr/bin/env bash
# Prints the kernel release that Debian's linux-image-arm64 now depends on
# (e.g. 6.1.0-60-arm64): the kernel an image built from the archive today
# boots, and so the headers a module for it is built against. Reads apt's
# lists of this machine (arm64 among its architectures; apt-get update first
# for the archive's current state).
set -euo pipefail
depends=$(apt-cache show --no-all-versions linux-image-arm64:arm64 | sed -n 's/^Depends: //p')
release=$(grep -o 'linux-image-[0-9][^ ,]*-arm64' <<<"$depends" | head -n 1)
[ -n "$release" ] || { echo "linux-image-arm64:arm64 names no kernel: $depends" >&2; exit 1; }
echo "${release#linux-image-}"
