#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Failover stage: two replicas behind the IceGrid locator (scripts/cluster),
# 8 threads of mixed reads and writes through the library, and while they
# run: the replica in use is killed (SIGKILL) and restarted, then the other
# one is stopped (SIGSTOP) for 5 s and resumed. No read may fail; every write
# is acknowledged and found afterwards, or reported failed. Prints the
# longest call of each phase.
#
# AMBRIX_FAILOVER_BUILD names the build tree (default build/asan, which the
# test command has just built); AMBRIX_FAILOVER_KEEP=1 keeps the work folder
# (cluster, error log, driver output) for a look afterwards;
# AMBRIX_FAILOVER_PROPERTIES holds lines added to the library's configuration
# (say "Ice.Override.ConnectTimeout=100"), for figures under other settings.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${AMBRIX_FAILOVER_BUILD:-build/asan}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DAMBRIX_SANITIZER=asan -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target failover_load ambrix-server ambrix >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}

work=$(mktemp -d /tmp/ambrix-failover-XXXXXX)
# The replicas run as an unprivileged user when we are root: let it in.
chmod 755 "$work"
cluster=$work/cluster
driver_pid=""
stopped_pid=""
cleanup() {
  [ -z "$stopped_pid" ] || kill -CONT "$stopped_pid" 2>/dev/null || true
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
    touch "$work/stop"
    wait "$driver_pid" 2>/dev/null || true
  fi
  [ ! -f "$cluster/cluster.conf" ] || scripts/cluster down "$cluster" >/dev/null 2>&1 || true
  if [ -n "${AMBRIX_FAILOVER_KEEP:-}" ]; then echo "failover: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# phase NAME: calls that start from now on count under NAME (the driver
# looks every 10 ms).
phase() { echo "$1" >"$work/phase"; echo "failover: $(date +%T.%N | cut -c1-12) $1"; sleep 0.1; }

# replica_in_use: the IceGrid id and pid of the replica the driver is
# connected to (the one whose listening port it has a connection to).
replica_in_use() {
  local id pid port
  local remote; remote=$(ss -Htnp state established 2>/dev/null |
    awk -v p="pid=$driver_pid," 'index($0, p) { n = split($4, a, ":"); print a[n] }' | sort -u)
  while read -r id pid; do
    [ "$pid" != - ] || continue
    for port in $(ss -Htlnp 2>/dev/null | awk -v p="pid=$pid," 'index($0, p) { n = split($4, a, ":"); print a[n] }'); do
      if grep -qx "$port" <<<"$remote"; then echo "$id $pid"; return 0; fi
    done
  done < <(scripts/cluster status "$cluster" | awk '$1 == "replica" { print $2, $4 }')
  return 1
}

AMBRIX_CLUSTER_HASH_COST=min AMBRIX_SERVER="$root/$build/server/ambrix-server" AMBRIX_TOOL="$root/$build/tools/ambrix" \
  scripts/cluster up "$cluster" 2 >"$work/cluster.out" 2>&1 || { cat "$work/cluster.out" >&2; exit 1; }

[ -z "${AMBRIX_FAILOVER_PROPERTIES:-}" ] || printf '%s\n' "$AMBRIX_FAILOVER_PROPERTIES" >>"$cluster/client.properties"

phase steady
AMBRIX_CONFIG="$cluster/client.properties" AMBRIX_ERROR_LOG="$work/error.log" \
  "$build/tests/failover/failover_load" --threads 8 --phase-file "$work/phase" --stop-file "$work/stop" \
  --replica-config "$cluster/clients/ambrix-1.properties" --replica-config "$cluster/clients/ambrix-2.properties" \
  >"$work/driver.out" 2>"$work/driver.err" &
driver_pid=$!
sleep 3

read -r victim victim_pid < <(replica_in_use) || { echo "failover: no replica in use" >&2; exit 1; }
phase kill
kill -KILL "$victim_pid"
echo "failover: killed $victim (pid $victim_pid)"
sleep 2
scripts/cluster up "$cluster" >"$work/cluster.out" 2>&1 || { cat "$work/cluster.out" >&2; exit 1; }
echo "failover: restarted $victim"
sleep 2

phase steady
sleep 2
read -r other other_pid < <(replica_in_use) || { echo "failover: no replica in use" >&2; exit 1; }
phase stop
kill -STOP "$other_pid"
stopped_pid=$other_pid
echo "failover: stopped $other (pid $other_pid) for 5 s"
sleep 5
kill -CONT "$other_pid"
stopped_pid=""
sleep 2
phase after
sleep 2

touch "$work/stop"
status=0
wait "$driver_pid" || status=$?
driver_pid=""
grep -v '^use config' "$work/driver.out" || true
if [ "$status" != 0 ]; then
  echo "failover: FAILED (driver status $status)" >&2
  tail -n 20 "$work/driver.err" >&2
  echo "error log (last entries):" >&2
  tail -n 30 "$work/error.log" >&2 2>/dev/null || true
  exit 1
fi
echo "failover: passed"
