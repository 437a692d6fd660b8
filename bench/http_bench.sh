#!/usr/bin/env bash
# Requests per second for a small static file on kept-alive connections:
# the launcher (serve-only) against nginx with one worker, serving the same
# folder, measured with wrk in the same run, on 1 and on 64 connections.
#   bench/http_bench.sh [build dir] [seconds per run]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${TOLMAR_BUILD_DIR:-$here/build}}"
seconds="${2:-5}"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/setup.sh --test)"; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[[ -x "$nginx_bin" ]] || { echo "nginx is missing (scripts/setup.sh --test)"; exit 1; }

work="$(mktemp -d)"
launcher_pid=""
nginx_pid=""
cleanup() {
  set +e
  for pid in $launcher_pid $nginx_pid; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# A private copy of the bundle, with the file both servers answer.
cp -a "$build/TOLMAR.app" "$work/TOLMAR.app"
editor="$work/TOLMAR.app/Contents/Resources/Editor"
head -c 1024 /dev/zero | tr '\0' 'x' > "$editor/small.txt"
mkdir -p "$work/home"

HOME="$work/home" "$work/TOLMAR.app/Contents/MacOS/tolmar-launcher" --serve-only > "$work/url" 2>/dev/null &
launcher_pid=$!
for _ in $(seq 100); do [[ -s "$work/url" ]] && break; sleep 0.05; done
launcher_port="$(sed -E 's|^http://127\.0\.0\.1:([0-9]+)/.*|\1|' "$work/url")"

nginx_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
mkdir -p "$work/nginx"
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  types { text/plain txt; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $editor;
  }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" >/dev/null 2>&1 &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/small.txt" && break; sleep 0.05; done

rps() {  # port threads connections
  wrk -t "$2" -c "$3" -d "${seconds}s" "http://127.0.0.1:$1/small.txt" | awk '/Requests\/sec/ {print $2}'
}

printf '%-14s %14s %14s %8s\n' connections launcher nginx ratio
for run in "1 1" "4 64"; do
  set -- $run
  # A short warm-up for both, then the measured runs.
  wrk -t1 -c1 -d1s "http://127.0.0.1:$launcher_port/small.txt" >/dev/null
  wrk -t1 -c1 -d1s "http://127.0.0.1:$nginx_port/small.txt" >/dev/null
  l="$(rps "$launcher_port" "$1" "$2")"
  n="$(rps "$nginx_port" "$1" "$2")"
  printf '%-14s %14s %14s %8s\n' "$2" "$l" "$n" "$(awk -v a="$l" -v b="$n" 'BEGIN{printf "%.2fx", a/b}')"
done
