# Starts a throwaway MariaDB server for the tests: its own data folder,
# port and socket on loopback, stopped at the end. Sourced by test.sh; it
# exports LUMERET_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD.

# MARIADB_TEST_TMPDIR (default /tmp) holds the data folder, MARIADB_TEST_POOL
# (default 64M) sizes the buffer pool, and MARIADB_TEST_KEEP_LOG, when set,
# is where the server's error log is copied when it stops.
mariadb_test_start() {
  MARIADB_TEST_DIR=$(mktemp -d "${MARIADB_TEST_TMPDIR:-/tmp}/lm-mariadb-XXXXXX")
  MARIADB_TEST_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo $((20000 + RANDOM % 20000)))
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi
  # A temporary folder of its own: a server starting removes the temporary
  # tables it finds there, also those another server has in use.
  mkdir -p "$MARIADB_TEST_DIR/tmp"
  mariadb-install-db --no-defaults --datadir="$MARIADB_TEST_DIR/data" --tmpdir="$MARIADB_TEST_DIR/tmp" "${user_opt[@]}" \
    --auth-root-authentication-method=normal --skip-test-db >"$MARIADB_TEST_DIR/install.log" 2>&1
  _mariadb_test_launch
  mariadb --no-defaults -S "$MARIADB_TEST_DIR/mysqld.sock" -uroot \
    -e "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1'; ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY 'lmtest'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; FLUSH PRIVILEGES;"
  export LUMERET_TEST_MYSQL_HOST=127.0.0.1
  export LUMERET_TEST_MYSQL_PORT=$MARIADB_TEST_PORT
  export LUMERET_TEST_MYSQL_USER=root
  export LUMERET_TEST_MYSQL_PASSWORD=lmtest
  echo "test MariaDB on 127.0.0.1:$MARIADB_TEST_PORT" >&2
}

# Starts mariadbd on the data folder and port of this run, and waits until
# it answers. Every test server process and pool holds connections of its
# own, so the limit is well above the default 151. The data is thrown away,
# so nothing is synced to disk: beside the whole suite on one disk each
# CREATE TABLE waited seconds for its fsync.
_mariadb_test_launch() {
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi
  mariadbd --no-defaults --datadir="$MARIADB_TEST_DIR/data" --tmpdir="$MARIADB_TEST_DIR/tmp" "${user_opt[@]}" \
    --bind-address=127.0.0.1 --port="$MARIADB_TEST_PORT" --socket="$MARIADB_TEST_DIR/mysqld.sock" \
    --pid-file="$MARIADB_TEST_DIR/mysqld.pid" --skip-name-resolve --innodb-buffer-pool-size="${MARIADB_TEST_POOL:-64M}" \
    --innodb-flush-log-at-trx-commit=0 --innodb-flush-method=nosync --max-connections=1000 \
    --log-error="$MARIADB_TEST_DIR/error.log" >>"$MARIADB_TEST_DIR/stdout.log" 2>&1 &
  MARIADB_TEST_PID=$!
  local i
  for i in $(seq 1 100); do
    if mariadb-admin --no-defaults -S "$MARIADB_TEST_DIR/mysqld.sock" -uroot ping >/dev/null 2>&1; then break; fi
    sleep 0.2
  done
}

# True while the server started above still runs.
mariadb_test_alive() {
  [ -n "${MARIADB_TEST_PID:-}" ] && kill -0 "$MARIADB_TEST_PID" 2>/dev/null
}

# After the server died: shows the end of its error log and starts it again
# on the same data and port.
mariadb_test_restart() {
  echo "test MariaDB (mariadbd, pid $MARIADB_TEST_PID) died during the tests; the end of its error log:" >&2
  tail -n 80 "$MARIADB_TEST_DIR/error.log" >&2
  wait "$MARIADB_TEST_PID" 2>/dev/null || true
  _mariadb_test_launch
  echo "test MariaDB restarted on 127.0.0.1:$MARIADB_TEST_PORT (pid $MARIADB_TEST_PID)" >&2
}

mariadb_test_stop() {
  # A server that ended before its stop crashed: show why in the test log.
  if [ -n "${MARIADB_TEST_PID:-}" ] && ! mariadb_test_alive && [ -f "${MARIADB_TEST_DIR:-}/error.log" ]; then
    echo "test MariaDB ended during the tests; the end of its log:" >&2
    tail -n 60 "$MARIADB_TEST_DIR/error.log" >&2
  elif mariadb_test_alive; then
    local peak
    peak=$(mariadb --no-defaults -S "$MARIADB_TEST_DIR/mysqld.sock" -uroot -N -B \
      -e "SHOW GLOBAL STATUS LIKE 'Max_used_connections'" 2>/dev/null | cut -f2)
    echo "test MariaDB: at most ${peak:-?} connections at once (limit 1000)" >&2
  fi
  if [ -n "${MARIADB_TEST_PID:-}" ]; then
    kill "$MARIADB_TEST_PID" 2>/dev/null || true
    wait "$MARIADB_TEST_PID" 2>/dev/null || true
  fi
  if [ -n "${MARIADB_TEST_KEEP_LOG:-}" ] && [ -f "${MARIADB_TEST_DIR:-}/error.log" ]; then
    cp "$MARIADB_TEST_DIR/error.log" "$MARIADB_TEST_KEEP_LOG" || true
  fi
  [ -n "${MARIADB_TEST_DIR:-}" ] && rm -rf "$MARIADB_TEST_DIR"
}
