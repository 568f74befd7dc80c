#!/usr/bin/env bash
# Sets up what is missing, builds the test build (with its test-only hooks)
# and runs every test: unit and server tests on SQLite and on a throwaway
# MariaDB server, and the browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMERET_TEST_HOOKS=ON -DLUMERET_BUILD_TESTS=ON >/dev/null
cmake --build build-test
# shellcheck source=scripts/mariadb-test.sh
source scripts/mariadb-test.sh
mariadb_test_start
trap mariadb_test_stop EXIT
cd build-test
ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@"
