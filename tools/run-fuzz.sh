#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for a bounded time (seconds, default 30) on a copy of
# its seed corpus, so the corpus in the checkout stays as committed. A finding (crash, leak,
# sanitizer report, timeout) prints the end of the target's log and fails the run; the input
# that caused it is kept in the work folder named there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
targets=(build/fuzz/fuzz/fuzz_*)
[ -x "${targets[0]}" ] || { echo "no fuzz targets in build/fuzz (cmake --workflow --preset fuzz)"; exit 1; }
work="$(mktemp -d "${TMPDIR:-/tmp}/lumi-fuzz.XXXXXX")"
status=0
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  mkdir -p "$work/$name"
  cp fuzz/corpus/"$name"/* "$work/$name"/ 2>/dev/null || true
  # Small quarantine: the engine targets make large images, and the default keeps 256 MB.
  if ASAN_OPTIONS="quarantine_size_mb=32:malloc_context_size=10:detect_leaks=1" \
     UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
     timeout $((seconds + 120)) "$t" "$work/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
       -artifact_prefix="$work/$name-" -print_final_stats=1 > "$work/$name.log" 2>&1; then
    runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || echo '?')"
    echo "$name: $runs runs, no finding"
  else
    echo "$name: FINDING (log and input in $work)"
    tail -n 60 "$work/$name.log"
    status=1
  fi
done
[ "$status" -ne 0 ] || rm -rf "$work"
exit "$status"
