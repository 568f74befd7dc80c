# Sourced by the benchmarks: nginx serving a folder on a loopback port, as
# the anchor beside the program.
#   nginx_start <nginx-dir> <port> <root> [extra http-block lines]
# writes <nginx-dir>/nginx.conf and starts it; stop it with
#   nginx -p <nginx-dir> -c nginx.conf -s stop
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
