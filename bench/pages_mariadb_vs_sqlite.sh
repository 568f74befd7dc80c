#!/usr/bin/env bash
# Rendered pages on MariaDB against SQLite: the generated site (200
# projects x 100 entries, with reactions and comments) set up twice, once on
# SQLite and once on a throwaway MariaDB, with 100,000 page-view rows in
# both path forms ("/slug/file.md" and "slug/file.md", and paths that name
# no entry any more) written to each database directly. Both servers run
# with the page cache off, so every page is rendered: first each entry page
# of the runs once (its rows read from the database), then entry pages
# drawn at random and one project page at 1 and 16 connections, then the
# fresh times of "/", "/stats" and a project page (the best of 5), in one
# run. The first reads run FIRST_ROUNDS times (default 3; both servers
# started again before each round, the side that goes first alternating,
# once mariadbd has gone idle after the setup's writes), with mariadbd's
# CPU time per read, and the median ratio: a single pass swings by a third
# on a shared machine.
#   bench/pages_mariadb_vs_sqlite.sh [duration-seconds] [projects] [entries-per-project]
# CONNS="1 16" sets the connection counts; MAX_OPEN_CONNS, when set, the
# MariaDB side's pool (database.mysql.max_open_conns; else its default).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/nginx.sh
source bench/nginx.sh
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
# shellcheck source=scripts/mariadb-test.sh
source scripts/mariadb-test.sh
DURATION=${1:-8}
PROJECTS=${2:-200}
ENTRIES=${3:-100}
command -v wrk >/dev/null || scripts/setup.sh
split_cpus

bench_build lumeret site_setup

work=$(bench_work_dir pages-db)
trap 'kill $(cat "$work/sq.pid" 2>/dev/null) 2>/dev/null || true; kill $(cat "$work/my.pid" 2>/dev/null) 2>/dev/null || true; mariadb_test_stop; rm -rf "$work"' EXIT
# The buffer pool of a small production server.
export MARIADB_TEST_POOL=${MARIADB_TEST_POOL:-512M}
mariadb_test_start
mkdir -p "$work/sq"
cp -r template language static install migrations "$work/sq/"
python3 bench/site_gen.py "$work/sq" --projects "$PROJECTS" --entries "$ENTRIES"
cp -r "$work/sq" "$work/my"
SQ_PORT=$(free_port)
MY_PORT=$(free_port)
SECRET=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
python3 - "$work" "$SQ_PORT" "$MY_PORT" "$SECRET" <<'PY'
import json, os, sys
work, sq_port, my_port, secret = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def config(port, database):
    return {"server": {"host": "127.0.0.1", "port": port, "page_cache_bytes": 0},
            "app": {"name": "Bench Changelogs"}, "token": {"secret": secret}, "database": database}
json.dump(config(sq_port, {"type": "sqlite3"}), open(os.path.join(work, "sq", "config.json"), "w"), indent=4)
my = {"type": "mysql", "mysql": {"host": "127.0.0.1", "port": os.environ["LUMERET_TEST_MYSQL_PORT"],
      "user": os.environ["LUMERET_TEST_MYSQL_USER"], "password": os.environ["LUMERET_TEST_MYSQL_PASSWORD"],
      "database": "lm_bench_pages"}}
if os.environ.get("MAX_OPEN_CONNS"):
    my["mysql"]["max_open_conns"] = int(os.environ["MAX_OPEN_CONNS"])
json.dump(config(my_port, my), open(os.path.join(work, "my", "config.json"), "w"), indent=4)
PY
mysql_cli() {
  mysql -h 127.0.0.1 -P "$LUMERET_TEST_MYSQL_PORT" -u "$LUMERET_TEST_MYSQL_USER" -p"$LUMERET_TEST_MYSQL_PASSWORD" "$@"
}
mysql_cli -e "CREATE DATABASE lm_bench_pages CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for side in sq my; do
  "$BUILD_DIR/bench/site_setup" "$work/$side" --engagement > "$work/$side-setup.log" 2>&1
  grep -E '^indexed' "$work/$side-setup.log" | sed "s/^/$side: /" >&2
done

