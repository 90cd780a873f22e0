#!/bin/bash
# Backups through skiffd against the same steps done with the lxc client, in one run on
# the local LXD daemon:
#   - 200 files of 256 KiB, and one file of 1 GiB: wall time from POST to the 200 of the
#     status query, against a script that copies, starts, runs the command, pulls the files
#     (one `lxc file pull` of all of them) and force-stops the copy; ratio skiffd/script;
#   - skiffd's peak RSS (VmHWM) after the 1 GiB job, in a skiffd that ran nothing else;
#   - 20 jobs posted at once: all must answer 200.
# Cleans up its containers and files.
#
# Usage: bench/backup.sh [path/to/skiffd]     (RUNS=n repeats each timing, best taken)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
skiffd=${1:-$here/build-test/skiffd}
# The lab's private daemon unless the caller points at another one (scripts/peers-up.sh).
[ -n "${LXD_DIR:-}" ] || . "$here/scripts/lab-env.sh"
runs=${RUNS:-2}
image=${SKIFF_IMAGE:-skiff-busybox}
tag=$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
small=skt-bench-s$tag
big=skt-bench-b$tag
many=skt-bench-m$tag
work=$(mktemp -d /var/tmp/skiff-backup-bench.XXXXXX)
pid=

cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  for c in $(lxc list --format csv -c n | grep -E "^skt-bench-[smb]$tag" || true); do
    lxc delete --force "$c" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

now() { date +%s.%N; }

# skiffd in the background with a destination of its own; sets pid and port.
start_skiffd() {
  local dir=$1
  mkdir -p "$dir/conf" "$dir/dest"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  LXD_CONF=$dir/conf FILE_DESTINATION=$dir/dest PORT=$port "$skiffd" 2>"$dir/stderr" >/dev/null &
  pid=$!
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/backup/list" >/dev/null && return; sleep 0.05; done
  echo "skiffd did not start" >&2; cat "$dir/stderr" >&2; exit 1
}
stop_skiffd() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

post() {  # name, script -> job id
  curl -s -D - -o /dev/null -X POST "http://127.0.0.1:$port/backup" \
    -d "{\"Name\":\"$1\",\"Profiles\":[\"default\"],\"Command\":[\"sh\",\"-c\",\"$2\"]}" |
    tr -d '\r' | awk 'tolower($1)=="request-id:" {print $2}'
}
wait_job() {  # id -> prints the final status
  local code
  while :; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -H "Request-Id: $1" "http://127.0.0.1:$port/backup")
    [ "$code" = 423 ] || [ "$code" = 404 ] || { echo "$code"; return; }
    sleep 0.05
  done
}

# The same steps with the lxc client.
script_backup() {  # source, dest dir, paths command
  local copy=$1-s$(od -An -N3 -tx4 /dev/urandom | tr -d ' ')
  lxc copy "$1" "$copy" --instance-only
  lxc start "$copy"
  local paths
  paths=$(lxc exec "$copy" -- sh -c "$3")
  local sources=()
  for p in $paths; do sources+=("$copy$p"); done
  lxc file pull "${sources[@]}" "$2/"
  lxc stop --force "$copy"
  lxc delete "$copy"
}

echo "preparing containers..." >&2
for c in "$small" "$big" "$many"; do lxc launch "$image" "$c" >/dev/null 2>&1; done
lxc exec "$small" -- sh -c 'mkdir /b; i=0; while [ $i -lt 200 ]; do i=$((i+1)); dd if=/dev/urandom of=/b/f$i bs=1024 count=256 2>/dev/null; done'
lxc exec "$big" -- sh -c 'dd if=/dev/urandom of=/big bs=1M count=1024 2>/dev/null'
lxc exec "$many" -- sh -c 'mkdir /m; i=0; while [ $i -lt 20 ]; do i=$((i+1)); echo $i > /m/f$i; done'
small_cmd='for f in /b/*; do echo $f; done'
big_cmd='echo /big'

# 1 GiB first, in a fresh skiffd, so its peak RSS belongs to that job alone.
best() { python3 -c 'import sys; print(min(float(x) for x in sys.argv[1:]))' "$@"; }
declare -A ours theirs
for kind in big small; do
  src=${!kind}; cmd=${kind}_cmd; cmd=${!cmd}
  o=(); t=()
  for r in $(seq "$runs"); do
    start_skiffd "$work/d-$kind-$r"
    t0=$(now); id=$(post "$src" "$cmd"); code=$(wait_job "$id"); t1=$(now)
    [ "$code" = 200 ] || { echo "skiffd job failed: $code"; tail -5 "$work/d-$kind-$r/stderr"; exit 1; }
    if [ "$kind" = big ] && [ "$r" = 1 ]; then
      hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
      cmp -s "$work/d-big-1/dest/big" <(lxc exec "$big" -- cat /big) || { echo "1 GiB file differs"; exit 1; }
    fi
    stop_skiffd
    lxc list --format csv -c n | grep -- "^$src-backup-" | xargs -r -n1 lxc delete --force >/dev/null
    rm -rf "$work/d-$kind-$r/dest"
    o+=("$(python3 -c "print($t1-$t0)")")

    mkdir -p "$work/s-$kind-$r"
    t0=$(now); script_backup "$src" "$work/s-$kind-$r" "$cmd" >/dev/null; t1=$(now)
    rm -rf "$work/s-$kind-$r"
    t+=("$(python3 -c "print($t1-$t0)")")
    echo "$kind run $r: skiffd ${o[-1]} s, lxc script ${t[-1]} s" >&2
  done
  ours[$kind]=$(best "${o[@]}"); theirs[$kind]=$(best "${t[@]}")
done

# 20 jobs at once, each pulling a file of its own.
start_skiffd "$work/d-many"
ids=()
posts=()
for i in $(seq 20); do post "$many" "echo /m/f$i" > "$work/id$i" & posts+=($!); done
wait "${posts[@]}"
for i in $(seq 20); do ids+=("$(cat "$work/id$i")"); done
ok=0
for id in "${ids[@]}"; do [ "$(wait_job "$id")" = 200 ] && ok=$((ok+1)); done
files=$(ls "$work/d-many/dest" | wc -l)
stop_skiffd

python3 - "${ours[small]}" "${theirs[small]}" "${ours[big]}" "${theirs[big]}" "$hwm" "$ok" "$files" <<'PY'
import sys
os_, ts, ob, tb, hwm, ok, files = sys.argv[1:]
os_, ts, ob, tb = map(float, (os_, ts, ob, tb))
print(f"200 x 256 KiB: skiffd {os_:6.2f} s  lxc script {ts:6.2f} s  ratio {os_/ts:5.2f}")
print(f"1 x 1 GiB:     skiffd {ob:6.2f} s  lxc script {tb:6.2f} s  ratio {ob/tb:5.2f}")
print(f"skiffd peak RSS (VmHWM) after the 1 GiB job: {int(hwm)/1024:.1f} MiB")
print(f"20 jobs at once: {ok}/20 answered 200, {files} files pulled")
PY
