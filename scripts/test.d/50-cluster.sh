#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cluster stage: the replicated service end to end (tests/cluster). The suite
# runs scripts/cluster in a temporary folder with the ASan build's
# ambrix-server as replicas on a private PostgreSQL, behind a real IceGrid
# registry and node; it skips, saying why, where PostgreSQL or IceGrid
# cannot start.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${AMBRIX_CLUSTER_BUILD:-build/asan}
[ -f "$build/CMakeCache.txt" ] ||
  cmake -S . -B "$build" -DAMBRIX_SANITIZER=asan -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)" --target test_cluster ambrix ambrix-server >/dev/null
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
timeout --kill-after=10 600 "$build/tests/cluster/test_cluster" >"$out" 2>&1 || status=$?
cat "$out"
[ "$status" -eq 0 ] || { echo "cluster: the cluster suite failed (status $status)"; exit 1; }
if grep -q '^\[  SKIPPED \]' "$out"; then
  echo "cluster: SKIPPED: $(grep -m1 -A1 'Skipped$' "$out" | tail -n 1)"
else
  echo "cluster: replicated service passed end to end"
fi
