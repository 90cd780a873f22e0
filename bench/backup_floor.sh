#!/bin/bash
# Whole backups through skiffd against the daemon floor: the same REST steps one after the
# other with curl on the daemon's Unix socket (copy, start, exec with recorded output, GET of
# that output, the file GETs 8 at a time with xargs -P 8, forced stop), in one run on the
# LXD daemon that `lxc` reaches:
#   - 200 files of 256 KiB, and one file of 1 GiB: wall time from skiffd's POST to the 200
#     of its status query, against the floor's steps; best of RUNS, the two interleaved;
#   - 20 jobs posted at once, each of a stopped container with one file of its own, against
#     20 floor pipelines at once;
#   - one job of 20 000 empty files: skiffd's peak RSS and peak count of open descriptors,
#     and its time against one floor run.
# Prints each ratio skiffd/floor next to its target. Deletes its containers and files.
#
# Usage: bench/backup_floor.sh [path/to/skiffd]     (RUNS=n runs of each timing, default 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
skiffd=${1:-$here/build-test/skiffd}
runs=${RUNS:-3}
image=${SKIFF_IMAGE:-skiff-busybox}
sock=${LXD_DIR:-/var/lib/lxd}/unix.socket
pulls=8   # file GETs in flight in the floor: as many as skiffd keeps
prefix=skt-bench-f$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
small=$prefix-s
big=$prefix-b
many=$prefix-k
work=$(mktemp -d /var/tmp/skiff-floor-bench.XXXXXX)
sampler=
. "$here/bench/lib.sh"

