# Helpers for the benchmarks that drive a whole skiffd: sourced, not run.
# The caller sets `skiffd` to the binary; skiffd_start sets skiffd_pid and skiffd_port.

now() { date +%s.%N; }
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

# Polls job ID every 10 ms (a coarser step would show in the timings) and prints the
# status that ends it: 200 done, 500 failed, 000 when skiffd is gone or 10 minutes passed.
skiffd_wait() {
  local code deadline=$((SECONDS + 600))
  while [ "$SECONDS" -lt "$deadline" ]; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Request-Id: $1" "http://127.0.0.1:$skiffd_port/backup")
    case $code in
      423) sleep 0.01 ;;
      *) echo "$code"; return ;;
    esac
  done
  echo 000
}
