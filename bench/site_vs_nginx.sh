#!/usr/bin/env bash
# Page load benchmark of the public site: "/", a project page and entry
# pages drawn at random, over a generated site (200 projects, 20k entries,
# with page views, reactions and comments), at 1, 16 and 64 connections;
# side by side with nginx serving the same pages saved as static files, in
# one run. A second server on a copy of the site runs with the
# rendered-page cache off, so kept and rendered pages are measured side by
# side too.
#   bench/site_vs_nginx.sh [duration-seconds] [projects] [entries-per-project]
# ENGINES="sqlite mariadb" prints the table for each database in one run
# (default sqlite); the MariaDB side is a server of scripts/mariadb-test.sh
# with its data in the work folder, the site installed on it.
# BIG=1: the big portal, 2,000 projects x 10 entries by default, the kept
# pages at 64 connections and the mixed run, without the second server.
# SQLITE_CONNS=N opens N SQLite connections (the product default is one);
# IO_THREADS=N runs the servers with N I/O threads (default: one a core).
# CONNS="1 16 64" sets the connection counts; UNCACHED=0 leaves out the
# second server. PERF_DIR=DIR records a perf profile (perf record -g) of
# each server during the 1-connection runs into DIR. MIXED=0 leaves out the
# mixed run: MIXED_CONNS (default 64) connections reading while one client
# reacts ten times a second and an administrator approves a comment every
# 5 s; MIXED_GZIP=1 has its readers (and a read-only run beside them) ask
# for gzip, as browsers do, with nginx sending the same compressed replies
# (saved beside the pages, gzip_static) as their anchor. The work folder
# goes on tmpfs (/dev/shm) when there is one, so neither side waits on the
# disk. On 4 CPUs or more the servers run on the upper half of them and wrk
# and the writer on the lower half, nginx with one worker per server CPU
# (PIN=0: everything shares every CPU, nginx with 2 workers).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/nginx.sh
source bench/nginx.sh
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
# shellcheck source=scripts/mariadb-test.sh
source scripts/mariadb-test.sh
BIG=${BIG:-0}
DURATION=${1:-8}
if [ "$BIG" = 1 ]; then
  PROJECTS=${2:-2000}
  ENTRIES=${3:-10}
  UNCACHED=${UNCACHED:-0}
  CONNS=${CONNS:-64}
else
  PROJECTS=${2:-200}
  ENTRIES=${3:-100}
fi
ENGINES=${ENGINES:-sqlite}
command -v wrk >/dev/null && command -v nginx >/dev/null || scripts/setup.sh
split_cpus

# BUILD_DIR=DIR uses the program and site_setup already built there;
# LM_BIN=PATH runs another build of the program (an older one, say).
bench_build lumeret site_setup

work=$(bench_work_dir site)
# nginx's workers run as another user: they must be able to read the pages.
chmod 755 "$work"
stop_all() {
  local f
  for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
  nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null || true
  [ -n "${MARIADB_TEST_PID:-}" ] && mariadb_test_stop
  rm -rf "$work"
}
trap stop_all EXIT
mkdir -p "$work/gen" "$work/nginx/logs" "$work/static"
cp -r template language static install migrations "$work/gen/"
python3 bench/site_gen.py "$work/gen" --projects "$PROJECTS" --entries "$ENTRIES"
case " $ENGINES " in
  *" mariadb "*)
    # Its data on the work folder's tmpfs too; the buffer pool of a small
    # production server.
    export MARIADB_TEST_TMPDIR=$work MARIADB_TEST_POOL=${MARIADB_TEST_POOL:-512M}
    mariadb_test_start
    ;;
esac
CONNS_DB=${SQLITE_CONNS:-1}
SECRET=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
UNCACHED=${UNCACHED:-1}
project=$(ls "$work/gen/docbase_en" | sed -n 1p)

