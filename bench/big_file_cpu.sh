#!/bin/bash
# CPU that skiffd spends on one backup of a big file, against curl reading the same file over
# the same Unix socket into the same destination in the same run: skiffd's user + system time
# for the whole job (copy, start, exec, pull, flush, stop) per GiB pulled, curl's for the pull
# alone, and the ratio of the two. Rounds alternate, so both see the same machine.
#
# Usage: bench/big_file_cpu.sh [path/to/skiffd ...]   (ROUNDS=n, default 3; BIG_MIB, default 1024)
# Several binaries are measured in turn within each round (a baseline beside a new build).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
[ "$#" -gt 0 ] || set -- "$here/build-test/skiffd"
[ -n "${LXD_DIR:-}" ] || . "$here/scripts/lab-env.sh"
. "$here/bench/lib.sh"
rounds=${ROUNDS:-3}
mib=${BIG_MIB:-1024}
image=${SKIFF_IMAGE:-skiff-busybox}
src=skt-bench-cpu-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
work=$(mktemp -d /var/tmp/skiff-cpu-bench.XXXXXX)
socket=${LXD_DIR:-/var/lib/lxd}/unix.socket
tick=$(getconf CLK_TCK)

cleanup() {
  skiffd_stop
  for c in $(lxc list --format csv -c n | grep -- "^$src" || true); do lxc delete --force "$c" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# utime + stime of a process, in seconds.
cpu_of() { awk -v t="$tick" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / t }' "/proc/$1/stat"; }

lxc launch "$image" "$src" >/dev/null 2>&1
lxc exec "$src" -- sh -c "dd if=/dev/urandom of=/big bs=1048576 count=$mib 2>/dev/null; sync"
gib=$(awk -v m="$mib" 'BEGIN { printf "%.6f\n", m / 1024 }')

declare -A cpu
for r in $(seq "$rounds"); do
  i=0
  for bin in "$@"; do
    i=$((i + 1))
    skiffd=$bin
    skiffd_start "$work/s$i-$r"
    before=$(cpu_of "$skiffd_pid")
    id=$(skiffd_post "$src" "echo /big")
    code=$(skiffd_wait "$id")
    after=$(cpu_of "$skiffd_pid")
    [ "$code" = 200 ] || { echo "job failed: $code" >&2; tail -5 "$work/s$i-$r/stderr" >&2; exit 1; }
    skiffd_stop
    rm -rf "$work/s$i-$r/dest"
    lxc list --format csv -c n | grep -- "^$src-backup-" | xargs -r -n1 lxc delete --force >/dev/null
    cpu[$i]+=" $(awk -v a="$before" -v b="$after" -v g="$gib" 'BEGIN { printf "%.3f", (b - a) / g }')"
  done

  mkdir -p "$work/c-$r"
  /usr/bin/time -f '%U %S' -o "$work/c-$r/time" curl -sf --unix-socket "$socket" -o "$work/c-$r/big" \
    "http://lxd/1.0/containers/$src/files?path=/big"
  rm -f "$work/c-$r/big"
  cpu[curl]+=" $(awk -v g="$gib" '{ printf "%.3f", ($1 + $2) / g }' "$work/c-$r/time")"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
curl_cpu=$(median ${cpu[curl]})
echo "CPU per GiB, $rounds rounds (medians; rounds in brackets):"
echo "  curl to a file: $curl_cpu s  [${cpu[curl]# }]"
i=0
for bin in "$@"; do
  i=$((i + 1))
  m=$(median ${cpu[$i]})
  echo "  skiffd $bin: $m s  [${cpu[$i]# }]  ratio to curl $(awk -v a="$m" -v b="$curl_cpu" 'BEGIN { printf "%.2f", a / b }')"
done
