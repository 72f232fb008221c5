#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Run as root on Debian 12. Idempotent.
set -euo pipefail
# (prometheus brings promtool, which checks the host's /metrics in the tests;
# its own service is not used.)

packages=(
  build-essential cmake pkg-config binutils
  qtbase5-dev libqt5network5
  libmongoc-dev libbson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  locales-all openssl libssl-dev
  clang libclang-rt-14-dev
  tinyproxy nginx-light wrk
  chromium
  prometheus
  dpkg-dev groff-base
  nlohmann-json3-dev libmicrohttpd-dev
)
# Node.js and npm run the CouchDB test server. A machine that already has
# them (from another package source, whose nodejs carries npm) keeps its own:
# Debian's npm would conflict with such a nodejs.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "setup: every package is installed"
else
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]}; run this script as root to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm packages of the test peers, into the build tree.
bash "$(dirname "${BASH_SOURCE[0]}")/setup-couchdb.sh"