# engine_start ENGINE: the site installed on that database and its
# servers started; sets site, LM_PORT, LM0_PORT, ADMIN_ID.
engine_start() {
  local engine=$1
  site="$work/$engine"
  cp -r "$work/gen" "$site"
  LM_PORT=$(free_port)
  # Client limits high enough for the mixed run's one reacting client.
  python3 - "$site/config.json" "$engine" "$LM_PORT" "$SECRET" "$CONNS_DB" "${IO_THREADS:-0}" <<'PY'
import json, os, sys
path, engine, port, secret, conns, io = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
db = {"sqlite3": {"max_open_conns": conns, "max_idle_conns": conns}}
if engine == "mariadb":
    db = {"type": "mysql", "mysql": {"host": "127.0.0.1", "port": os.environ["LUMERET_TEST_MYSQL_PORT"],
          "user": os.environ["LUMERET_TEST_MYSQL_USER"], "password": os.environ["LUMERET_TEST_MYSQL_PASSWORD"],
          "database": "lm_bench_site"}}
json.dump({"server": {"host": "127.0.0.1", "port": port, "io_threads": io}, "app": {"name": "Bench Changelogs"},
           "token": {"secret": secret},
           "client_limits": {"window_seconds": 600, "reactions": 1000000, "page_views": 1000000, "comments": 100,
                             "captchas": 1000, "thumbnails": 1000},
           "database": db}, open(path, "w"))
PY
  if [ "$engine" = mariadb ]; then
    mysql -h 127.0.0.1 -P "$LUMERET_TEST_MYSQL_PORT" -u "$LUMERET_TEST_MYSQL_USER" -p"$LUMERET_TEST_MYSQL_PASSWORD" \
      -e "CREATE DATABASE lm_bench_site CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
  fi
  "$BUILD_DIR/bench/site_setup" "$site" --engagement > "$work/$engine-setup.log" 2>&1
  grep -E '^(indexed|trigram)' "$work/$engine-setup.log" | sed "s/^/$engine: /" >&2
  ADMIN_ID=$(sed -n 's/^admin: //p' "$work/$engine-setup.log")
  lm_start "$site" "$LM_BIN" "$LM_PORT" "$work/$engine.pid" "$work/$engine.log"
  if [ "$UNCACHED" = 1 ]; then
    # The same database; only the cache differs.
    LM0_PORT=$(free_port)
    cp -r "$site" "$site-0"
    python3 - "$site-0/config.json" "$LM0_PORT" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
cfg = json.load(open(path))
cfg["server"]["port"] = port
cfg["server"]["page_cache_bytes"] = 0
json.dump(cfg, open(path, "w"), indent=4)
PY
    lm_start "$site-0" "$LM_BIN" "$LM0_PORT" "$work/$engine-0.pid" "$work/$engine-0.log"
  fi
}

# The pages of the first engine's server saved as static files for nginx,
# and the entry paths.
save_static() {
  python3 - "$site" "$work" "$LM_PORT" "$project" <<'PY'
import os, sys, urllib.request
sys.path.insert(0, "bench")
from entry_paths import entry_paths
site, work, port, project = sys.argv[1:5]
paths = entry_paths(os.path.join(site, "docbase_en"))
def save(p, name):
    body = urllib.request.urlopen("http://127.0.0.1:%s%s" % (port, p)).read()
    dst = os.path.join(work, "static", name.lstrip("/"))
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    open(dst, "wb").write(body)
    # The compressed reply beside it, for nginx's gzip_static.
    reply = urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%s%s" % (port, p),
                                                          headers={"Accept-Encoding": "gzip"}))
    if reply.headers.get("Content-Encoding") == "gzip":
        open(dst + ".gz", "wb").write(reply.read())
save("/", "index.html")
save("/%s/" % project, "%s/index.html" % project)
for p in paths:
    save(p, p)
with open(os.path.join(work, "entries.lua"), "w") as f:
    f.write("local paths = {%s}\n" % ",".join('"%s"' % p for p in paths))
    f.write("math.randomseed(7)\nrequest = function() return wrk.format('GET', paths[math.random(#paths)]) end\n")
PY
}

