#!/usr/bin/env bash
# Entry search on a generated 50k-entry index, SQLite and MariaDB, in one
# run: each query class (full-text hits, misses that take the LIKE
# fallback, project-name terms, inner parts of words, the last reachable
# page, one- and two-character terms) with the trigram and word tables
# ("search") and without them ("search-scan": every LIKE search scans, as
# before the tables existed). MariaDB is a server of scripts/mariadb-test.sh
# with its data folder on /dev/shm when there is one, first with the test
# server's 64 MB buffer pool, then with 512 MB that holds the entries; it
# runs at most MYSQL_QUERIES queries a class (default 0: all, as SQLite).
# MariaDB indexes twice: with the word tables and their triggers, and
# without them ("notri", as before they existed) into a second database.
# Besides the latencies (p50, p99, max) each class counts the answers cut
# short by the time budget; then each MariaDB run's answers are compared
# with SQLite's (total, capped, the first page's url_paths), per class.
#   bench/search_50k.sh [projects] [entries-per-project]   (default 100 x 500)
#   DOCS=<dir> bench/search_50k.sh   uses a tree gen_docs.py wrote there
#                  (TMPDIR=<dir> puts the work folder beside it, for links)
#   BENCH_BIN=<path> bench/search_50k.sh   uses that bench_index program
#   BASE=<commit> bench/search_50k.sh   also runs that commit's search (built
#                  from an exported copy with this bench program), first
#   RESULTS_DIR=<dir> bench/search_50k.sh   keeps every answer there
#                  (results-*.tsv, one line each; otherwise in the work folder)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
PROJECTS=${1:-100}
PER=${2:-500}
MYSQL_QUERIES=${MYSQL_QUERIES:-0}
JOBS=${JOBS:-3}
if [ -n "${BENCH_BIN:-}" ]; then
  BENCH=$BENCH_BIN  # a bench_index built elsewhere
else
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF -DLUMERET_BUILD_BENCH=ON >/dev/null
  cmake --build build-bench --target bench_index -j"$JOBS" >/dev/null
  BENCH=$PWD/build-bench/bench/bench_index
fi
# shellcheck source=scripts/mariadb-test.sh
source scripts/mariadb-test.sh
work=$(bench_work_dir search)
trap 'mariadb_test_stop; rm -rf "$work"' EXIT
results=${RESULTS_DIR:-$work}
mkdir -p "$results"
rm -f "$results"/results-*.tsv

BASE_BENCH=""
if [ -n "${BASE:-}" ]; then
  mkdir -p "$work/base"
  git archive "$BASE" | tar -x -C "$work/base"
  cp bench/bench_index.cpp "$work/base/bench/bench_index.cpp"
  cmake -S "$work/base" -B "$work/base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF \
    -DLUMERET_BUILD_BENCH=ON >/dev/null
  cmake --build "$work/base/build" --target bench_index -j"$JOBS" >/dev/null
  BASE_BENCH=$work/base/build/bench/bench_index
  echo "base: $BASE ($(git rev-parse --short "$BASE")), this tree: $(git rev-parse --short HEAD)$(git diff --quiet || echo ' + changes')"
fi

