# Helpers for the benchmarks that drive a whole skiffd: sourced, not run.
# The caller sets `skiffd` to the binary; skiffd_start sets skiffd_pid and skiffd_port.

seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", b - a }'; }
smallest() { printf '%s\n' "$@" | sort -g | head -n1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# skiffd in the background with an empty client configuration (so it talks to the local
# daemon of LXD_DIR) and the destination DIR/dest; its log goes to DIR/stderr.
skiffd_start() {
  local dir=$1 try
  mkdir -p "$dir/conf" "$dir/dest"
  skiffd_port=$(free_port)
  LXD_CONF=$dir/conf FILE_DESTINATION=$dir/dest PORT=$skiffd_port "$skiffd" 2>"$dir/stderr" >/dev/null &
  skiffd_pid=$!
  for try in $(seq 200); do
    curl -sf "http://127.0.0.1:$skiffd_port/backup/list" >/dev/null && return 0
    kill -0 "$skiffd_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "skiffd did not start" >&2
  cat "$dir/stderr" >&2
  return 1
}

skiffd_stop() {
  [ -n "${skiffd_pid:-}" ] || return 0
  kill "$skiffd_pid" 2>/dev/null || true
  wait "$skiffd_pid" 2>/dev/null || true
  skiffd_pid=
}

# Posts a job for container NAME whose copy runs `sh -c SCRIPT`; prints the job id.
skiffd_post() {
  local body="{\"Name\":\"$1\",\"Profiles\":[\"default\"],\"Command\":[\"sh\",\"-c\",\"$2\"]}"
  curl -s -D - -o /dev/null -X POST "http://127.0.0.1:$skiffd_port/backup" -d "$body" |
    tr -d '\r' | awk 'tolower($1) == "request-id:" { print $2 }'
}

# Polls job ID every 10 ms and prints the status that ends it: 200 done, 500 failed, 000 when
# skiffd is gone or 10 minutes passed. A poll forks nothing (raw HTTP on /dev/tcp, a read
# timeout on an idle pipe as the pause): a curl process per poll would take CPU from the jobs
# being timed.
skiffd_wait() {
  local fd nap code=000 deadline=$((SECONDS + 600))
  exec {nap}<> <(:)
  while [ "$SECONDS" -lt "$deadline" ]; do
    exec {fd}<>"/dev/tcp/127.0.0.1/$skiffd_port" 2>/dev/null || { code=000; break; }
    printf 'GET /backup HTTP/1.1\r\nHost: 127.0.0.1\r\nRequest-Id: %s\r\nConnection: close\r\n\r\n' "$1" >&"$fd"
    read -r -u "$fd" _ code _ || code=000
    exec {fd}>&-
    [ "$code" = 423 ] || break
    read -r -t 0.01 -u "$nap" || true
  done
  exec {nap}>&-
  echo "$code"
}
