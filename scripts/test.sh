#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest: in the
# plain build, the address+undefined sanitizer build and the thread sanitizer
# build; builds everything with clang and the lock annotations checked
# (compile only: a breach of a lock rule, or any clang warning, fails the
# build); then runs the fuzz targets (scripts/fuzz.sh) for OCT_FUZZ_SECONDS
# each (default 30). OCT_TEST_BUILDS chooses a subset, e.g.
# OCT_TEST_BUILDS="plain".
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"

builds="${OCT_TEST_BUILDS:-plain address thread clang fuzz}"
jobs="$(nproc 2>/dev/null || echo 2)"
status=0
for build in $builds; do
  case "$build" in
    plain) dir="$root/build"; sanitize="" ;;
    address) dir="$root/build-asan"; sanitize="address" ;;
    thread) dir="$root/build-tsan"; sanitize="thread" ;;
    clang)
      # The same code as the plain build, so its tests are not run again.
      echo "=== clang build (lock annotations checked): $root/build-clang"
      if ! bash "$root/scripts/build.sh" "$root/build-clang" "" clang; then
        status=1
      fi
      continue ;;
    fuzz)
      echo "=== fuzz build: $root/build-fuzz"
      if ! bash "$root/scripts/fuzz.sh" "${OCT_FUZZ_SECONDS:-30}"; then
        status=1
      fi
      continue ;;
    *) echo "test: unknown build '$build'" >&2; exit 2 ;;
  esac
  echo "=== $build build: $dir"
  bash "$root/scripts/build.sh" "$dir" "$sanitize"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  # The MongoDB driver keeps its counters in a shared-memory segment named
  # after the process id; a segment left by a process that did not clean up
  # (a test kills some) makes a later process with the same id print
  # "Falling back to malloc for counters" on standard error, which the
  # tests of octhost's output read. Nothing here reads those counters.
  export MONGOC_DISABLE_SHM=1
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600; then
    status=1
  fi
done
exit $status
