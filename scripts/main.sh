#!/usr/bin/env bash
# Installs what is missing, builds, and runs the reference host with the
# example configuration, printing the plug-in's traces.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build"
exec "$root/build/bin/octhost" --level 3 "$root/host/examples/example.conf" -instance Example
