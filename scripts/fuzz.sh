#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, address+undefined sanitizer) into
# build-fuzz and runs each for SECONDS (default 60) on a copy of its seed
# corpus. Exits non-zero when a target crashes, leaks, times out or runs out
# of memory; what it found is kept in build-fuzz/fuzz-run/<target>/.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
case "$seconds" in
  ''|*[!0-9]*|0) echo "fuzz: SECONDS must be a positive whole number, not '$seconds'" >&2; exit 2 ;;
esac
build_dir="$root/build-fuzz"
jobs="$(nproc 2>/dev/null || echo 2)"

# Warnings are errors in the GCC builds; clang's own warnings must not stop
# the fuzzers from being built.
CC=clang CXX=clang++ cmake -S "$root" -B "$build_dir" -DOCT_FUZZ=ON -DOCT_SANITIZE=address -DOCT_WERROR=OFF \
  -DOCT_BUILD_TESTS=OFF -DOCT_BUILD_BENCH=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs" --target fuzz_decrypt fuzz_parse fuzz_record fuzz_ring fuzz_resume fuzz_reply fuzz_revision

asan_options="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Leaks inside a library (tests/fuzz/lsan.supp says which and why).
export LSAN_OPTIONS="suppressions=$root/tests/fuzz/lsan.supp:print_suppressions=0"
status=0
for target in fuzz_decrypt fuzz_parse fuzz_record fuzz_ring fuzz_resume fuzz_reply fuzz_revision; do
  name="${target#fuzz_}"
  run_dir="$build_dir/fuzz-run/$target"
  rm -rf "$run_dir"
  mkdir -p "$run_dir/corpus" "$run_dir/artifacts"
  cp "$root/tests/fuzz/corpus/$name/"* "$run_dir/corpus/"
  options=(-max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1
           -artifact_prefix="$run_dir/artifacts/")
  if [ -f "$root/tests/fuzz/$name.dict" ]; then
    options+=(-dict="$root/tests/fuzz/$name.dict")
  fi
  # The targets that reach Qt's JSON parser record full allocation stacks,
  # so that the suppression of its leak can match (about half the speed;
  # the others keep the fast stacks).
  case "$target" in
    fuzz_parse|fuzz_revision) target_asan="$asan_options:fast_unwind_on_malloc=0" ;;
    *) target_asan="$asan_options" ;;
  esac
  echo "=== $target for ${seconds}s (log: $run_dir/log.txt)"
  if ASAN_OPTIONS="$target_asan" "$build_dir/bin/$target" "${options[@]}" "$run_dir/corpus" >"$run_dir/log.txt" 2>&1; then
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$run_dir/log.txt" || true
  else
    echo "fuzz: $target failed; the end of its log:" >&2
    tail -n 40 "$run_dir/log.txt" >&2
    ls "$run_dir/artifacts" >&2
    status=1
  fi
done
exit $status
