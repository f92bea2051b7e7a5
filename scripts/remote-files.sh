#!/usr/bin/env bash
# The remote-control page with everything it loads, into one folder: the page
# (web/public), the npm mqtt package's browser bundle and Leaflet (from
# web/node_modules, as npm ci installs them from the lock file). The run
# command serves this folder; the boatd-remote package installs the same.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 FOLDER" >&2; exit 2; }
web=$(cd "$(dirname "$0")/../web" && pwd)
out=$1
for file in mqtt/dist/mqtt.min.js leaflet/dist/leaflet.js leaflet/dist/leaflet.css; do
  [ -f "$web/node_modules/$file" ] || { echo "$0: no web/node_modules/$file: run npm ci in web/" >&2; exit 1; }
done
mkdir -p "$out/leaflet"
cp "$web"/public/* "$out/"
cp "$web/node_modules/mqtt/dist/mqtt.min.js" "$out/"
cp "$web/node_modules/leaflet/dist/leaflet.js" "$web/node_modules/leaflet/dist/leaflet.css" "$out/leaflet/"
