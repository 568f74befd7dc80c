#!/usr/bin/env bash
# Throughput of a package download on loopback: the program's client
# (streamed to a file with its running SHA-256) against curl -o followed by
# sha256sum, the same file from the same nginx, in one run.
#   bench/download_vs_curl.sh [size-MiB] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
# shellcheck source=bench/nginx.sh
source bench/nginx.sh
SIZE=${1:-512}
ROUNDS=${2:-3}
BUILD=${BUILD:-build-bench}
[ -d "$BUILD" ] || cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_BUILD_TESTS=OFF >/dev/null
cmake -S . -B "$BUILD" -DLUMERET_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bench_download >/dev/null

work=$(bench_work_dir dl)
trap 'nginx -p "$work/nginx" -c nginx.conf -s stop 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/www" "$work/nginx/logs"
chmod 755 "$work" "$work/www"
head -c "$((SIZE * 1048576))" /dev/urandom > "$work/www/pkg.zip"
chmod 644 "$work/www/pkg.zip"
PORT=$(free_port)
cat > "$work/nginx/nginx.conf" <<NGX
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 64; }
http { access_log off; sendfile on; server { listen 127.0.0.1:$PORT; root $work/www; } }
NGX
nginx -p "$work/nginx" -c nginx.conf
sleep 0.3
URL="http://127.0.0.1:$PORT/pkg.zip"
echo "load: $(uptime)"
for i in $(seq "$ROUNDS"); do
  read -r bytes secs _ < <("$BUILD/bench/bench_download" "$URL" "$work/a.part")
  t0=$(date +%s.%N); curl -s -o "$work/b.part" "$URL"; t1=$(date +%s.%N); sha256sum "$work/b.part" >/dev/null; t2=$(date +%s.%N)
  c=$(echo "$t1 - $t0" | bc); cs=$(echo "$t2 - $t0" | bc)
  printf 'round %d: client+sha256 %.0f MiB/s | curl -o %.0f MiB/s | curl -o + sha256sum %.0f MiB/s | client vs curl -o %.2fx\n' "$i" \
    "$(echo "$bytes / 1048576 / $secs" | bc -l)" "$(echo "$bytes / 1048576 / $c" | bc -l)" \
    "$(echo "$bytes / 1048576 / $cs" | bc -l)" "$(echo "$c / $secs" | bc -l)"
  rm -f "$work/a.part" "$work/b.part"
done
echo "load: $(uptime)"
