#!/usr/bin/env bash
# Sets up what is missing, builds the test build (with its test-only hooks)
# and runs every test: unit and server tests on SQLite and on a throwaway
# MariaDB server, and the browser tests; then the fuzz targets over their
# seed corpora (scripts/fuzz.sh; FUZZ_SECONDS=0 leaves them out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# Line tables only: each test program links the whole library, and full
# debug information made the build take some 5 GB of disk.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DLUMERET_TEST_HOOKS=ON -DLUMERET_BUILD_TESTS=ON >/dev/null
cmake --build build-test
# shellcheck source=scripts/mariadb-test.sh
source scripts/mariadb-test.sh
export MARIADB_TEST_KEEP_LOG=$PWD/build-test/mariadb-error.log
mariadb_test_start
trap mariadb_test_stop EXIT
cd build-test
status=0
ctest --output-on-failure -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "$@" || status=$?
# A MariaDB server that died took the MySQL tests after it down with it:
# once restarted, those that failed run once more.
if [ $status -ne 0 ] && ! mariadb_test_alive; then
  mariadb_test_restart
  failed=$(cut -d: -f2- Testing/Temporary/LastTestsFailed.log 2>/dev/null || true)
  mysql_re='[Mm]y[Ss][Qq][Ll]|[Mm]aria[Dd][Bb]'
  if grep -qE "$mysql_re" <<<"$failed"; then
    echo "re-running the failed MySQL tests once:" >&2
    status=0
    ctest --rerun-failed --output-on-failure -R "$mysql_re" -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" || status=$?
    # The others failed whatever the server did.
    if others=$(grep -vE "$mysql_re" <<<"$failed"); then
      echo "failed, not MySQL tests:" >&2
      echo "$others" >&2
      status=1
    fi
  fi
fi
cd ..
mariadb_test_stop
trap - EXIT
[ $status -eq 0 ] || exit $status
if [ "${FUZZ_SECONDS:-15}" != 0 ]; then
  scripts/fuzz.sh
fi
