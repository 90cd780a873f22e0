#!/bin/bash
# The manifest's cost: one job of a 1 GiB file through skiffd with and without MANIFEST=1,
# interleaved (the order alternating from run to run), each in a fresh skiffd; wall time
# from the POST to the 200 of the status query, best of RUNS, and skiffd's CPU time (user +
# system), which a busy shared machine disturbs less than wall time. The first manifest is checked
# with `sha256sum -c`, untimed. Prints the ratio with/without next to its target.
# Deletes its containers and files.
#
# Usage: bench/manifest.sh [path/to/skiffd]     (RUNS=n runs of each, default 3)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
skiffd=${1:-$here/build-test/skiffd}
runs=${RUNS:-3}
image=${SKIFF_IMAGE:-skiff-busybox}
big=skt-bench-m$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
work=$(mktemp -d /var/tmp/skiff-manifest-bench.XXXXXX)
. "$here/bench/lib.sh"

delete_copies() {
  lxc list --format csv -c n | { grep -E "^$big-backup-" || true; } | xargs -r -n 1 lxc delete --force >/dev/null 2>&1 || true
}
cleanup() {
  skiffd_stop
  delete_copies
  lxc delete --force "$big" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "preparing container..." >&2
lxc launch "$image" "$big" >/dev/null 2>&1
lxc exec "$big" -- sh -c 'dd if=/dev/urandom of=/big bs=1M count=1024 2>/dev/null'
lxc stop --force "$big"

# One job in a fresh skiffd, MANIFEST as given; sets `took` (no subshell: the EXIT trap must
# see skiffd_pid).
run() {  # run dir, MANIFEST value
  local t0 t1 id code
  MANIFEST=$2 skiffd_start "$1" >&2
  sync
  t0=$EPOCHREALTIME; id=$(skiffd_post "$big" 'echo /big'); code=$(skiffd_wait "$id"); t1=$EPOCHREALTIME
  [ "$code" = 200 ] || { echo "skiffd job failed: $code" >&2; tail -5 "$1/stderr" >&2; exit 1; }
  # Fields 14 and 15 of stat (after the parenthesised name): user and system clock ticks.
  cpu=$(sed 's/.*) //' "/proc/$skiffd_pid/stat" | awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f\n", ($12 + $13) / hz }')
  skiffd_stop
  took=$(seconds_between "$t0" "$t1")
  manifest=$1/dest/$big-backup-$id.sha256
}

off=() on=() off_cpu=() on_cpu=() checked=
for r in $(seq "$runs"); do
  for mode in $( ((r % 2)) && echo "0 1" || echo "1 0"); do
    dir=$work/r$r-m$mode
    run "$dir" "$mode"
    if [ "$mode" = 1 ]; then
      on+=("$took") on_cpu+=("$cpu")
      [ -f "$manifest" ] || { echo "no manifest in $dir/dest" >&2; exit 1; }
      if [ -z "$checked" ]; then
        (cd "$dir/dest" && sha256sum --quiet -c "$(basename "$manifest")") || { echo "the manifest does not verify" >&2; exit 1; }
        checked=1
      fi
    else
      off+=("$took") off_cpu+=("$cpu")
      [ "$(ls -A "$dir/dest")" = big ] || { echo "unexpected files in $dir/dest" >&2; exit 1; }
    fi
    rm -rf "$dir"
    delete_copies
    echo "run $r MANIFEST=$mode: $took s, skiffd CPU $cpu s" >&2
  done
done

best_off=$(smallest "${off[@]}")
best_on=$(smallest "${on[@]}")
printf '1 GiB job, best of %d: without manifest %s s, with manifest %s s, ratio %s (target <= 1.05)\n' \
  "$runs" "$best_off" "$best_on" "$(awk -v a="$best_on" -v b="$best_off" 'BEGIN { printf "%.3f", a / b }')"
printf 'skiffd CPU, least of %d: without manifest %s s, with manifest %s s\n' \
  "$runs" "$(smallest "${off_cpu[@]}")" "$(smallest "${on_cpu[@]}")"
