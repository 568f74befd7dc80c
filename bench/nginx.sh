# Sourced by the benchmarks: a free loopback port, the program started in
# its working directory, and nginx serving a folder on a loopback port, as
# the anchor beside the program.
#   free_port                       prints a free loopback port
#   lm_start <dir> <binary> <port> <pid-file> <log>
# starts the program in <dir>, writes its pid, and waits until it answers
# "/" on <port> (exits with its log when it does not).
#   nginx_start <nginx-dir> <port> <root> [extra http-block lines]
# writes <nginx-dir>/nginx.conf and starts it; stop it with
#   nginx -p <nginx-dir> -c nginx.conf -s stop
#   split_cpus                      sets SERVER_CPUS, CLIENT_CPUS and CLIENT
# (see there). SERVER_CPUS (a taskset list) runs both servers on those
# CPUs, and nginx then with one worker per CPU of the list (else
# NGINX_WORKERS, default 2).
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

lm_start() {
  local dir=$1 bin=$2 port=$3 pidfile=$4 log=$5
  (cd "$dir" && exec ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$bin" >"$log" 2>&1) &
  echo $! > "$pidfile"
  for _ in $(seq 1 200); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "server did not start" >&2; cat "$log" >&2; exit 1
}

nginx_start() {
  local dir=$1 port=$2 root=$3 extra=${4:-} workers=${NGINX_WORKERS:-2}
  [ -n "${SERVER_CPUS:-}" ] && workers=$(cpu_count "$SERVER_CPUS")
  mkdir -p "$dir/logs"
  cat > "$dir/nginx.conf" <<NGX
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  $extra
  sendfile on;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$port; root $root; index index.html; }
}
NGX
  ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} nginx -p "$dir" -c nginx.conf
}

# cpu_count <list>: the CPUs of a taskset list such as "4-7" or "0,2-3".
cpu_count() {
  python3 - "$1" <<'PY'
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)
PY
}

# split_cpus: when PIN is not 0 and the machine has 4 CPUs or more, sets
# SERVER_CPUS to the upper half and CLIENT_CPUS to the lower half, so that
# the load generator never takes a server's CPU (on shared CPUs the
# servers' tail latency is the client's preemption). CLIENT is then the
# prefix that runs a client there.
split_cpus() {
  local n
  n=$(nproc)
  CLIENT=()
  if [ "${PIN:-1}" != 0 ] && [ "$n" -ge 4 ]; then
    SERVER_CPUS="$((n / 2))-$((n - 1))"
    CLIENT_CPUS="0-$((n / 2 - 1))"
    CLIENT=(taskset -c "$CLIENT_CPUS")
  else
    SERVER_CPUS=
    CLIENT_CPUS=
  fi
}