# The page-view rows up to 100,000: the unslashed form beside the slashed
# one for half the entries, and rows of paths that name no entry.
python3 - "$work" <<'PY'
import os, random, sqlite3, sys
work = sys.argv[1]
db = sqlite3.connect(os.path.join(work, "sq", "data", "lumeret.db"))
paths = [r[0] for r in db.execute("SELECT url_path FROM lm_entries WHERE status = 1 ORDER BY id")]
have = db.execute("SELECT COUNT(*) FROM lm_page_stats").fetchone()[0]
rnd = random.Random(5)
rows = [(p, rnd.randrange(200)) for i, p in enumerate(paths) if i % 2 == 0]
n = 0
while have + len(rows) < 100000:
    rows.append(("/%s/old/%d.md" % (paths[n % len(paths)].split("/")[0], n), rnd.randrange(300)))
    n += 1
db.executemany("INSERT INTO lm_page_stats (url_path, page_kind, view_count, updated_at) VALUES (?, 'entry', ?, 0)", rows)
db.commit()
with open(os.path.join(work, "rows.sql"), "w") as f:
    for i in range(0, len(rows), 1000):
        part = rows[i:i + 1000]
        f.write("INSERT INTO lm_page_stats (url_path, page_kind, view_count, updated_at) VALUES %s;\n" %
                ", ".join("('%s', 'entry', %d, 0)" % (p.replace("'", "''"), v) for p, v in part))
print("page rows: %d" % db.execute("SELECT COUNT(*) FROM lm_page_stats").fetchone()[0], file=sys.stderr)
PY
mysql_cli lm_bench_pages < "$work/rows.sql"
mysql_cli lm_bench_pages -N -e "SELECT CONCAT('my: page rows: ', COUNT(*)) FROM lm_page_stats" >&2
lm_start "$work/sq" "$LM_BIN" "$SQ_PORT" "$work/sq.pid" "$work/sq.log"
lm_start "$work/my" "$LM_BIN" "$MY_PORT" "$work/my.pid" "$work/my.log"

project=$(ls "$work/sq/docbase_en" | sed -n 1p)
python3 - "$work" <<'PY'
import os, sys
sys.path.insert(0, "bench")
from entry_paths import entry_paths
work = sys.argv[1]
paths = entry_paths(os.path.join(work, "sq", "docbase_en"))
with open(os.path.join(work, "entries.lua"), "w") as f:
    f.write("local paths = {%s}\n" % ",".join('"%s"' % p for p in paths))
    f.write("math.randomseed(7)\nrequest = function() return wrk.format('GET', paths[math.random(#paths)]) end\n")
PY

