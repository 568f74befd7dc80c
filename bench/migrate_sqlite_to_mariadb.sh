#!/usr/bin/env bash
# Migration benchmark: the generated site (200 projects x 100 entries, with
# page views, reactions and comments) copied from SQLite to a throwaway
# MariaDB by the migration engine, step by step, side by side with a plain
# row-by-row copy of the same tables, in one run.
#   bench/migrate_sqlite_to_mariadb.sh [projects] [entries-per-project]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
PROJECTS=${1:-200}
ENTRIES=${2:-100}

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF -DLUMERET_BUILD_BENCH=ON >/dev/null
cmake --build build-bench --target site_setup bench_migrate >/dev/null

# shellcheck source=scripts/mariadb-test.sh
source scripts/mariadb-test.sh
work=$(bench_work_dir migrate)
trap 'mariadb_test_stop; rm -rf "$work"' EXIT
mariadb_test_start
site="$work/site"
mkdir -p "$site"
cp -r template language static install migrations "$site/"
python3 bench/site_gen.py "$site" --projects "$PROJECTS" --entries "$ENTRIES"
printf '{"server": {"host": "127.0.0.1", "port": 7799}, "app": {"name": "Bench Changelogs"}}' > "$site/config.json"
build-bench/bench/site_setup "$site" --engagement 2>&1 | grep -E '^indexed' >&2
echo "load: $(uptime)"
build-bench/bench/bench_migrate "$site"
echo "load: $(uptime)"
