#!/usr/bin/env bash
# HTTP throughput of skiffd against nginx serving a 2-byte file, on this machine, in one run.
# Usage: bench/http.sh [build-dir]   (default: build-test/; needs skiffd built and LXD up)
# Prints req/s and p99 latency of each target and the ratio skiffd/nginx.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build-test}
# The lab's private daemon unless the caller points at another one (scripts/peers-up.sh).
[ -n "${LXD_DIR:-}" ] || . "$here/scripts/lab-env.sh"
skiffd=$build/skiffd
[[ -x $skiffd ]] || { echo "no skiffd in $build (build it first)" >&2; exit 2; }
command -v wrk >/dev/null && command -v nginx >/dev/null || { echo "needs wrk and nginx" >&2; exit 2; }

duration=${DURATION:-10s}
connections=64
threads=$(nproc)
(( threads < 2 )) && threads=2   # skiffd's own pool size, so both servers get as many threads

tmp=$(mktemp -d /tmp/skiff-bench-XXXXXX)
chmod 755 "$tmp"
skiffd_pid=""
nginx_pid=""
cleanup() {
  [[ -n $skiffd_pid ]] && { kill "$skiffd_pid" 2>/dev/null; wait "$skiffd_pid" 2>/dev/null; } || true
  [[ -n $nginx_pid ]] && { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; } || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {
  for _ in $(seq 100); do curl -s -o /dev/null "$1" && return 0; sleep 0.1; done
  echo "no answer from $1" >&2; return 1
}

# skiffd with an empty lxc configuration: the built-in local remote, the lab daemon.
# start_skiffd PORT [no-journal]: the second form hides the journal socket in a mount
# namespace of its own, to show what sending every line to journald costs.
start_skiffd() {
  local port=$1 mode=${2:-}
  mkdir -p "$tmp/lxdconf" "$tmp/dest"
  if [[ $mode == no-journal ]]; then
    unshare -m sh -c 'mount -t tmpfs none /run/systemd/journal && exec "$@"' sh \
      env LXD_CONF="$tmp/lxdconf" HOME="$tmp" FILE_DESTINATION="$tmp/dest" PORT="$port" "$skiffd" \
      2>"$tmp/skiffd-$port.err" &
  else
    LXD_CONF=$tmp/lxdconf HOME=$tmp FILE_DESTINATION=$tmp/dest PORT=$port "$skiffd" 2>"$tmp/skiffd-$port.err" &
  fi
  skiffd_pid=$!
  wait_http "http://127.0.0.1:$port/backup/list"
}
stop_skiffd() {
  kill "$skiffd_pid" 2>/dev/null || true
  wait "$skiffd_pid" 2>/dev/null || true
  skiffd_pid=""
}

# nginx in the foreground with everything under the temp dir.
nginx_port=$(free_port)
mkdir -p "$tmp/www" "$tmp/nginx"
printf 'ok' >"$tmp/www/file"
user_line=""
[[ $(id -u) == 0 ]] && user_line="user root;"
cat >"$tmp/nginx.conf" <<CONF
$user_line
worker_processes $threads;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
wait_http "http://127.0.0.1:$nginx_port/file"

# run NAME URL [wrk args...]: prints one line and leaves req/s in $rps.
run() {
  local name=$1 url=$2
  shift 2
  local out
  out=$(wrk -t2 -c$connections -d"$duration" --latency "$@" "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local p99
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$out")
  printf '%-34s %12s req/s   p99 %9s   non-2xx %s\n' "$name" "$rps" "$p99" "${non2xx:-0}"
}

echo "threads: $threads, connections: $connections, duration: $duration"
run "nginx GET /file (2 bytes)" "http://127.0.0.1:$nginx_port/file"
nginx_rps=$rps

bench_skiffd() {
  local label=$1 port
  port=$(free_port)
  start_skiffd "$port" "${2:-}"
  run "skiffd GET /backup/list $label" "http://127.0.0.1:$port/backup/list"
  local list_rps=$rps
  run "skiffd GET /backup $label" "http://127.0.0.1:$port/backup" -H "Request-Id: 0123456789abcdef"
  local status_rps=$rps
  stop_skiffd
  awk -v a="$list_rps" -v b="$status_rps" -v n="$nginx_rps" -v l="$label" 'BEGIN {
    printf "ratio skiffd/nginx %s: list %.2f, status %.2f (target >= 0.5)\n", l, a / n, b / n }'
}

if [[ -S /run/systemd/journal/socket ]]; then
  bench_skiffd "(journal)"
  if [[ $(id -u) == 0 ]] && command -v unshare >/dev/null; then
    bench_skiffd "(no journal)" no-journal
  fi
else
  bench_skiffd "(no journal)"
fi