run() { # port path conns [lua]
  local threads=$(( $3 < 4 ? $3 : 4 )) script=()
  [ -n "${4:-}" ] && script=(-s "$4")
  "${CLIENT[@]}" wrk -t"$threads" -c"$3" -d"${DURATION}s" --latency "${script[@]}" "http://127.0.0.1:$1$2" 2>/dev/null |
    awk '/Requests\/sec/ {rps=$2} $1=="50%" {p50=$2} $1=="99%" {p99=$2} /Non-2xx/ {bad=$NF}
         END {printf "%s %s %s %s\n", rps, p50, p99, (bad == "" ? 0 : bad)}'
}
# fresh <port> <path>: the best of 5 requests, in milliseconds.
fresh() {
  local best=
  for _ in 1 2 3 4 5; do
    t=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$1$2")
    best=$(python3 -c "print(min(float('$t') * 1000, float('${best:-1e9}')))")
  done
  printf '%.1f' "$best"
}
# Each page once, so the runs below measure renders, not first reads.
warm() {
  for path in / /stats "/$project/" "/$project/stats"; do curl -fs -o /dev/null "http://127.0.0.1:$1$path"; done
}
warm "$SQ_PORT"
warm "$MY_PORT"
# restart <side> <port>: that side's server started again, keeping no rows.
restart() {
  local pid
  pid=$(cat "$work/$1.pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  lm_start "$work/$1" "$LM_BIN" "$2" "$work/$1.pid" "$work/$1.log"
  warm "$2"
}
# mariadbd's CPU time so far, in clock ticks.
mariadbd_ticks() { awk '{print $14 + $15}' "/proc/$MARIADB_TEST_PID/stat"; }
# settle: waits (at most 3 minutes) until mariadbd is idle (under 2% of a
# CPU over a second), so that InnoDB's purge of the setup's writes is not
# timed as the pages' work; prints the seconds waited.
settle() {
  local t0 waited=0
  while [ "$waited" -lt 180 ]; do
    t0=$(mariadbd_ticks)
    sleep 1
    waited=$((waited + 1))
    [ $(($(mariadbd_ticks) - t0)) -le $(($(getconf CLK_TCK) / 50)) ] && break
  done
  echo "$waited"
}
# first_reads <port>: every entry page of the runs once, in order, over one
# connection: the rate of renders whose rows are read from the database
# (the runs below then render from the rows kept since).
first_reads() {
  "${CLIENT[@]}" python3 - "$1" "$work/entries.lua" <<'PY'
import http.client, re, sys, time
port, lua = int(sys.argv[1]), sys.argv[2]
paths = re.findall(r'"(/[^"]+)"', open(lua).read().split("\n")[0])
c = http.client.HTTPConnection("127.0.0.1", port)
start = time.perf_counter()
for p in paths:
    c.request("GET", p)
    r = c.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("status %d for %s" % (r.status, p))
print("%.2f" % (len(paths) / (time.perf_counter() - start)))
PY
}
echo "site: $PROJECTS projects x $ENTRIES entries, 100000 page-view rows; page cache off; ${DURATION}s per run" >&2
echo "MariaDB pool: max_open_conns ${MAX_OPEN_CONNS:-default (10)}" >&2
echo "CPUs: $(nproc); servers on ${SERVER_CPUS:-all}, clients on ${CLIENT_CPUS:-all}" >&2
echo "load: $(uptime)" >&2
reads=$(grep -o '"/[^"]*"' "$work/entries.lua" | wc -l)
tick_ms=$((1000 / $(getconf CLK_TCK)))
echo "entry pages read first (each once, 1 connection):" >&2
# Sets my_first (r/s) and my_cpu (mariadbd's milliseconds per read).
read_mariadb() {
  local t0
  t0=$(mariadbd_ticks)
  my_first=$(first_reads "$MY_PORT")
  my_cpu=$(python3 -c "print('%.3f' % (($(mariadbd_ticks) - $t0) * $tick_ms / $reads))")
}
ratios=()
for round in $(seq 1 "${FIRST_ROUNDS:-3}"); do
  if [ "$round" -gt 1 ]; then
    restart sq "$SQ_PORT"
    restart my "$MY_PORT"
  fi
  waited=$(settle)
  if [ $((round % 2)) -eq 1 ]; then
    sq_first=$(first_reads "$SQ_PORT")
    read_mariadb
  else
    read_mariadb
    sq_first=$(first_reads "$SQ_PORT")
  fi
  ratio=$(python3 -c "print('%.2f' % (float('$my_first') / float('$sq_first')))")
  ratios+=("$ratio")
  printf '  round %d: sqlite %s r/s, mariadb %s r/s, ratio %s; mariadbd %s ms CPU per read; load %s (after %d s for mariadbd to go idle)\n' \
    "$round" "$sq_first" "$my_first" "$ratio" "$my_cpu" "$(cut -d' ' -f1 /proc/loadavg)" "$waited" >&2
done
printf '  median ratio %s\n' "$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')" >&2
printf '%-9s %5s | %12s %9s %9s | %12s %9s %9s | %7s\n' page conns "sqlite r/s" p50 p99 "mariadb r/s" p50 p99 ratio >&2
for page in entries project; do
  case $page in
    project) path=/$project/; lua= ;;
    entries) path=/; lua=$work/entries.lua ;;
  esac
  for c in ${CONNS:-1 16}; do
    read -r sr s50 s99 sbad <<<"$(run "$SQ_PORT" "$path" "$c" "$lua")"
    read -r mr m50 m99 mbad <<<"$(run "$MY_PORT" "$path" "$c" "$lua")"
    ratio=$(python3 -c "print('%.2f' % (float('$mr') / float('$sr')))")
    printf '%-9s %5s | %12s %9s %9s | %12s %9s %9s | %7s%s\n' "$page" "$c" "$sr" "$s50" "$s99" "$mr" "$m50" "$m99" \
      "$ratio" "$([ "$sbad$mbad" != 00 ] && echo "  (non-2xx: $sbad / $mbad)")" >&2
  done
done
printf '%-16s | %10s | %10s\n' "fresh page" "sqlite ms" "mariadb ms" >&2
for path in / /stats "/$project/" "/$project/stats"; do
  printf '%-16s | %10s | %10s\n' "$path" "$(fresh "$SQ_PORT" "$path")" "$(fresh "$MY_PORT" "$path")" >&2
done
echo "load: $(uptime)" >&2
