#!/usr/bin/env bash
# Installs the CouchDB-compatible test server (pouchdb-server, the version
# pinned by tests/support/couchdb/package-lock.json) into a folder of the
# build tree, only when it is missing or the pinned versions changed.
#   scripts/setup-couchdb.sh [FOLDER]
# FOLDER defaults to build/test-peers/couchdb; the test support looks there
# (or where OCT_COUCHDB_MODULES points). Install scripts of the packages are
# not run: the in-memory store needs none of their native parts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
folder="${1:-$root/build/test-peers/couchdb}"
source="$root/tests/support/couchdb"

if [ -f "$folder/package-lock.json" ] && [ -d "$folder/node_modules/pouchdb-server" ] &&
   cmp -s "$source/package-lock.json" "$folder/package-lock.json"; then
  echo "setup: the CouchDB test server is installed in $folder"
  exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
  echo "setup: npm is missing; install the Debian package npm" >&2
  exit 1
fi
mkdir -p "$folder"
cp "$source/package.json" "$source/package-lock.json" "$folder/"
echo "setup: installing the CouchDB test server into $folder"
(cd "$folder" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
