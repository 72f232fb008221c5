#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh [BUILD_DIR] [SANITIZER] [COMPILER]
# SANITIZER is empty (default), "address" (address+undefined) or "thread".
# COMPILER is empty (default: CMake's choice, GCC on Debian) or "clang",
# which builds with clang and checks the lock annotations
# (OCT_THREAD_SAFETY): a breach of a lock rule does not compile.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${1:-$root/build}"
sanitize="${2:-}"
compiler="${3:-}"
jobs="$(nproc 2>/dev/null || echo 2)"

options=(-DOCT_WERROR=ON -DOCT_SANITIZE="$sanitize")
case "$compiler" in
  "") ;;
  clang)
    export CC=clang CXX=clang++
    options+=(-DOCT_THREAD_SAFETY=ON) ;;
  *) echo "build: COMPILER must be empty or 'clang', not '$compiler'" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$build_dir" "${options[@]}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
