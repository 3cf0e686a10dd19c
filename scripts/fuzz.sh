#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp) with clang and runs each in turn.
#   scripts/fuzz.sh [seconds-per-target] [target...]
# Default: 60 seconds for every target. Seeds come from fuzz/corpus/<target>/; new
# inputs go to $build/corpus/<target>/ and crash inputs to $build/artifacts/. One
# fuzzer process runs at a time. Fails on the first target that finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=${CRV_FUZZ_BUILD_DIR:-build-fuzz}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCRV_FUZZ=ON -DCRV_BUILD_TESTS=OFF -DCRV_BUILD_BENCH=OFF >/dev/null

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$build" -j"${CRV_FUZZ_JOBS:-2}" --target "${targets[@]}"

mkdir -p "$build/artifacts"
summary=()
for t in "${targets[@]}"; do
  # Inputs longer than a few lines or frames find nothing new and run slowly.
  case "$t" in
    line_reader_fuzz | read_message_fuzz) max_len=12000 ;;
    read_frame_fuzz) max_len=20000 ;;
    *) max_len=4096 ;;
  esac
  mkdir -p "$build/corpus/$t"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  echo "== $t: ${seconds}s, max_len $max_len"
  log="$build/$t.log"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$build/corpus/$t" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "fuzz: $t failed (log $log, inputs in $build/artifacts/)" >&2
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n 1)
  units=$(find "$build/corpus/$t" -type f | wc -l)
  line=$(printf '%-22s %4ss %12s execs %9s/s %6s MB peak %6s corpus' "$t" "$seconds" "${execs:-?}" \
    "$(( ${execs:-0} / (seconds > 0 ? seconds : 1) ))" "${rss:-?}" "$units")
  echo "$line"
  summary+=("$line")
done
echo "== fuzz summary (target, time, executions, per second, peak memory, corpus files)"
printf '%s\n' "${summary[@]}"
echo "fuzz: all targets ran ${seconds}s without a crash"
