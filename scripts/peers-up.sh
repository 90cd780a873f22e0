#!/usr/bin/env bash
# Brings up the real peers that Skiff and its tests talk to: an LXD daemon with a
# "dir" pool, a busybox image and a trusted HTTPS client, and a systemd-journald.
# Idempotent: anything already running or configured is left as it is. What this
# script starts itself is recorded under $LAB/pids so that peers-down.sh stops only that.
set -euo pipefail

LAB=${SKIFF_LAB_DIR:-/var/tmp/skiff-lab}
IMAGE=${SKIFF_IMAGE:-skiff-busybox}
DEMO=${SKIFF_DEMO_CONTAINER:-skiff-demo}
HTTPS_ADDR=127.0.0.1:8443
mkdir -p "$LAB/pids"

# journald. A socket file can outlive its daemon (a machine handed on after a session
# ended), so ask a live one rather than look for the file.
if ! systemd-cat -t skiff-peers true 2>/dev/null; then
  mkdir -p /run/systemd/journal
  setsid /lib/systemd/systemd-journald >/dev/null 2>&1 < /dev/null &
  echo $! > "$LAB/pids/journald"
  for _ in $(seq 50); do systemd-cat -t skiff-peers true 2>/dev/null && break; sleep 0.1; done
fi

# LXD daemon.
if ! lxc info >/dev/null 2>&1; then
  setsid lxd --logfile "$LAB/lxd.log" >/dev/null 2>&1 < /dev/null &
  echo $! > "$LAB/pids/lxd"
  lxd waitready --timeout 60
fi

if ! lxc storage show default >/dev/null 2>&1; then
  lxd init --preseed <<'YAML'
storage_pools:
- name: default
  driver: dir
profiles:
- name: default
  devices:
    root: {path: /, pool: default, type: disk}
YAML
fi
if ! lxc profile device show default | grep -q '^root:'; then
  lxc profile device add default root disk path=/ pool=default
fi

# A busybox image: there is no image server on these machines.
if ! lxc image info "$IMAGE" >/dev/null 2>&1; then
  work=$(mktemp -d)
  mkdir -p "$work/rootfs"/{bin,sbin,etc,root,tmp,dev,proc,sys,var/log}
  cp /bin/busybox "$work/rootfs/bin/busybox"
  for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -sf busybox "$work/rootfs/bin/$applet"
  done
  ln -sf ../bin/busybox "$work/rootfs/sbin/init"
  echo 'root:x:0:0:root:/root:/bin/sh' > "$work/rootfs/etc/passwd"
  echo 'root:x:0:' > "$work/rootfs/etc/group"
  cat > "$work/metadata.yaml" <<YAML
architecture: x86_64
creation_date: $(date +%s)
properties:
  description: busybox for Skiff
YAML
  tar -czf "$work/meta.tar.gz" -C "$work" metadata.yaml
  tar -czf "$work/rootfs.tar.gz" -C "$work/rootfs" .
  lxc image import "$work/meta.tar.gz" "$work/rootfs.tar.gz" --alias "$IMAGE"
  rm -rf "$work"
fi

# HTTPS with a client certificate the daemon trusts, and the daemon's certificate pinned.
if [ "$(lxc config get core.https_address)" != "$HTTPS_ADDR" ]; then
  lxc config set core.https_address "$HTTPS_ADDR"
fi
if [ ! -s "$LAB/client.crt" ] || [ ! -s "$LAB/client.key" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes \
    -keyout "$LAB/client.key" -out "$LAB/client.crt" -days 3650 -subj /CN=skiff-test 2>/dev/null
fi
fingerprint=$(openssl x509 -in "$LAB/client.crt" -noout -fingerprint -sha256 | cut -d= -f2 | tr -d : | tr 'A-Z' 'a-z')
if ! lxc config trust list --format csv | grep -qi "${fingerprint:0:12}"; then
  lxc config trust add "$LAB/client.crt"
fi
cp /var/lib/lxd/server.crt "$LAB/server.crt"

# A running demo container with a few files worth backing up.
if ! lxc info "$DEMO" >/dev/null 2>&1; then
  lxc launch "$IMAGE" "$DEMO"
fi
if [ "$(lxc list "^$DEMO\$" -c s --format csv)" != RUNNING ]; then
  lxc start "$DEMO"
fi
lxc exec "$DEMO" -- sh -c 'mkdir -p /srv/data && echo "hello from skiff-demo" > /srv/data/hello.txt && date > /srv/data/stamp.txt && chmod 600 /srv/data/stamp.txt'

echo "peers up: LXD on /var/lib/lxd/unix.socket and https://$HTTPS_ADDR, image $IMAGE, demo container $DEMO, lab dir $LAB"
