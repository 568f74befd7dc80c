#!/usr/bin/env bash
# Cold and warm indexing on SQLite with the search's trigram table kept
# ("tri": entry writes note pending ids, the table catches up after the run,
# timed apart) and without it ("none"), same binary, one run, on one
# generated tree; cold runs twice in both orders. Then the search classes
# with the table caught up and with it dropped (scan).
#   bench/index_trigram.sh [projects] [entries-per-project]   (default 100 x 500)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
PROJECTS=${1:-100}
PER=${2:-500}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF -DLUMERET_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j4 --target bench_index >/dev/null
BENCH=$PWD/build-bench/bench/bench_index
work=$(bench_work_dir tri)
trap 'rm -rf "$work"' EXIT

python3 bench/gen_docs.py "$work/tri" "$PROJECTS" "$PER"
mkdir -p "$work/none"
cp -al "$work/tri/docbase_en" "$work/none/docbase_en"  # one tree: a change shows in both
for d in tri none; do
  cp -r install language "$work/$d/"
  printf '{"database": {"type": "sqlite3", "sqlite3": {"database": "data/bench.db"}}, "document": {"root": "docbase_en"}, "token": {"secret": "bench-secret"}}' >"$work/$d/config.json"
done
cp "$work/tri/"*.txt "$work/none/"
run() {  # run LABEL DIR MODE
  printf '%-26s ' "$1"; "$BENCH" "$3" "$work/$2" 2>/dev/null
}
uptime
run "cold, none" none index-notri
run "cold, tri" tri index
rm -rf "$work/none/data" "$work/tri/data"
run "cold again, tri" tri index
run "cold again, none" none index-notri
run "warm, none" none index-notri
run "warm, tri" tri index
# Every 100th entry file changed in place (both trees share the files).
find "$work/tri/docbase_en" -name '*.md' ! -name 'README.md' | sort | awk 'NR % 100 == 0' |
  while read -r f; do printf '\nChanged for the warm run.\n' >>"$f"; done
run "warm 1% changed, none" none index-notri
run "warm 1% changed, tri" tri index
du -sh "$work/none/data" "$work/tri/data"
uptime
echo "== SQLite, trigram table";  "$BENCH" search "$work/tri" 2>/dev/null
echo "== SQLite, every entry waiting to be tokenised"; "$BENCH" search-waiting "$work/tri" 2>/dev/null
echo "== SQLite, scan";           "$BENCH" search-scan "$work/tri" 2>/dev/null
uptime
