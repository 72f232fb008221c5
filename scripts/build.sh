#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [BUILD_DIR] [SANITIZER]
# SANITIZER is empty (default), "address" (address+undefined) or "thread".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$root/build}"
sanitize="${2:-}"
jobs="$(nproc 2>/dev/null || echo 2)"

cmake -S "$root" -B "$build_dir" -DOCT_WERROR=ON -DOCT_SANITIZE="$sanitize" >/dev/null
cmake --build "$build_dir" -j "$jobs"
