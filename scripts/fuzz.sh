#!/usr/bin/env bash
# Builds the libFuzzer targets of bench/ with clang and runs each over its
# seed corpus in bench/corpus/<name> for FUZZ_SECONDS (default 15), FUZZ_JOBS
# (default 2) at a time. A crash, a leak or a hang fails the run; its input
# is copied into the target's corpus folder (add it to the repository once
# the fault is mended) and printed in hex.
#   scripts/fuzz.sh               every target
#   scripts/fuzz.sh json tmpl     only these
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-15}
jobs=${FUZZ_JOBS:-2}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in bench/corpus/*/; do targets+=("$(basename "$d")"); done
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMERET_BUILD_BENCH=ON -DLUMERET_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d "${TMPDIR:-/tmp}/lm-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT

# One target: new inputs go to a scratch corpus (the kept seeds are only
# read), findings to $work/<name>/.
run_one() {
  local name=$1 out=$work/$1
  mkdir -p "$out/corpus" "$out/found"
  if build-fuzz/bench/"fuzz_$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/found/" "$out/corpus" "bench/corpus/$name" \
      >"$out/log" 2>&1; then
    echo "fuzz_$name: clean, $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/log" | grep -o '[0-9]*$') runs in ${seconds}s"
  else
    echo "fuzz_$name: FAILED"
    touch "$out/failed"
  fi
}
export -f run_one
export work seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {}

status=0
for name in "${targets[@]}"; do
  out=$work/$name
  [ -f "$out/failed" ] || continue
  status=1
  echo "---- fuzz_$name log (end) ----"
  tail -n 60 "$out/log"
  for f in "$out"/found/*; do
    [ -f "$f" ] || continue
    kept="bench/corpus/$name/$(basename "$f")"
    cp "$f" "$root/$kept"
    echo "---- input kept as $kept ($(stat -c %s "$f") bytes), in hex: ----"
    od -An -tx1 -v "$f" | head -c 65536
  done
done
exit $status