delete_containers() {  # name pattern (extended regex)
  lxc list --format csv -c n | { grep -E "$1" || true; } | xargs -r -P 4 -n 1 lxc delete --force >/dev/null 2>&1 || true
}
cleanup() {
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null || true
  skiffd_stop
  delete_containers "^$prefix-"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# --- the floor ---------------------------------------------------------------------------

lxd() { curl -sS --unix-socket "$sock" -X "$1" "lxd$2" ${3+-d "$3"}; }

# A request that starts an operation, then the long poll on that operation (events can miss
# it on LXD 5.0); prints the finished operation, fails unless it succeeded.
lxd_op() {
  local answer
  answer=$(lxd "$@") || return
  [[ $answer =~ \"operation\":\"([^\"]+)\" ]] || { echo "LXD: $1 $2: $answer" >&2; return 1; }
  answer=$(lxd GET "${BASH_REMATCH[1]}/wait?timeout=600") || return
  [[ $answer == *'"err":""'* ]] || { echo "LXD: $1 $2: $answer" >&2; return 1; }
  printf '%s\n' "$answer"
}

floor_backup() {  # source, copy, destination dir, script
  local src=$1 copy=$2 dest=$3 script=$4 exec paths
  lxd_op POST /1.0/containers "{\"name\":\"$copy\",\"source\":{\"type\":\"copy\",\"source\":\"$src\",\"instance_only\":true},\"profiles\":[\"default\"]}" >/dev/null || return
  lxd_op PUT "/1.0/containers/$copy/state" '{"action":"start"}' >/dev/null || return
  exec=$(lxd_op POST "/1.0/containers/$copy/exec" "{\"command\":[\"sh\",\"-c\",\"$script\"],\"record-output\":true,\"wait-for-websocket\":false,\"interactive\":false}") || return
  [[ $exec =~ \"1\":\"([^\"]+)\" ]] || { echo "no recorded stdout: $exec" >&2; return 1; }
  mapfile -t paths < <(lxd GET "${BASH_REMATCH[1]}" | grep '^/')
  # Each of the $pulls curls takes an equal share of the files over one connection: a curl
  # process per file would cost more than the daemon does. The paths need no URL encoding.
  printf '%s\n' "${paths[@]}" |
    xargs -d '\n' -r -P "$pulls" -n $(((${#paths[@]} + pulls - 1) / pulls)) sh -c '
      sock=$0 dest=$1 copy=$2; shift 2
      for p; do set -- "$@" -o "$dest/${p##*/}" "lxd/1.0/containers/$copy/files?path=$p"; shift; done
      exec curl -sSf --fail-early --unix-socket "$sock" "$@"' "$sock" "$dest" "$copy" || return
  lxd_op PUT "/1.0/containers/$copy/state" '{"action":"stop","force":true}' >/dev/null
}

# --- checks --------------------------------------------------------------------------------

expect_files() {  # dir, files, bytes
  local got
  got=$(find "$1" -type f -printf '%s\n' | awk '{ n++; b += $1 } END { printf "%d %d\n", n, b }')
  [ "$got" = "$2 $3" ] || { echo "$1 holds $got (files bytes), expected $2 $3" >&2; exit 1; }
}

# --- the containers ------------------------------------------------------------------------

echo "preparing containers..." >&2
in_container() { lxc launch "$image" "$1" >/dev/null 2>&1; lxc exec "$1" -- sh -c "$2"; lxc stop --force "$1"; }
in_container "$small" 'mkdir /b; i=0; while [ $i -lt 200 ]; do i=$((i+1)); dd if=/dev/urandom of=/b/f$i bs=1024 count=256 2>/dev/null; done'
in_container "$big" 'dd if=/dev/urandom of=/big bs=1M count=1024 2>/dev/null'
in_container "$many" 'mkdir /k; cd /k; i=0; while [ $i -lt 20000 ]; do i=$((i+1)); : > f$i; done'
# Twenty stopped sources with a file of their own: copies of one stopped container do not clash.
mkdir "$work/own"
for i in $(seq 20); do head -c 65536 /dev/urandom > "$work/own/f$i"; done
for i in $(seq 20); do
  lxc init "$image" "$prefix-o$i" >/dev/null 2>&1
  lxc file push --create-dirs "$work/own/f$i" "$prefix-o$i/o/f$i" >/dev/null
done

# What one curl process costs on this machine, as context for the floor: it starts 9 besides
# the ones that pull files.
t0=$EPOCHREALTIME
for i in $(seq 10); do curl --version >/dev/null; done
curl_ms=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f\n", (b - a) * 100 }')

# --- single jobs ---------------------------------------------------------------------------

# Each run sets `took` to its seconds (no subshell: the EXIT trap must see skiffd_pid).
# One job in a fresh skiffd; its copy is deleted untimed, as the floor's is.
skiffd_run() {  # run dir, source, script
  local t0 t1 id code
  skiffd_start "$1" >&2
  sync
  t0=$EPOCHREALTIME; id=$(skiffd_post "$2" "$3"); code=$(skiffd_wait "$id"); t1=$EPOCHREALTIME
  [ "$code" = 200 ] || { echo "skiffd job failed: $code" >&2; tail -5 "$1/stderr" >&2; exit 1; }
  skiffd_stop
  took=$(seconds_between "$t0" "$t1")
}
floor_run() {  # run dir, source, copy, script
  local t0 t1
  mkdir -p "$1/dest"
  sync
  t0=$EPOCHREALTIME; floor_backup "$2" "$3" "$1/dest" "$4" || { echo "floor failed" >&2; exit 1; }; t1=$EPOCHREALTIME
  took=$(seconds_between "$t0" "$t1")
}

declare -A ours floor
single() {  # kind, source, script, files, bytes
  local kind=$1 o=() f=() r
  for r in $(seq "$runs"); do
    skiffd_run "$work/d-$kind-$r" "$2" "$3"; o+=("$took")
    expect_files "$work/d-$kind-$r/dest" "$4" "$5"
    floor_run "$work/f-$kind-$r" "$2" "$2-floor$r" "$3"; f+=("$took")
    expect_files "$work/f-$kind-$r/dest" "$4" "$5"
    diff -r "$work/d-$kind-$r/dest" "$work/f-$kind-$r/dest" >/dev/null || { echo "$kind: skiffd and floor files differ" >&2; exit 1; }
    rm -rf "$work/d-$kind-$r" "$work/f-$kind-$r"
    delete_containers "^$2-(backup-|floor)"
    echo "$kind run $r: skiffd ${o[-1]} s, floor ${f[-1]} s" >&2
  done
  ours[$kind]=$(smallest "${o[@]}")
  floor[$kind]=$(smallest "${f[@]}")
}
single small "$small" 'ls -1 /b/*' 200 $((200 * 256 * 1024))
single big "$big" 'echo /big' 1 $((1024 * 1024 * 1024))

# --- 20 at once ----------------------------------------------------------------------------

twenty_skiffd() {  # run dir; from the first POST to the last 200
  local dir=$1 t0 t1 i code ok=0 posts=()
  skiffd_start "$dir" >&2
  sync
  t0=$EPOCHREALTIME
  for i in $(seq 20); do skiffd_post "$prefix-o$i" 'ls -1 /o/*' > "$dir/id$i" & posts+=($!); done
  wait "${posts[@]}"
  for i in $(seq 20); do
    code=$(skiffd_wait "$(cat "$dir/id$i")")
    [ "$code" = 200 ] && ok=$((ok + 1))
  done
  t1=$EPOCHREALTIME
  skiffd_stop
  [ "$ok" = 20 ] || { echo "skiffd: $ok of 20 jobs answered 200" >&2; tail -5 "$dir/stderr" >&2; exit 1; }
  took=$(seconds_between "$t0" "$t1")
}
twenty_floor() {  # run dir, run
  local dir=$1 t0 t1 i pids=() failed=0
  mkdir -p "$dir/dest"
  sync
  t0=$EPOCHREALTIME
  for i in $(seq 20); do floor_backup "$prefix-o$i" "$prefix-o$i-floor$2" "$dir/dest" 'ls -1 /o/*' & pids+=($!); done
  for i in "${pids[@]}"; do wait "$i" || failed=$((failed + 1)); done
  t1=$EPOCHREALTIME
  [ "$failed" = 0 ] || { echo "floor: $failed of 20 pipelines failed" >&2; exit 1; }
  took=$(seconds_between "$t0" "$t1")
}
o=() f=()
for r in $(seq "$runs"); do
  twenty_skiffd "$work/d-twenty-$r"; o+=("$took")
  expect_files "$work/d-twenty-$r/dest" 20 $((20 * 65536))
  diff -r "$work/own" "$work/d-twenty-$r/dest" >/dev/null || { echo "20 at once: skiffd files differ" >&2; exit 1; }
  twenty_floor "$work/f-twenty-$r" "$r"; f+=("$took")
  diff -r "$work/own" "$work/f-twenty-$r/dest" >/dev/null || { echo "20 at once: floor files differ" >&2; exit 1; }
  rm -rf "$work/d-twenty-$r" "$work/f-twenty-$r"
  delete_containers "^$prefix-o[0-9]+-(backup-|floor)"
  echo "twenty run $r: skiffd ${o[-1]} s, floor ${f[-1]} s" >&2
done
ours[twenty]=$(smallest "${o[@]}")
floor[twenty]=$(smallest "${f[@]}")

# --- 20 000 files: skiffd's memory and descriptors ------------------------------------------

dir=$work/d-many
skiffd_start "$dir" >&2
echo 0 > "$dir/fds"
# Counts the descriptors with a glob, so the sampler forks nothing between samples.
(
  peak=0
  while kill -0 "$skiffd_pid" 2>/dev/null; do
    fds=("/proc/$skiffd_pid/fd/"*)
    [ "${#fds[@]}" -gt "$peak" ] && peak=${#fds[@]} && echo "$peak" > "$dir/fds"
    sleep 0.05
  done
) &
sampler=$!
t0=$EPOCHREALTIME; id=$(skiffd_post "$many" 'ls -1 /k/*'); code=$(skiffd_wait "$id"); t1=$EPOCHREALTIME
[ "$code" = 200 ] || { echo "skiffd 20 000-file job failed: $code" >&2; tail -5 "$dir/stderr" >&2; exit 1; }
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$skiffd_pid/status")
kill "$sampler"; wait "$sampler" 2>/dev/null || true; sampler=
skiffd_stop
expect_files "$dir/dest" 20000 0
many_seconds=$(seconds_between "$t0" "$t1")
delete_containers "^$many-backup-"
floor_run "$work/f-many" "$many" "$many-floor" 'ls -1 /k/*'
expect_files "$work/f-many/dest" 20000 0
many_floor=$took

python3 - "${ours[small]}" "${floor[small]}" "${ours[big]}" "${floor[big]}" \
  "${ours[twenty]}" "${floor[twenty]}" "$many_seconds" "$many_floor" "$hwm" "$(cat "$dir/fds")" \
  "$runs" "$pulls" "$sock" "$curl_ms" <<'PY'
import sys
s_o, s_f, b_o, b_f, t_o, t_f, m_o, m_f = map(float, sys.argv[1:9])
hwm_kib, fds, runs, pulls, sock, curl_ms = int(sys.argv[9]), int(sys.argv[10]), *sys.argv[11:]
def verdict(ok): return "met" if ok else "MISSED"
print(f"skiffd against the daemon floor: the same REST steps with curl on {sock}, file GETs "
      f"{pulls} at a time (xargs -P {pulls}); best of {runs}, skiffd and floor runs interleaved.")
print(f"Each pulling curl fetches its share of the files over one connection; the floor's other steps are "
      f"9 curl processes per backup, {curl_ms} ms each here.")
print("skiffd fsyncs every file it pulls, the floor does not; deleting the copies is outside both timings.")
for label, o, f, target in (("200 x 256 KiB", s_o, s_f, 1.05), ("1 x 1 GiB", b_o, b_f, 1.05),
                            ("20 jobs at once", t_o, t_f, 1.10)):
    r = o / f
    print(f"{label:<16} skiffd {o:7.2f} s  floor {f:7.2f} s  ratio {r:5.2f}  "
          f"(target <= {target:.2f}: {verdict(r <= target)})")
mib = hwm_kib / 1024
print(f"20 000 files     skiffd {m_o:7.2f} s  floor {m_f:7.2f} s  ratio {m_o / m_f:5.2f}  (one run, no target)")
print(f"20 000 files     skiffd peak RSS {mib:5.1f} MiB (target < 64: {verdict(mib < 64)})  "
      f"peak descriptors {fds} (target < 100: {verdict(fds < 100)})")
PY