if [ -z "${MARIADB_TEST_TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export MARIADB_TEST_TMPDIR=/dev/shm; fi
mariadb_test_start
mariadb --no-defaults -S "$MARIADB_TEST_DIR/mysqld.sock" -uroot \
  -e "CREATE DATABASE lm_bench CHARACTER SET utf8mb4; CREATE DATABASE lm_bench_notri CHARACTER SET utf8mb4"

if [ -n "${DOCS:-}" ]; then
  # A tree gen_docs.py wrote before (its docbase_en and query lists).
  mkdir -p "$work/sqlite"
  # Links fail across file systems, after making the folder: copied then,
  # into a fresh folder (else the tree lands one level down, as one project).
  if ! cp -al "$DOCS/docbase_en" "$work/sqlite/docbase_en" 2>/dev/null; then
    rm -rf "$work/sqlite/docbase_en"
    cp -a "$DOCS/docbase_en" "$work/sqlite/docbase_en"
  fi
  cp "$DOCS/"*.txt "$work/sqlite/"
else
  python3 bench/gen_docs.py "$work/sqlite" "$PROJECTS" "$PER"
fi
for d in mysql notri; do
  mkdir -p "$work/$d"
  cp -al "$work/sqlite/docbase_en" "$work/$d/docbase_en"
done
for d in sqlite mysql notri; do
  cp -r install language "$work/$d/"
  cp "$work/sqlite/"*.txt "$work/mysql/" 2>/dev/null || true
done
printf '{"database": {"type": "sqlite3", "sqlite3": {"database": "data/bench.db"}}, "document": {"root": "docbase_en"}, "token": {"secret": "bench-secret"}}' >"$work/sqlite/config.json"
printf '{"database": {"type": "mysql", "prefix": "lm_", "mysql": {"host": "127.0.0.1", "port": "%s", "user": "root", "password": "lmtest", "database": "lm_bench"}}, "document": {"root": "docbase_en"}, "token": {"secret": "bench-secret"}}' \
  "$LUMERET_TEST_MYSQL_PORT" >"$work/mysql/config.json"
sed 's/"lm_bench"/"lm_bench_notri"/' "$work/mysql/config.json" >"$work/notri/config.json"
cp "$work/sqlite/"*.txt "$work/notri/" 2>/dev/null || true
uptime
# Prints what the program logged about failures, if anything.
failures() { grep -i 'error\|fail' "$1" | grep -v 'errors 0' | head -5 || true; }
for d in sqlite mysql; do
  printf '%-6s index  ' "$d"; "$BENCH" index "$work/$d" 2>"$work/index-$d.log"; failures "$work/index-$d.log"
done
printf '%-6s index-notri  ' mysql; "$BENCH" index-notri "$work/notri" 2>"$work/index-notri.log"
failures "$work/index-notri.log"
uptime

# Runs one mode with the base program (when there is one), then this one;
# with RESULTS=<name>, this one's answers go to $results/results-<name>.tsv
# (the base's to results-<name>-base.tsv).
both() {
  local label=$1; shift
  local to=${RESULTS:+$results/results-$RESULTS}
  if [ -n "$BASE_BENCH" ]; then
    echo "== $label, base"
    BENCH_RESULTS=${to:+$to-base.tsv} "$BASE_BENCH" "$@" 2>/dev/null || echo "(base run failed: $?)"
  fi
  echo "== $label"; BENCH_RESULTS=${to:+$to.tsv} "$BENCH" "$@" 2>/dev/null
}
# Per class, how many answers of a MariaDB run equal SQLite's.
against_sqlite() {
  local name=$1
  for r in "$name" "$name-base"; do
    [ -f "$results/results-$r.tsv" ] || continue
    echo "== answers of $r equal to SQLite's"
    "$BENCH" compare "$results/results-sqlite.tsv" "$results/results-$r.tsv"
  done
}
RESULTS=sqlite both "SQLite, trigram table" search "$work/sqlite"
uptime
RESULTS=mysql64 both "MariaDB, 64 MB buffer pool" search "$work/mysql" "$MYSQL_QUERIES"
uptime
mariadb --no-defaults -S "$MARIADB_TEST_DIR/mysqld.sock" -uroot -e "SET GLOBAL innodb_buffer_pool_size = 536870912"
# The resize runs in the background: wait for it, then fill the pool (a
# few queries were not enough: the first pass after it ran slow).
for _ in $(seq 1 60); do
  status=$(mariadb --no-defaults -S "$MARIADB_TEST_DIR/mysqld.sock" -uroot -N \
    -e "SHOW STATUS LIKE 'Innodb_buffer_pool_resize_status'" | cut -f2-)
  case "$status" in *"Completed"* | "") break ;; esac
  sleep 1
done
"$BENCH" search "$work/mysql" 100 >/dev/null 2>&1 || true
RESULTS=mysql512 both "MariaDB, 512 MB buffer pool" search "$work/mysql" "$MYSQL_QUERIES"
uptime
against_sqlite mysql64
against_sqlite mysql512
both "SQLite, scan" search-scan "$work/sqlite"
uptime
