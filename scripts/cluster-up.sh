#!/usr/bin/env bash
# Brings up a three-member LXD cluster of private daemons for the cluster tests: members
# m1..m3 under $SKIFF_CLUSTER_DIR/mN, each on 127.0.0.(N+1):8443, with a "dir" pool, the
# busybox image, the lab client certificate trusted and the cluster certificate pinned as
# $SKIFF_CLUSTER_DIR/cluster.crt. Idempotent: running members are kept; a member that
# cannot rejoin is made anew, and a cluster that cannot start is formed anew.
# scripts/peers-down.sh stops it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lab-env.sh"
C=$SKIFF_CLUSTER_DIR
MEMBERS=(m1 m2 m3)
mkdir -p "$C" "$LAB/pids"
client_cert

addr() { echo "127.0.0.$((${1#m} + 1)):8443"; }
on() { local m=$1; shift; LXD_DIR=$C/$m "$@"; }
clustered() { on "$1" timeout 20 lxc info 2>/dev/null | grep -q '^ *server_clustered: true'; }
online() { on m1 timeout 20 lxc cluster list --format csv 2>/dev/null | grep -q "^$1,.*,ONLINE,"; }

# Every member at once: a cluster's database needs a quorum before any member is ready.
start_all() {
  for m in "${MEMBERS[@]}"; do lxd_start "$C/$m" "$C/$m.log"; done
  for m in "${MEMBERS[@]}"; do on "$m" lxd waitready --timeout 90 || return 1; done
}
if ! start_all; then
  echo "cluster: members did not come up; forming it anew" >&2
  for m in "${MEMBERS[@]}"; do lxd_down "$C/$m"; done
  for m in "${MEMBERS[@]}"; do lxd_wipe "$C/$m"; done
  start_all
fi

# m1 founds the cluster.
if ! clustered m1; then
  if ! on m1 lxc storage show default >/dev/null 2>&1; then
    on m1 lxd init --preseed <<<"$POOL_PRESEED"
  fi
  on m1 lxc config set core.https_address "$(addr m1)"
  on m1 lxc config set cluster.https_address "$(addr m1)"
  on m1 lxc cluster enable m1
fi
# Members are marked offline soon after they stop answering (the least LXD allows).
[ "$(on m1 lxc config get cluster.offline_threshold)" = 11 ] || on m1 lxc config set cluster.offline_threshold 11

# The others join with a token; one that is not an online member is made anew.
for m in m2 m3; do
  if clustered "$m"; then
    # A restarted member is counted online at the next heartbeat.
    for _ in $(seq 30); do online "$m" && break; sleep 1; done
    online "$m" && continue
  fi
  echo "cluster: $m joins" >&2
  lxd_down "$C/$m"
  lxd_wipe "$C/$m"
  if on m1 lxc cluster show "$m" >/dev/null 2>&1; then
    on m1 lxc cluster remove "$m" --force --yes
  fi
  on m1 lxc cluster list-tokens --format csv 2>/dev/null | grep -q "^$m," &&
    on m1 lxc cluster revoke-token "$m" || true
  token=$(on m1 lxc cluster add "$m" --quiet)
  lxd_up "$C/$m" "$C/$m.log"
  on "$m" lxd init --preseed <<YAML
cluster:
  enabled: true
  server_name: $m
  server_address: $(addr "$m")
  cluster_token: $token
  member_config:
  - {entity: storage-pool, name: default, key: source, value: ""}
YAML
done

export LXD_DIR=$C/m1
import_image
trust_client
cp "$C/m1/cluster.crt" "$C/cluster.crt"
for m in "${MEMBERS[@]}"; do
  for _ in $(seq 60); do online "$m" && break; sleep 1; done
  online "$m" || { echo "cluster: $m is not online" >&2; lxc cluster list >&2; exit 1; }
done
echo "cluster up: ${MEMBERS[*]} on $(addr m1) $(addr m2) $(addr m3), LXD_DIR=$C/m1, certificate $C/cluster.crt"