# Every page of the runs requested once from this engine's kept server, as
# save_static did for the first engine's: the tables then time kept pages
# on each engine, not the first renders.
keep_pages() {
  python3 - "$LM_PORT" "$project" "$work/entries.lua" <<'PY'
import http.client, re, sys
port, project, lua = sys.argv[1:4]
paths = ["/", "/%s/" % project] + re.findall(r'"(/[^"]*)"', open(lua).read())
c = http.client.HTTPConnection("127.0.0.1", int(port))
for p in paths:
    c.request("GET", p)
    c.getresponse().read()
PY
}

# perf_start <pid-file> <name>: a profile of that server for one run.
perf_start() {
  [ -n "${PERF_DIR:-}" ] || return 0
  mkdir -p "$PERF_DIR"
  perf record -g -o "$PERF_DIR/$2.data" -p "$(cat "$1")" -- sleep "$DURATION" >/dev/null 2>&1 &
  perf_pid=$!
}
perf_wait() { [ -n "${perf_pid:-}" ] && wait "$perf_pid" || true; perf_pid=; }

run() { # base-url path conns [lua] [wrk options]
  local threads=$(( $3 < 4 ? $3 : 4 )) script=()
  [ -n "${4:-}" ] && script=(-s "$4")
  "${CLIENT[@]}" wrk -t"$threads" -c"$3" -d"${DURATION}s" --latency "${script[@]}" "${@:5}" "$1$2" 2>/dev/null |
    awk '/Requests\/sec/ {rps=$2} $1=="50%" {p50=$2} $1=="99%" {p99=$2} /Non-2xx/ {bad=$NF}
         END {printf "%s %s %s %s\n", rps, p50, p99, (bad == "" ? 0 : bad)}'
}
page_path() { # page: sets path and lua
  case $1 in
    home) path=/; lua= ;;
    project) path=/$project/; lua= ;;
    entries) path=/; lua=$work/entries.lua ;;
  esac
}

