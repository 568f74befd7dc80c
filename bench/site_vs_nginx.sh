#!/usr/bin/env bash
# Page load benchmark of the public site: "/", a project page and entry
# pages drawn at random, over a generated site (200 projects, 20k entries,
# SQLite, with page views, reactions and comments), at 1, 16 and 64
# connections; side by side with nginx serving the same pages saved as
# static files, in one run. A second server on a copy of the site runs with
# the rendered-page cache off, so kept and rendered pages are measured side
# by side too.
#   bench/site_vs_nginx.sh [duration-seconds] [projects] [entries-per-project]
# SQLITE_CONNS=N opens N SQLite connections (the product default is one);
# IO_THREADS=N runs the servers with N I/O threads (default: one a core).
# CONNS="1 16 64" sets the connection counts; UNCACHED=0 leaves out the
# second server. PERF_DIR=DIR records a perf profile (perf record -g) of
# each server during the 1-connection runs into DIR. MIXED=0 leaves out the mixed run: 64 connections reading
# while one client reacts ten times a second and an administrator approves
# a comment every 5 s. The work folder goes on tmpfs (/dev/shm) when there
# is one, so neither side waits on the disk. On 4 CPUs or more the servers
# run on the upper half of them and wrk and the writer on the lower half,
# nginx with one worker per server CPU (PIN=0: everything shares every CPU,
# nginx with 2 workers).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/nginx.sh
source bench/nginx.sh
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
DURATION=${1:-8}
PROJECTS=${2:-200}
ENTRIES=${3:-100}
command -v wrk >/dev/null && command -v nginx >/dev/null || scripts/setup.sh
split_cpus

# BUILD_DIR=DIR uses the program and site_setup already built there;
# LM_BIN=PATH runs another build of the program (an older one, say).
bench_build lumeret site_setup

work=$(bench_work_dir site)
# nginx's workers run as another user: they must be able to read the pages.
chmod 755 "$work"
trap 'kill $(cat "$work/lm.pid" 2>/dev/null) 2>/dev/null || true; kill $(cat "$work/lm0.pid" 2>/dev/null) 2>/dev/null || true; nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null || true; rm -rf "$work"' EXIT
site="$work/site"
mkdir -p "$site" "$work/nginx/logs" "$work/static"
cp -r template language static install migrations "$site/"
python3 bench/site_gen.py "$site" --projects "$PROJECTS" --entries "$ENTRIES"
LM_PORT=$(free_port)
NGX_PORT=$(free_port)
CONNS_DB=${SQLITE_CONNS:-1}
SECRET=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
# Client limits high enough for the mixed run's one reacting client.
printf '{"server": {"host": "127.0.0.1", "port": %d, "io_threads": %d}, "app": {"name": "Bench Changelogs"}, "token": {"secret": "%s"}, "client_limits": {"window_seconds": 600, "reactions": 1000000, "page_views": 1000000, "comments": 100, "captchas": 1000, "thumbnails": 1000}, "database": {"sqlite3": {"max_open_conns": %d, "max_idle_conns": %d}}}' \
  "$LM_PORT" "${IO_THREADS:-0}" "$SECRET" "$CONNS_DB" "$CONNS_DB" > "$site/config.json"
"$BUILD_DIR/bench/site_setup" "$site" --engagement > "$work/setup.log" 2>&1
grep -E '^(indexed|trigram)' "$work/setup.log" >&2
ADMIN_ID=$(sed -n 's/^admin: //p' "$work/setup.log")
lm_start "$site" "$LM_BIN" "$LM_PORT" "$work/lm.pid" "$work/lm.log"
UNCACHED=${UNCACHED:-1}
if [ "$UNCACHED" = 1 ]; then
  LM0_PORT=$(free_port)
  cp -r "$site" "$work/site0"
  python3 - "$work/site0/config.json" "$LM0_PORT" <<'PY'
import json, sys
path, port = sys.argv[1], int(sys.argv[2])
cfg = json.load(open(path))
cfg["server"]["port"] = port
cfg["server"]["page_cache_bytes"] = 0
json.dump(cfg, open(path, "w"), indent=4)
PY
  lm_start "$work/site0" "$LM_BIN" "$LM0_PORT" "$work/lm0.pid" "$work/lm0.log"
fi

# The same pages saved as static files for nginx, and the entry paths.
project=$(ls "$site/docbase_en" | sed -n 1p)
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
save("/", "index.html")
save("/%s/" % project, "%s/index.html" % project)
for p in paths:
    save(p, p)
with open(os.path.join(work, "entries.lua"), "w") as f:
    f.write("local paths = {%s}\n" % ",".join('"%s"' % p for p in paths))
    f.write("math.randomseed(7)\nrequest = function() return wrk.format('GET', paths[math.random(#paths)]) end\n")
PY
nginx_start "$work/nginx" "$NGX_PORT" "$work/static" "types { text/html md; }"

# perf_start <pid-file> <name>: a profile of that server for one run.
perf_start() {
  [ -n "${PERF_DIR:-}" ] || return 0
  mkdir -p "$PERF_DIR"
  perf record -g -o "$PERF_DIR/$2.data" -p "$(cat "$1")" -- sleep "$DURATION" >/dev/null 2>&1 &
  perf_pid=$!
}
perf_wait() { [ -n "${perf_pid:-}" ] && wait "$perf_pid" || true; perf_pid=; }

