#!/usr/bin/env bash
# Sets up what is missing, builds the program and starts it with the
# repository root as working directory (http://localhost:7799).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMERET_TEST_HOOKS=OFF -DLUMERET_BUILD_TESTS=OFF >/dev/null
cmake --build build --target lumeret
exec ./build/lumeret
