#!/usr/bin/env bash
# Installs what is missing, builds the plain build (build/) and runs the
# benchmarks, each beside its peer in the same run, then prints one table:
#   build/bin/http_delivery_bench  the plug-in against a local nginx location
#       answering 200, sequential beside wrk -c1 -t1 and parallel beside
#       wrk -c6 -t2 (same location, same 49-byte body); fire-to-arrival at a
#       paced 1000/s beside a raw-socket client (same recording server);
#   build/bin/request_cost_bench   host-thread time per OCTFireTrigger (one
#       action, and per action of a firing of eight) and heap per queued
#       request, beside minimal C++;
#   build/bin/ringfile_bench       the ring file and the stored-request path
#       beside a plain file of the same bytes;
#   build/bin/saf_request_bench    the store-and-forward request path, when
#       that program is built ("not built" otherwise);
#   build/bin/outage_soak_bench    values fired while the server is killed
#       and restarted: it fails when one is lost (no row in the table).
# Every program's full output is shown, with the machine's load (uptime) at
# its start and end: the machine may be shared.
#
# Settings (environment):
#   OCT_BENCH_SECONDS=S   each measured window (default 5)
#   OCT_BENCH_REPEATS=N   repeats of every comparison (default 3)
#   OCT_BENCH_QUICK=1     a quick check: 2 s windows, one repeat, no soak
#   OCT_BENCH_NO_BUILD=1  use build/ as it is
#   OCT_BENCH_NO_SOAK=1   no outage soak
# Arguments go to the HTTP delivery benchmark (build/bin/http_delivery_bench
# --help). It needs /usr/sbin/nginx and /usr/bin/wrk (nginx-light and wrk).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
started="$(date +%s)"
echo "bench: started $(date -u '+%Y-%m-%d %H:%M:%S UTC') on $(git rev-parse --short HEAD 2>/dev/null || echo '?')"

if [ "${OCT_BENCH_QUICK:-0}" = 1 ]; then
  export OCT_BENCH_SECONDS="${OCT_BENCH_SECONDS:-2}" OCT_BENCH_REPEATS="${OCT_BENCH_REPEATS:-1}"
  OCT_BENCH_NO_SOAK=1
fi
export OCT_BENCH_SECONDS="${OCT_BENCH_SECONDS:-5}" OCT_BENCH_REPEATS="${OCT_BENCH_REPEATS:-3}"

if [ "${OCT_BENCH_NO_BUILD:-0}" != 1 ]; then
  bash scripts/setup.sh
  bash scripts/build.sh build ""
fi

out="$(mktemp -d /tmp/oct-bench-XXXXXX)"
trap 'rm -rf "$out"' EXIT
status=0

# run NAME PROGRAM ARGS...: runs it with its output shown and kept in
# $out/NAME; a failure makes the whole run fail.
run() {
  local name="$1"
  shift
  echo
  echo "=== $name: $*"
  echo "=== $name: load at start: $(uptime)"
  local begin
  begin="$(date +%s)"
  if ! "$@" 2>&1 | tee "$out/$name"; then
    echo "=== $name: FAILED"
    status=1
  fi
  echo "=== $name: load at end: $(uptime)"
  echo "=== $name: took $(($(date +%s) - begin)) s"
}

run http build/bin/http_delivery_bench --seconds "$OCT_BENCH_SECONDS" --repeats "$OCT_BENCH_REPEATS" "$@"
run cost build/bin/request_cost_bench --seconds "$OCT_BENCH_SECONDS" --repeats "$OCT_BENCH_REPEATS"
# The cost per action when eight actions of one connection share a firing.
run cost-shared build/bin/request_cost_bench --part shared --seconds "$OCT_BENCH_SECONDS" --repeats "$OCT_BENCH_REPEATS"
run ringfile build/bin/ringfile_bench
saf=build/bin/saf_request_bench
if [ -x "$saf" ]; then
  run saf "$saf"
fi
if [ "${OCT_BENCH_NO_SOAK:-0}" != 1 ]; then
  # Values fired while the server is killed and restarted: nothing may be
  # lost (build/bin/outage_soak_bench --help for longer runs).
  run soak build/bin/outage_soak_bench
fi

# The table: the rows in a fixed order, each "ROW<TAB>what<TAB>ours<TAB>
# peer<TAB>ratio<TAB>goal" from the program that measured it.
rows() { # FILE PATTERN
  [ -f "$out/$1" ] && grep -a "^ROW	$2" "$out/$1" || true
}
{
  rows http "sequential delivered"
  rows http "parallel delivered"
  rows cost "host-thread"
  rows cost-shared "host-thread"
  rows cost "memory"
  rows ringfile "stored REST"
  if [ -x "$saf" ]; then
    if grep -qa '^ROW	' "$out/saf"; then
      rows saf ""
    else
      printf 'ROW\tstore-and-forward path (saf_request_bench)\tits output above\t\t\t\n'
    fi
  else
    printf 'ROW\tstore-and-forward path (saf_request_bench)\tnot built\t\t\t\n'
  fi
  rows ringfile "ring file"
  rows http "fire-to-arrival"
} >"$out/table"

echo
echo "=== the table: median (min-max) of $OCT_BENCH_REPEATS repeat(s), ${OCT_BENCH_SECONDS} s windows" \
  "(the ring file: its own record counts); ratio = ours / peer of the same repeat"
awk -F'\t' '
  { n++; for (i = 2; i <= 6; i++) { cell[n, i] = $i; if (length($i) > width[i]) width[i] = length($i) } }
  END {
    head[2] = "What"; head[3] = "ours"; head[4] = "peer"; head[5] = "ratio"; head[6] = "goal"
    for (i = 2; i <= 6; i++) if (length(head[i]) > width[i]) width[i] = length(head[i])
    line = ""; for (i = 2; i <= 6; i++) line = line sprintf("| %-" width[i] "s ", head[i]); print line "|"
    line = ""; for (i = 2; i <= 6; i++) { d = ""; for (k = 0; k < width[i]; k++) d = d "-"; line = line "|-" d "-" } print line "|"
    for (r = 1; r <= n; r++) { line = ""; for (i = 2; i <= 6; i++) line = line sprintf("| %-" width[i] "s ", cell[r, i]); print line "|" }
  }' "$out/table"
echo
echo "bench: load at the end: $(uptime)"
echo "bench: the whole run took $(($(date +%s) - started)) s; $([ "$status" = 0 ] && echo 'every step succeeded' || echo 'a step FAILED (see above)')"
exit "$status"
