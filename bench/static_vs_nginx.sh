#!/usr/bin/env bash
# Requests per second and latency of one static file under /static/, served
# by the program and by nginx on loopback, measured with wrk in one run.
#   bench/static_vs_nginx.sh [duration-seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
# shellcheck source=bench/nginx.sh
source bench/nginx.sh
DURATION=${1:-10}
CONNS=${2:-64}
command -v wrk >/dev/null && command -v nginx >/dev/null || scripts/setup.sh

# LM_BIN=PATH runs another build of the program (an older one, say).
if [ -z "${LM_BIN:-}" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF >/dev/null
  cmake --build build --target lumeret >/dev/null
fi
LM_BIN=${LM_BIN:-$PWD/build/lumeret}

work=$(bench_work_dir static)
# nginx's workers run as another user: they must be able to read the file.
chmod 755 "$work"
trap 'kill $(cat "$work/lm.pid" 2>/dev/null) 2>/dev/null || true; nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/site/static/css" "$work/nginx/logs"
# A realistic stylesheet of about 24 KB.
python3 - "$work/site/static/css/site.css" <<'PY'
import sys
rules = [".c%d{color:#%06x;margin:%dpx %dpx;padding:0 4px;border-radius:6px}\n" % (i, (i * 2654435761) & 0xffffff, i % 17, i % 23) for i in range(380)]
open(sys.argv[1], "w").write("".join(rules))
PY
LM_PORT=$(free_port)
NGX_PORT=$(free_port)
printf '{"server": {"host": "127.0.0.1", "port": %d}}' "$LM_PORT" > "$work/site/config.json"
(cd "$work/site" && exec "$LM_BIN" >"$work/lm.log" 2>&1) &
echo $! > "$work/lm.pid"
nginx_start "$work/nginx" "$NGX_PORT" "$work/site"
# The program listens on the configured port once the configuration store
# reads config.json; before that it uses the default port.
for _ in $(seq 1 100); do
  if curl -fs "http://127.0.0.1:$LM_PORT/static/css/site.css" >/dev/null; then break; fi
  if curl -fs "http://127.0.0.1:7799/static/css/site.css" >/dev/null; then LM_PORT=7799; break; fi
  sleep 0.1
done

run() { # name url
  local out
  out=$(wrk -t4 -c"$CONNS" -d"${DURATION}s" --latency "$2")
  local rps p50 p99 bad
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  bad=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-8s %12s req/s   p50 %-9s p99 %s%s\n' "$1" "$rps" "$p50" "$p99" "${bad:+  ($bad non-2xx)}" >&2
  echo "$rps"
}
echo "static file (24 KB), $CONNS connections, ${DURATION}s, wrk -t4" >&2
lm=$(run lumeret "http://127.0.0.1:$LM_PORT/static/css/site.css")
ngx=$(run nginx "http://127.0.0.1:$NGX_PORT/static/css/site.css")
python3 -c "print('lumeret/nginx ratio: %.1f%%' % (100.0 * float('$lm') / float('$ngx')))"
