#!/usr/bin/env bash
# The HTTP server before and after a change, side by side with nginx, in one
# run: a 24 KB static file under /static/ and the portal page "/" of a
# generated site (200 projects x 100 entries, SQLite), wrk -t4 at 64 and 256
# connections; then 10,000 idle keep-alive connections held open beside
# normal requests (bench/idle_clients.py: p99 and the server's RSS).
#   LM_BEFORE=/path/to/old/lumeret bench/server_vs_nginx.sh [duration-seconds] [idle-connections]
# LM_AFTER defaults to this tree's build (BUILD_DIR, default build-bench);
# without LM_BEFORE only this tree's build is measured.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
# shellcheck source=bench/nginx.sh
source bench/nginx.sh
DURATION=${1:-8}
IDLE=${2:-10000}
BUILD_DIR=${BUILD_DIR:-build-bench}
command -v wrk >/dev/null && command -v nginx >/dev/null || scripts/setup.sh

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF -DLUMERET_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD_DIR" --target lumeret site_setup >/dev/null
LM_AFTER=${LM_AFTER:-$BUILD_DIR/lumeret}

work=$(bench_work_dir server)
# nginx's workers run as another user: they must be able to read the pages.
chmod 755 "$work"
cp "$LM_AFTER" "$work/after"
[ -n "${LM_BEFORE:-}" ] && cp "$LM_BEFORE" "$work/before"
trap 'kill $(cat "$work/lm.pid" 2>/dev/null) 2>/dev/null || true; nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null || true; rm -rf "$work"' EXIT
site="$work/site"
mkdir -p "$site" "$work/nginx/logs" "$work/static/static/css"
cp -r template language static install migrations "$site/"
python3 bench/site_gen.py "$site" --projects 200 --entries 100
python3 - "$site/static/css/bench.css" <<'PY'
import sys
rules = [".c%d{color:#%06x;margin:%dpx %dpx;padding:0 4px;border-radius:6px}\n" % (i, (i * 2654435761) & 0xffffff, i % 17, i % 23) for i in range(380)]
open(sys.argv[1], "w").write("".join(rules))
PY
cp "$site/static/css/bench.css" "$work/static/static/css/bench.css"
LM_PORT=$(free_port)
NGX_PORT=$(free_port)
printf '{"server": {"host": "127.0.0.1", "port": %d}, "app": {"name": "Bench Changelogs"}}' "$LM_PORT" > "$site/config.json"
"$BUILD_DIR/bench/site_setup" "$site" --engagement 2>&1 | grep -E '^indexed' >&2

start_lm() { # binary
  lm_start "$site" "$1" "$LM_PORT" "$work/lm.pid" "$work/lm.log"
}
stop_lm() {
  kill "$(cat "$work/lm.pid")" 2>/dev/null || true
  wait "$(cat "$work/lm.pid")" 2>/dev/null || true
  rm -f "$work/lm.pid"
}

start_lm "$work/after"
curl -fs "http://127.0.0.1:$LM_PORT/" -o "$work/static/index.html"
stop_lm
nginx_start "$work/nginx" "$NGX_PORT" "$work/static"

run() { # url conns
  wrk -t4 -c"$2" -d"${DURATION}s" --timeout 2s --latency "$1" 2>/dev/null |
    awk '/Requests\/sec/ {rps=$2} $1=="50%" {p50=$2} $1=="99%" {p99=$2} /Non-2xx/ {bad=$NF} /Socket errors/ {to=$NF}
         END {printf "%s %s %s %s %s\n", rps, p50, p99, (bad == "" ? 0 : bad), (to == "" ? 0 : to)}'
}
builds=(after)
[ -n "${LM_BEFORE:-}" ] && builds=(before after)
echo "load before: $(uptime)" >&2
echo "${DURATION}s per run, wrk -t4; ratio = lumeret / nginx" >&2
printf '%-7s %-7s %5s | %12s %9s %9s | %12s %9s %9s | %7s\n' build page conns "lumeret r/s" p50 p99 "nginx r/s" p50 p99 ratio >&2
for b in "${builds[@]}"; do
  start_lm "$work/$b"
  for page in static home; do
    case $page in static) path=/static/css/bench.css ;; home) path=/ ;; esac
    for c in 64 256; do
      read -r lr l50 l99 lbad lto <<<"$(run "http://127.0.0.1:$LM_PORT$path" "$c")"
      read -r nr n50 n99 nbad _ <<<"$(run "http://127.0.0.1:$NGX_PORT$path" "$c")"
      ratio=$(python3 -c "print('%.1f%%' % (100.0 * float('${lr:-0}') / float('$nr')))")
      printf '%-7s %-7s %5s | %12s %9s %9s | %12s %9s %9s | %7s%s\n' "$b" "$page" "$c" "$lr" "$l50" "$l99" "$nr" "$n50" "$n99" \
        "$ratio" "$([ "$lbad" != 0 ] && echo "  ($lbad non-2xx)")$([ "$lto" != 0 ] && echo "  ($lto timed out)")$([ "$nbad" != 0 ] && echo "  (nginx: $nbad non-2xx)")" >&2
    done
  done
  # The old server gives each open connection a thread of its 64: no idle run.
  if [ "$b" = after ]; then
    echo "$b: $IDLE idle keep-alive connections" >&2
    python3 bench/idle_clients.py "$LM_PORT" "$(cat "$work/lm.pid")" "$IDLE" 500 /static/css/bench.css >&2 || echo "$b: idle run failed" >&2
  fi
  stop_lm
done
echo "load after: $(uptime)" >&2
