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
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

lm_start() {
  local dir=$1 bin=$2 port=$3 pidfile=$4 log=$5
  (cd "$dir" && exec "$bin" >"$log" 2>&1) &
  echo $! > "$pidfile"
  for _ in $(seq 1 200); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  echo "server did not start" >&2; cat "$log" >&2; exit 1
}

nginx_start() {
  local dir=$1 port=$2 root=$3 extra=${4:-}
  mkdir -p "$dir/logs"
  cat > "$dir/nginx.conf" <<NGX
worker_processes 2;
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
  nginx -p "$dir" -c nginx.conf
}
