#!/bin/bash
# Streams a 16 MiB and a 1 GiB file out of a scratch container with Server::getContainerFile
# and with curl over the same Unix socket, each size in a fresh process; prints the
# throughput ratio (ours / curl) and our peak RSS per size. Cleans up after itself.
#
# Usage: bench/file_stream.sh [path/to/bench_file_stream]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build-test/bench/bench_file_stream}
# The lab's private daemon unless the caller points at another one (scripts/peers-up.sh).
[ -n "${LXD_DIR:-}" ] || . "$here/scripts/lab-env.sh"
image=${SKIFF_IMAGE:-skiff-busybox}
name=skt-bench-fs-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')
out=$(mktemp -d /var/tmp/skiff-bench.XXXXXX)

cleanup() {
  lxc delete --force "$name" >/dev/null 2>&1 || true
  rm -rf "$out"
}
trap cleanup EXIT

lxc launch "$image" "$name" >/dev/null 2>&1
lxc exec "$name" -- dd if=/dev/urandom of=/root/16m bs=1M count=16 2>/dev/null
lxc exec "$name" -- dd if=/dev/urandom of=/root/1g bs=1M count=1024 2>/dev/null

for size in 16m 1g; do
  # Interleaved repetitions: both readers see the same machine and the same page cache.
  SKIFF_BENCH_CONTAINER=$name SKIFF_BENCH_PATH=/root/$size SKIFF_BENCH_OUT=$out/$size \
    "$bin" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_min_time=0.5 --benchmark_out="$out/$size.json" --benchmark_out_format=json \
    >"$out/$size.log" 2>&1 || { cat "$out/$size.log"; exit 1; }
  cmp "$out/$size" "$out/$size.curl"
  python3 - "$out/$size.json" "$size" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def median(name, key):
    return next(r[key] for r in runs if r["run_name"].split("/")[0] == name and r.get("aggregate_name") == "median")
ours = median("BM_GetContainerFile", "bytes_per_second")
curl = median("BM_Curl", "bytes_per_second")
rss = max(r.get("peak_rss_kib", 0) for r in runs if r["run_name"].startswith("BM_GetContainerFile"))
print(f"{sys.argv[2]:>4}: ours {ours/2**20:8.1f} MiB/s  curl {curl/2**20:8.1f} MiB/s  "
      f"ratio {ours/curl:5.2f}  peak RSS {rss/1024:6.1f} MiB")
PY
  rm -f "$out/$size" "$out/$size.curl"
done
