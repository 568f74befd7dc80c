#!/usr/bin/env bash
# Entry search on a generated 50k-entry index, SQLite and MariaDB, in one
# run: each query class (full-text hits, misses that take the LIKE
# fallback, project-name terms, inner parts of words) with the trigram
# table ("search") and without it ("search-scan": every LIKE search scans,
# as before the table existed). MariaDB is the throwaway server of
# scripts/mariadb-test.sh; its LIKE searches scan either way.
#   bench/search_50k.sh [projects] [entries-per-project]   (default 100 x 500)
set -euo pipefail
cd "$(dirname "$0")/.."
PROJECTS=${1:-100}
PER=${2:-500}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF -DLUMERET_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target bench_index >/dev/null
BENCH=$PWD/build-bench/bench/bench_index
# shellcheck source=scripts/mariadb-test.sh
source scripts/mariadb-test.sh
work=$(mktemp -d /tmp/lm-bench-search-XXXXXX)
mariadb_test_start
trap 'mariadb_test_stop; rm -rf "$work"' EXIT
mariadb --no-defaults -S "$MARIADB_TEST_DIR/mysqld.sock" -uroot -e "CREATE DATABASE lm_bench CHARACTER SET utf8mb4"

python3 bench/gen_docs.py "$work/sqlite" "$PROJECTS" "$PER"
mkdir -p "$work/mysql"
cp -al "$work/sqlite/docbase_en" "$work/mysql/docbase_en"
for d in sqlite mysql; do
  cp -r install language "$work/$d/"
  cp "$work/sqlite/"*.txt "$work/mysql/" 2>/dev/null || true
done
printf '{"database": {"type": "sqlite3", "sqlite3": {"database": "data/bench.db"}}, "document": {"root": "docbase_en"}, "token": {"secret": "bench-secret"}}' >"$work/sqlite/config.json"
printf '{"database": {"type": "mysql", "prefix": "lm_", "mysql": {"host": "127.0.0.1", "port": "%s", "user": "root", "password": "lmtest", "database": "lm_bench"}}, "document": {"root": "docbase_en"}, "token": {"secret": "bench-secret"}}' \
  "$LUMERET_TEST_MYSQL_PORT" >"$work/mysql/config.json"
uptime
for d in sqlite mysql; do
  printf '%-6s index  ' "$d"; "$BENCH" index "$work/$d" 2>/dev/null
done
echo "== SQLite, trigram table";  "$BENCH" search "$work/sqlite" 2>/dev/null
echo "== SQLite, scan";           "$BENCH" search-scan "$work/sqlite" 2>/dev/null
echo "== MariaDB";                "$BENCH" search "$work/mysql" 2>/dev/null
uptime