# The tables of one engine: kept pages (and fresh ones) beside nginx, then
# the mixed run.
engine_tables() {
  local engine=$1 page c
  echo "engine: $engine" >&2
  printf '%-9s %5s | %12s %9s %9s | %12s %9s %9s | %7s' page conns "lumeret r/s" p50 p99 "nginx r/s" p50 p99 ratio >&2
  [ "$UNCACHED" = 1 ] && printf ' | %12s %9s %9s | %7s' "uncached r/s" p50 p99 ratio >&2
  printf '\n' >&2
  for page in home project entries; do
    page_path "$page"
    for c in ${CONNS:-1 16 64}; do
      [ "$c" = 1 ] && perf_start "$work/$engine.pid" "$engine-$page-kept"
      read -r lr l50 l99 lbad <<<"$(run "http://127.0.0.1:$LM_PORT" "$path" "$c" "$lua")"
      perf_wait
      read -r nr n50 n99 nbad <<<"$(run "http://127.0.0.1:$NGX_PORT" "$path" "$c" "$lua")"
      ratio=$(python3 -c "print('%.1f%%' % (100.0 * float('$lr') / float('$nr')))")
      printf '%-9s %5s | %12s %9s %9s | %12s %9s %9s | %7s' "$page" "$c" "$lr" "$l50" "$l99" "$nr" "$n50" "$n99" \
        "$ratio" >&2
      if [ "$UNCACHED" = 1 ]; then
        [ "$c" = 1 ] && perf_start "$work/$engine-0.pid" "$engine-$page-fresh"
        read -r ur u50 u99 _ <<<"$(run "http://127.0.0.1:$LM0_PORT" "$path" "$c" "$lua")"
        perf_wait
        uratio=$(python3 -c "print('%.1f%%' % (100.0 * float('$ur') / float('$nr')))")
        printf ' | %12s %9s %9s | %7s' "$ur" "$u50" "$u99" "$uratio" >&2
      fi
      printf '%s%s\n' "$([ "$lbad" != 0 ] && echo "  ($lbad non-2xx)")" "$([ "$nbad" != 0 ] && echo "  (nginx: $nbad non-2xx)")" >&2
      eval "read_only_${page}_$c=\"$lr $l50 $l99\""
    done
  done

  # The mixed run: the same reads while one client reacts ten times a
  # second and an administrator approves a comment every 5 s.
  [ "${MIXED:-1}" = 1 ] || return 0
  local zip=()
  [ "${MIXED_GZIP:-0}" = 1 ] && zip=(-H "Accept-Encoding: gzip")
  echo "mixed: connections reading${zip:+ (asking for gzip, as browsers do)}; 10 reactions/s; one comment approved every 5 s" >&2
  printf '%-9s %5s | %12s %9s %9s | %12s %9s %9s | %7s' page conns "read-only r/s" p50 p99 "mixed r/s" p50 p99 ratio >&2
  [ ${#zip[@]} -gt 0 ] && printf ' | %12s %9s %9s' "nginx gz r/s" p50 p99 >&2
  printf ' | %s\n' "writes (ok/failed)" >&2
  for page in home project entries; do
    page_path "$page"
    for c in ${MIXED_CONNS:-64}; do
      "${CLIENT[@]}" python3 bench/site_writer.py "$site" "$LM_PORT" "$SECRET" "$ADMIN_ID" "$project" "$DURATION" \
        > "$work/writer.out" &
      writer=$!
      read -r mr m50 m99 mbad <<<"$(run "http://127.0.0.1:$LM_PORT" "$path" "$c" "$lua" "${zip[@]}")"
      wait "$writer" || true
      eval "ro=\${read_only_${page}_$c:-}"
      read -r rr r50 r99 <<<"${ro:-0 - -}"
      local anchor=
      if [ ${#zip[@]} -gt 0 ]; then
        read -r rr r50 r99 _ <<<"$(run "http://127.0.0.1:$LM_PORT" "$path" "$c" "$lua" "${zip[@]}")"
        # nginx sending the same compressed bytes, saved beside the pages.
        read -r nr n50 n99 _ <<<"$(run "http://127.0.0.1:$NGX_PORT" "$path" "$c" "$lua" "${zip[@]}")"
        anchor=$(printf ' | %12s %9s %9s' "$nr" "$n50" "$n99")
      fi
      ratio=$(python3 -c "print('%.1f%%' % (100.0 * float('$mr') / float('$rr')) if float('$rr') else '-')")
      printf '%-9s %5s | %12s %9s %9s | %12s %9s %9s | %7s%s | %s%s\n' "$page" "$c" "$rr" "$r50" "$r99" "$mr" "$m50" \
        "$m99" "$ratio" "$anchor" "$(cat "$work/writer.out")" "$([ "$mbad" != 0 ] && echo "  ($mbad non-2xx)")" >&2
    done
  done
  echo "lumeret memory ($engine): $(grep -E '^(VmRSS|VmHWM)' /proc/"$(cat "$work/$engine.pid")"/status | tr -s ' \t' ' ' | tr '\n' ' ')" >&2
}

NGX_PORT=$(free_port)
first=1
for engine in $ENGINES; do
  engine_start "$engine"
  if [ "$first" = 1 ]; then
    save_static
    nginx_start "$work/nginx" "$NGX_PORT" "$work/static" "types { text/html md; } gzip_static on;"
    echo "work folder: $work ($(findmnt -n -o FSTYPE --target "$work" | head -1))" >&2
    echo "site: $PROJECTS projects x $ENTRIES entries ($ENGINES; SQLite with $CONNS_DB connection(s)), ${DURATION}s per run, wrk -t4 (-t1 at 1 connection)" >&2
    echo "CPUs: $(nproc); servers on ${SERVER_CPUS:-all}, clients on ${CLIENT_CPUS:-all}" >&2
    first=0
  else
    keep_pages
  fi
  echo "load: $(uptime)" >&2
  engine_tables "$engine"
  # One engine's servers at a time on the server CPUs.
  kill "$(cat "$work/$engine.pid")" 2>/dev/null || true
  [ "$UNCACHED" = 1 ] && { kill "$(cat "$work/$engine-0.pid")" 2>/dev/null || true; }
  rm -f "$work/$engine.pid" "$work/$engine-0.pid"
done
echo "load: $(uptime)" >&2
