#!/usr/bin/env bash
# The soak: the generated site (200 projects x 100 entries, SQLite, with
# page views, reactions and comments) under 64 reading connections and
# writers of every kind (bench/soak.py) for a while; prints per class
# p50/p99/max, the requests past 1 s and the failures.
#   bench/soak.sh [seconds (default 600)] [projects] [entries-per-project]
# CONNS=N sets the reading connections (default 64). The work folder goes
# on tmpfs (/dev/shm) when there is one; the server runs on the upper half
# of the CPUs and the clients on the lower half (PIN=0: all share all).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/nginx.sh
source bench/nginx.sh
# shellcheck source=bench/work_dir.sh
source bench/work_dir.sh
SECONDS_RUN=${1:-600}
PROJECTS=${2:-200}
ENTRIES=${3:-100}
split_cpus
bench_build lumeret site_setup

work=$(bench_work_dir soak)
trap 'kill $(cat "$work/lm.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$work"' EXIT
site="$work/site"
mkdir -p "$site"
cp -r template language static install migrations "$site/"
python3 bench/site_gen.py "$site" --projects "$PROJECTS" --entries "$ENTRIES"
LM_PORT=$(free_port)
SECRET=$(python3 -c 'import secrets; print(secrets.token_hex(24))')
printf '{"server": {"host": "127.0.0.1", "port": %d}, "app": {"name": "Bench Changelogs"}, "token": {"secret": "%s"}, "client_limits": {"window_seconds": 600, "reactions": 1000000, "page_views": 1000000, "comments": 100, "captchas": 1000, "thumbnails": 1000000}}' \
  "$LM_PORT" "$SECRET" > "$site/config.json"
"$BUILD_DIR/bench/site_setup" "$site" --engagement > "$work/setup.log" 2>&1
grep -E '^(indexed|trigram)' "$work/setup.log" >&2
ADMIN_ID=$(sed -n 's/^admin: //p' "$work/setup.log")
lm_start "$site" "$LM_BIN" "$LM_PORT" "$work/lm.pid" "$work/lm.log"
echo "soak: $PROJECTS projects x $ENTRIES entries (SQLite), ${CONNS:-64} connections, ${SECONDS_RUN}s; work folder $work ($(findmnt -n -o FSTYPE --target "$work" | head -1))" >&2
echo "CPUs: $(nproc); server on ${SERVER_CPUS:-all}, clients on ${CLIENT_CPUS:-all}" >&2
echo "load: $(uptime)" >&2
"${CLIENT[@]}" python3 bench/soak.py "$site" "$LM_PORT" "$SECRET" "$ADMIN_ID" "$SECONDS_RUN" "${CONNS:-64}"
echo "lumeret memory: $(grep -E '^(VmRSS|VmHWM)' /proc/"$(cat "$work/lm.pid")"/status | tr -s ' \t' ' ' | tr '\n' ' ')" >&2
echo "load: $(uptime)" >&2
