#!/usr/bin/env bash
# Installs what is missing, builds, and runs the reference host's demo: a
# receiver on loopback that prints what the plug-in sends it, simulated
# values, and the status page on http://127.0.0.1:8080/ (OCT_STATUS_PORT
# sets another port). Ctrl-C ends it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
exec "$root/build/bin/octhost" demo --status-port "${OCT_STATUS_PORT:-8080}" "$@"
