#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Failover when a host goes silent: a dead host does not refuse connections,
# it stops answering. Two ambrix-server replicas, the first (the one the
# library uses: endpoints tried in order) in a network namespace of its own
# behind a veth pair; mid-load all its traffic is dropped with nftables for
# 5 s. Same load and assertions as 50-failover.sh: no read fails, every
# acknowledged write is found afterwards, every failed write is reported.
# Skips (exit 0) where namespaces cannot be made (not root, no ip/nft, a
# container without the capability).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${AMBRIX_FAILOVER_BUILD:-build/asan}

skip() { echo "failover-netns: SKIPPED: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces"
command -v ip >/dev/null && command -v nft >/dev/null || skip "needs ip (iproute2) and nft (nftables)"

ns=abx-fo-$$
veth_host=abxf$$h veth_ns=abxf$$n
net="10.$(( 200 + $$ % 50 )).$(( $$ / 50 % 250 )).0"
host_ip=${net%.0}.1 ns_ip=${net%.0}.2
work=$(mktemp -d /tmp/ambrix-failover-netns-XXXXXX)
pids=()
driver_pid=""
cleanup() {
  ip netns exec "$ns" nft delete table inet abxfo 2>/dev/null || true
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then touch "$work/stop"; wait "$driver_pid" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  ip link del "$veth_host" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ns" 2>/dev/null || skip "cannot make a network namespace here"
ip link add "$veth_host" type veth peer name "$veth_ns" || skip "cannot make a veth pair here"
ip link set "$veth_ns" netns "$ns"
ip addr add "$host_ip/30" dev "$veth_host"
ip link set "$veth_host" up
ip netns exec "$ns" ip addr add "$ns_ip/30" dev "$veth_ns"
ip netns exec "$ns" ip link set "$veth_ns" up
ip netns exec "$ns" ip link set lo up

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DAMBRIX_SANITIZER=asan -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target failover_load ambrix-server >/dev/null
server=$root/$build/server/ambrix-server
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}

password=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
hash=$(printf '%s\n' "$password" | "$server" --hash-password --Ambrix.PasswordHashCost=min)

# start_replica NAME ENDPOINT [ip netns exec NS]: one replica on its own store.
start_replica() {
  local name=$1 endpoint=$2; shift 2
  "$@" "$server" --create --Ambrix.Store="$work/$name.db" --Ambrix.Seed="$root/examples/directory.json" \
    --Ambrix.PasswordHashCost=min --Ambrix.Account.failover-app="$hash" \
    "--IdentityManager.Endpoints=$endpoint" >"$work/$name.out" 2>&1 &
  pids+=($!)
}
# port_of NAME: the port of the replica, once it listens.
port_of() {
  for _ in $(seq 300); do
    local port; port=$(sed -n 's/.*listening on .* -p \([0-9]*\).*/\1/p' "$work/$1.out")
    if [ -n "$port" ]; then echo "$port"; return 0; fi
    sleep 0.1
  done
  cat "$work/$1.out" >&2
  return 1
}
start_replica silent "tcp -h $ns_ip -p 0" ip netns exec "$ns"
start_replica local "tcp -h 127.0.0.1 -p 0"
port_a=$(port_of silent)
port_b=$(port_of local)

config() {  # config FILE ENDPOINTS
  (umask 077; printf '%s\n' "IdentityManager.Proxy=IdentityManager:$2" "abx.UserName=failover-app" \
    "abx.Password=$password" "Ice.Default.EndpointSelection=Ordered" >"$1")
}
config "$work/client.properties" "tcp -h $ns_ip -p $port_a:tcp -h 127.0.0.1 -p $port_b"
config "$work/silent.properties" "tcp -h $ns_ip -p $port_a"
config "$work/local.properties" "tcp -h 127.0.0.1 -p $port_b"

phase() { echo "$1" >"$work/phase"; echo "failover-netns: $(date +%T.%N | cut -c1-12) $1"; sleep 0.1; }
phase steady
AMBRIX_CONFIG="$work/client.properties" AMBRIX_ERROR_LOG="$work/error.log" \
  "$build/tests/failover/failover_load" --threads 8 --phase-file "$work/phase" --stop-file "$work/stop" \
  --replica-config "$work/silent.properties" --replica-config "$work/local.properties" \
  >"$work/driver.out" 2>"$work/driver.err" &
driver_pid=$!
sleep 3
phase silent
ip netns exec "$ns" nft -f - <<'EOF'
table inet abxfo {
  chain in { type filter hook input priority 0; policy drop; }
  chain out { type filter hook output priority 0; policy drop; }
}
EOF
echo "failover-netns: all traffic of $ns_ip dropped for 5 s"
sleep 5
ip netns exec "$ns" nft delete table inet abxfo
phase after
sleep 3

touch "$work/stop"
status=0
wait "$driver_pid" || status=$?
driver_pid=""
grep -v '^use config' "$work/driver.out" || true
if [ "$status" != 0 ]; then
  echo "failover-netns: FAILED (driver status $status)" >&2
  tail -n 20 "$work/driver.err" >&2
  tail -n 30 "$work/error.log" >&2 2>/dev/null || true
  exit 1
fi
echo "failover-netns: passed"
