#!/usr/bin/env bash
# POST -> 202 latency with the job store against the in-memory registry, in one run: 1 000
# sequential POSTs of jobs that fail fast (an unknown profile) on one kept-alive connection,
# each mode in turns of 250 so that the machine's drift hits both alike.
# Usage: bench/store.sh [build-dir]   (default: build/; needs skiffd built and LXD up)
# Prints mean, p50 and p99 of each mode and the ratio store/memory of each.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
[ -n "${LXD_DIR:-}" ] || . "$here/scripts/lab-env.sh"
skiffd=$build/skiffd
[[ -x $skiffd ]] || { echo "no skiffd in $build (build it first)" >&2; exit 2; }
. "$here/bench/lib.sh"

image=${SKIFF_IMAGE:-skiff-busybox}
source=skt-bench-store-$$
tmp=$(mktemp -d /var/tmp/skiff-bench-store-XXXXXX)
cleanup() {
  skiffd_stop
  lxc delete --force "$source" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
lxc launch "$image" "$source" >/dev/null

# post_batch MODE COUNT: appends COUNT latencies in seconds to $tmp/MODE.
post_batch() {
  python3 - "$skiffd_port" "$source" "$2" >>"$tmp/$1" <<'PY'
import http.client, json, sys, time
port, name, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
body = json.dumps({"Name": name, "Profiles": ["skiff-bench-no-such-profile"], "Command": ["true"]})
conn = http.client.HTTPConnection("127.0.0.1", port)
for _ in range(count):
    begun = time.perf_counter()
    conn.request("POST", "/backup", body)
    reply = conn.getresponse()
    reply.read()
    took = time.perf_counter() - begun
    if reply.status != 202:
        sys.exit(f"POST answered {reply.status}")
    print(f"{took:.6f}")
PY
}

for turn in 1 2 3 4; do
  for mode in memory store; do
    rm -rf "$tmp/run"
    mkdir -p "$tmp/run"
    if [[ $mode == store ]]; then
      rm -rf "$tmp/state" && mkdir -p "$tmp/state"
      STATE_DIRECTORY=$tmp/state skiffd_start "$tmp/run"
    else
      skiffd_start "$tmp/run"
    fi
    post_batch "$mode" 250
    skiffd_stop
  done
done

python3 - "$tmp/memory" "$tmp/store" <<'PY'
import statistics, sys
def load(path):
    return sorted(float(x) for x in open(path))
def pct(xs, p):
    return xs[min(len(xs) - 1, int(len(xs) * p))]
memory, store = load(sys.argv[1]), load(sys.argv[2])
for name, xs in (("memory", memory), ("store", store)):
    print(f"{name:7s} n={len(xs)} mean={statistics.mean(xs)*1e3:.3f} ms p50={pct(xs,.5)*1e3:.3f} ms p99={pct(xs,.99)*1e3:.3f} ms")
print(f"ratio store/memory: mean {statistics.mean(store)/statistics.mean(memory):.3f} "
      f"p50 {pct(store,.5)/pct(memory,.5):.3f} p99 {pct(store,.99)/pct(memory,.99):.3f}")
PY
