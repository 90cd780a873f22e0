# Sourced by the peer scripts: where the private test peers live and how to reach them.
# Every `lxc`/`lxd` call after this talks to the lab's own daemon, never the machine's
# (/var/lib/lxd) and never with the user's ~/.config/lxc.

LAB=${SKIFF_LAB_DIR:-/var/tmp/skiff-lab}
export SKIFF_LAB_DIR=$LAB
export SKIFF_IMAGE=${SKIFF_IMAGE:-skiff-busybox}
# The single test daemon: its folder, and an HTTPS address the machine's daemon does not use.
export SKIFF_PEER_DIR=${SKIFF_PEER_DIR:-$LAB/lxd}
export SKIFF_LXD_HTTPS=${SKIFF_LXD_HTTPS:-127.0.0.1:8444}
# The cluster: members m1..m3, each a daemon under $SKIFF_CLUSTER_DIR/mN on 127.0.0.(N+1):8443.
export SKIFF_CLUSTER_DIR=${SKIFF_CLUSTER_DIR:-$LAB/cluster}
export LXD_DIR=$SKIFF_PEER_DIR
export LXD_CONF=$LAB/lxc-conf

# LXD's name for this machine's architecture.
lxd_arch() {
  case "$(uname -m)" in
    i?86) echo i686 ;;
    armv6*|armv7*|armv8l) echo armv7l ;;
    arm64) echo aarch64 ;;
    *) uname -m ;;
  esac
}

# is_lab_daemon PID DIR: PID is alive and is the daemon with LXD_DIR=DIR (not a process that
# took over a stale pid).
is_lab_daemon() {
  [ -n "$1" ] && { tr '\0' '\n' < "/proc/$1/environ"; } 2>/dev/null | grep -qx "LXD_DIR=$2"
}

# lxd_running DIR: a daemon with LXD_DIR=DIR is alive (it may still be starting).
lxd_running() {
  local dir=$1 pid
  pid=$(cat "$LAB/pids/lxd-$(basename "$dir")" 2>/dev/null) || pid=
  is_lab_daemon "$pid" "$dir" && return 0
  LXD_DIR=$dir timeout 10 lxc info >/dev/null 2>&1
}

# lab_spawn CMD...: starts a lab daemon in the background, detached, with the lab folder as
# its working directory; $! is then the daemon's pid. A daemon keeps the folder it was started
# from for life, and what it spawns inherits it: started from a checkout that is later deleted,
# a cluster member's rsync fails ("getcwd(): No such file or directory") in every later copy.
# Its standard error goes to $LAB_SPAWN_ERR (default: nowhere), so that a daemon's crash
# (a Go panic is written there, not to its log file) can be read afterwards.
lab_spawn() {
  (cd "$LAB" && exec setsid "$@" >/dev/null 2>>"${LAB_SPAWN_ERR:-/dev/null}" < /dev/null) &
}

# lxd_start DIR LOG: starts a daemon with LXD_DIR=DIR unless one runs there already. The pid
# goes to $LAB/pids/lxd-<basename of DIR>, for peers-down.sh.
lxd_start() {
  local dir=$1 log=$2
  lxd_running "$dir" && return 0
  mkdir -p "$dir" "$LAB/pids"
  chmod 0711 "$dir"
  LXD_DIR=$dir LAB_SPAWN_ERR=$log.stderr lab_spawn lxd --logfile "$log"
  echo $! > "$LAB/pids/lxd-$(basename "$dir")"
}

lxd_up() {
  lxd_start "$1" "$2"
  LXD_DIR=$1 lxd waitready --timeout "${3:-60}"
}

# lxd_down DIR: stops the daemon of DIR and its containers; the pid only as a fallback,
# and only when that process really is this folder's daemon.
lxd_down() {
  local dir=$1 pidfile pid
  pidfile=$LAB/pids/lxd-$(basename "$dir")
  if [ -S "$dir/unix.socket" ]; then
    LXD_DIR=$dir timeout 90 lxd shutdown --timeout 60 >/dev/null 2>&1 || true
  fi
  if [ -f "$pidfile" ]; then
    pid=$(cat "$pidfile")
    if is_lab_daemon "$pid" "$dir"; then
      kill "$pid" 2>/dev/null || true
      # A daemon with an operation hung for good (a copy stuck in "Creating instance") stays
      # "shutting down" for good, whatever signal it got but this one.
      for _ in $(seq 30); do
        is_lab_daemon "$pid" "$dir" || break
        sleep 1
      done
      if is_lab_daemon "$pid" "$dir"; then
        kill -9 "$pid" 2>/dev/null || true
      fi
    fi
    rm -f "$pidfile"
  fi
}

# The busybox image's two tarballs, built once and kept in the lab folder.
image_tarballs() {
  local dir=$LAB/image work
  if [ -s "$dir/meta.tar.gz" ] && [ -s "$dir/rootfs.tar.gz" ]; then return 0; fi
  mkdir -p "$dir"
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
architecture: $(lxd_arch)
creation_date: $(date +%s)
properties:
  description: busybox for Skiff
YAML
  tar -czf "$work/meta.tar.gz" -C "$work" metadata.yaml
  tar -czf "$work/rootfs.tar.gz" -C "$work/rootfs" .
  mv "$work/meta.tar.gz" "$work/rootfs.tar.gz" "$dir/"
  rm -rf "$work"
}

# The lab client certificate, made once.
client_cert() {
  if [ ! -s "$LAB/client.crt" ] || [ ! -s "$LAB/client.key" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:secp384r1 -nodes \
      -keyout "$LAB/client.key" -out "$LAB/client.crt" -days 3650 -subj /CN=skiff-test 2>/dev/null
  fi
}

# Trusts the lab client certificate on the daemon of $LXD_DIR.
trust_client() {
  local fingerprint
  fingerprint=$(openssl x509 -in "$LAB/client.crt" -noout -fingerprint -sha256 | cut -d= -f2 | tr -d : | tr 'A-Z' 'a-z')
  if ! lxc config trust list --format csv | grep -qi "${fingerprint:0:12}"; then
    lxc config trust add "$LAB/client.crt"
  fi
}

# The image under $SKIFF_IMAGE on the daemon of $LXD_DIR.
import_image() {
  if ! lxc image info "$SKIFF_IMAGE" >/dev/null 2>&1; then
    image_tarballs
    lxc image import "$LAB/image/meta.tar.gz" "$LAB/image/rootfs.tar.gz" --alias "$SKIFF_IMAGE"
  fi
}

# The storage pool and the default profile's root disk that every container needs.
POOL_PRESEED='storage_pools:
- name: default
  driver: dir
profiles:
- name: default
  devices:
    root: {path: /, pool: default, type: disk}'

# lxd_wipe DIR: a stopped daemon's folder removed, with what it left mounted under it.
lxd_wipe() {
  local dir=$1
  [ -n "$dir" ] && [ "$dir" != / ] || return 1
  findmnt -rn -o TARGET | grep -- "^$dir/" | sort -r | xargs -r -n1 umount -l 2>/dev/null || true
  rm -rf "$dir"
}