run() { # base-url path conns [lua]
  local threads=$(( $3 < 4 ? $3 : 4 )) script=()
  [ -n "${4:-}" ] && script=(-s "$4")
  "${CLIENT[@]}" wrk -t"$threads" -c"$3" -d"${DURATION}s" --latency "${script[@]}" "$1$2" 2>/dev/null |
    awk '/Requests\/sec/ {rps=$2} $1=="50%" {p50=$2} $1=="99%" {p99=$2} /Non-2xx/ {bad=$NF}
         END {printf "%s %s %s %s\n", rps, p50, p99, (bad == "" ? 0 : bad)}'
}
echo "work folder: $work ($(findmnt -n -o FSTYPE --target "$work" | head -1))" >&2
echo "site: $PROJECTS projects x $ENTRIES entries (SQLite, $CONNS_DB connection(s)), ${DURATION}s per run, wrk -t4 (-t1 at 1 connection)" >&2
echo "CPUs: $(nproc); servers on ${SERVER_CPUS:-all}, clients on ${CLIENT_CPUS:-all}" >&2
echo "load: $(uptime)" >&2
printf '%-9s %5s | %12s %9s %9s | %12s %9s %9s | %7s' page conns "lumeret r/s" p50 p99 "nginx r/s" p50 p99 ratio >&2
[ "$UNCACHED" = 1 ] && printf ' | %12s %9s %9s | %7s' "uncached r/s" p50 p99 ratio >&2
printf '\n' >&2
for page in home project entries; do
  case $page in
    home) path=/; lua= ;;
    project) path=/$project/; lua= ;;
    entries) path=/; lua=$work/entries.lua ;;
  esac
  for c in ${CONNS:-1 16 64}; do
    [ "$c" = 1 ] && perf_start "$work/lm.pid" "$page-kept"
    read -r lr l50 l99 lbad <<<"$(run "http://127.0.0.1:$LM_PORT" "$path" "$c" "$lua")"
    perf_wait
    read -r nr n50 n99 nbad <<<"$(run "http://127.0.0.1:$NGX_PORT" "$path" "$c" "$lua")"
    ratio=$(python3 -c "print('%.1f%%' % (100.0 * float('$lr') / float('$nr')))")
    printf '%-9s %5s | %12s %9s %9s | %12s %9s %9s | %7s' "$page" "$c" "$lr" "$l50" "$l99" "$nr" "$n50" "$n99" \
      "$ratio" >&2
    if [ "$UNCACHED" = 1 ]; then
      [ "$c" = 1 ] && perf_start "$work/lm0.pid" "$page-fresh"
      read -r ur u50 u99 _ <<<"$(run "http://127.0.0.1:$LM0_PORT" "$path" "$c" "$lua")"
      perf_wait
      uratio=$(python3 -c "print('%.1f%%' % (100.0 * float('$ur') / float('$nr')))")
      printf ' | %12s %9s %9s | %7s' "$ur" "$u50" "$u99" "$uratio" >&2
    fi
    printf '%s%s\n' "$([ "$lbad" != 0 ] && echo "  ($lbad non-2xx)")" "$([ "$nbad" != 0 ] && echo "  (nginx: $nbad non-2xx)")" >&2
    [ "$c" = 64 ] && eval "read_only_$page=\"$lr $l50 $l99\""
  done
done

# The mixed run: the same reads at 64 connections while one client reacts
# ten times a second and an administrator approves a comment every 5 s.
if [ "${MIXED:-1}" = 1 ]; then
  echo "mixed: 64 connections reading; 10 reactions/s; one comment approved every 5 s" >&2
  printf '%-9s | %12s %9s %9s | %12s %9s %9s | %7s | %s\n' page "read-only r/s" p50 p99 "mixed r/s" p50 p99 ratio \
    "writes (ok/failed)" >&2
  for page in home project entries; do
    case $page in
      home) path=/; lua= ;;
      project) path=/$project/; lua= ;;
      entries) path=/; lua=$work/entries.lua ;;
    esac
    "${CLIENT[@]}" python3 bench/site_writer.py "$site" "$LM_PORT" "$SECRET" "$ADMIN_ID" "$project" "$DURATION" > "$work/writer.out" &
    writer=$!
    read -r mr m50 m99 mbad <<<"$(run "http://127.0.0.1:$LM_PORT" "$path" 64 "$lua")"
    wait "$writer" || true
    eval "ro=\$read_only_$page"
    read -r rr r50 r99 <<<"${ro:-0 - -}"
    ratio=$(python3 -c "print('%.1f%%' % (100.0 * float('$mr') / float('$rr')) if float('$rr') else '-')")
    printf '%-9s | %12s %9s %9s | %12s %9s %9s | %7s | %s%s\n' "$page" "$rr" "$r50" "$r99" "$mr" "$m50" "$m99" \
      "$ratio" "$(cat "$work/writer.out")" "$([ "$mbad" != 0 ] && echo "  ($mbad non-2xx)")" >&2
  done
fi
echo "lumeret memory: $(grep -E '^(VmRSS|VmHWM)' /proc/"$(cat "$work/lm.pid")"/status | tr -s ' \t' ' ' | tr '\n' ' ')" >&2
echo "load: $(uptime)" >&2
