#!/usr/bin/env bash
# Installs every Debian package and npm package the build, the tests and the
# benchmarks need. Safe to run again: it only installs what is missing.
set -euo pipefail

cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libcurl4-openssl-dev ca-certificates
  libsqlite3-dev sqlite3 libmariadb-dev mariadb-server mariadb-client
  nlohmann-json3-dev libre2-dev libssl-dev libcrypt-dev libfmt-dev
  libpng-dev libjpeg-dev libgif-dev libfreetype-dev fonts-dejavu-core
  libzip-dev libgumbo-dev libjemalloc-dev zlib1g-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  chromium wrk nginx-light curl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The downloaded packages are not needed once installed; the build needs the room.
  $SUDO apt-get clean
  # The packaged servers must not keep running: tests start their own.
  $SUDO systemctl disable --now mariadb nginx >/dev/null 2>&1 || true
fi

# Browser-side libraries and the browser-test driver, from the npm registry.
stamp=node_modules/.setup-stamp
if [ ! -f "$stamp" ] || [ package.json -nt "$stamp" ] || [ package-lock.json -nt "$stamp" ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund --loglevel=error; else npm install --no-audit --no-fund --loglevel=error; fi
  touch "$stamp"
fi
scripts/vendor-assets.sh
