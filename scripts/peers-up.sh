#!/usr/bin/env bash
# Brings up the real peers that the tests talk to: a private LXD daemon of their own
# (LXD_DIR under the lab folder, HTTPS on $SKIFF_LXD_HTTPS) with a "dir" pool, a busybox
# image, a trusted lab client certificate and a running demo container; and a
# systemd-journald. The machine's own daemon (/var/lib/lxd) is never touched.
# With --cluster, also the three-member cluster (scripts/cluster-up.sh).
# Idempotent. Source scripts/lab-env.sh afterwards to reach the same daemon.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lab-env.sh"
DEMO=${SKIFF_DEMO_CONTAINER:-skiff-demo}
mkdir -p "$LAB/pids" "$LXD_CONF"

# journald. A socket file can outlive its daemon (a machine handed on after a session
# ended), so ask a live one rather than look for the file.
if ! systemd-cat -t skiff-peers true 2>/dev/null; then
  mkdir -p /run/systemd/journal
  lab_spawn /lib/systemd/systemd-journald
  echo $! > "$LAB/pids/journald"
  for _ in $(seq 50); do systemd-cat -t skiff-peers true 2>/dev/null && break; sleep 0.1; done
fi

mkdir -p "$LAB/logs"
lxd_up "$LXD_DIR" "$LAB/logs/lxd.log"
if ! lxc storage show default >/dev/null 2>&1; then
  lxd init --preseed <<<"$POOL_PRESEED"
fi
if ! lxc profile device show default | grep -q '^root:'; then
  lxc profile device add default root disk path=/ pool=default
fi
import_image

# HTTPS with the lab client certificate trusted and the daemon's certificate pinned.
if [ "$(lxc config get core.https_address)" != "$SKIFF_LXD_HTTPS" ]; then
  lxc config set core.https_address "$SKIFF_LXD_HTTPS"
fi
client_cert
trust_client
cp "$LXD_DIR/server.crt" "$LAB/server.crt"

# A running demo container with a few files worth backing up.
if ! lxc info "$DEMO" >/dev/null 2>&1; then
  lxc launch "$SKIFF_IMAGE" "$DEMO"
fi
if [ "$(lxc list "^$DEMO\$" -c s --format csv)" != RUNNING ]; then
  lxc start "$DEMO"
fi
lxc exec "$DEMO" -- sh -c 'mkdir -p /srv/data && echo "hello from skiff-demo" > /srv/data/hello.txt && date > /srv/data/stamp.txt && chmod 600 /srv/data/stamp.txt'

echo "peers up: LXD_DIR=$LXD_DIR (https://$SKIFF_LXD_HTTPS), LXD_CONF=$LXD_CONF, image $SKIFF_IMAGE, demo container $DEMO"

if [ "${1:-}" = --cluster ]; then
  bash "$here/cluster-up.sh"
fi
