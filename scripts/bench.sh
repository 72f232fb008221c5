#!/usr/bin/env bash
# Installs what is missing, builds the plain build (build/) and runs the HTTP delivery benchmark: the
# plug-in against a local nginx in sequential and parallel mode, beside wrk
# on the same location; then the outage soak (values fired while the server
# is killed and restarted; it fails when one is lost). It needs
# /usr/sbin/nginx and /usr/bin/wrk (the Debian packages nginx-light and wrk).
# Arguments go to the HTTP delivery benchmark; see
#   build/bin/http_delivery_bench --help
# and build/bin/outage_soak_bench --help for the soak's options.
# The store-and-forward ring file has a benchmark of its own,
# build/bin/ringfile_bench, built by the same build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build ""
status=0
build/bin/http_delivery_bench "$@" || status=$?
echo
# Values fired while the server is killed and restarted: nothing may be
# lost (build/bin/outage_soak_bench --help for longer runs).
build/bin/outage_soak_bench || status=$?
echo
echo "bench: the store-and-forward ring file: build/bin/ringfile_bench"
exit "$status"
