#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for a bounded time (seconds, default 30) on a copy of
# its seed corpus, so the corpus in the checkout stays as committed. Targets run several at a
# time (LUMI_FUZZ_JOBS, default half the processors, at most 6), so that the whole stage takes
# a few minutes. A finding (crash, leak, sanitizer report, timeout) prints the end of the
# target's log and fails the run; the input that caused it is kept in the work folder named
# there.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
targets=(build/fuzz/fuzz/fuzz_*)
[ -x "${targets[0]}" ] || { echo "no fuzz targets in build/fuzz (cmake --workflow --preset fuzz)"; exit 1; }
cores="$(nproc 2>/dev/null || echo 2)"
jobs="${LUMI_FUZZ_JOBS:-$(( cores / 2 > 6 ? 6 : (cores / 2 < 1 ? 1 : cores / 2) ))}"
work="$(mktemp -d "${TMPDIR:-/tmp}/lumi-fuzz.XXXXXX")"

# One target: its log in the work folder, and a status file read after all have ended.
run_one() {
  local t="$1" name
  name="$(basename "$t")"
  mkdir -p "$work/$name"
  cp fuzz/corpus/"$name"/* "$work/$name"/ 2>/dev/null || true
  # Small quarantine: the engine targets make large images, and the default keeps 256 MB.
  if ASAN_OPTIONS="quarantine_size_mb=32:malloc_context_size=10:detect_leaks=1" \
     UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
     timeout $((seconds + 120)) "$t" "$work/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
       -artifact_prefix="$work/$name-" -print_final_stats=1 > "$work/$name.log" 2>&1; then
    local runs
    runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$name.log" | grep -o '[0-9]*$' || echo '?')"
    echo "$name: $runs runs, no finding"
    echo ok > "$work/$name.status"
  else
    echo "$name: FINDING (log and input in $work)"
    echo finding > "$work/$name.status"
  fi
}

running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait || true

status=0
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  if [ "$(cat "$work/$name.status" 2>/dev/null)" != ok ]; then
    echo "---- $name"
    tail -n 60 "$work/$name.log" 2>/dev/null || echo "(no log)"
    status=1
  fi
done
[ "$status" -ne 0 ] || rm -rf "$work"
exit "$status"
