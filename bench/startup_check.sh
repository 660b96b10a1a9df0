#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The cost of ambrix-server's integrity check at start: a generated directory
# of N users (default 1000000; a name, four attributes, an identity and three
# groups each) imported into a fresh store, then the time from start to the
# "listening" line with the check (the default) and without it
# (--Ambrix.StartupCheckSeconds=0), three starts each, the median reported.
# The store is in the page cache (just imported); from a cold disk the check
# reads the whole file first.
#   bench/startup_check.sh [USERS] [SERVER]
set -euo pipefail
users=${1:-1000000}
server=${2:-build/rel/server/ambrix-server}
work=$(mktemp -d /tmp/ambrix-startup-XXXXXX)
trap 'rm -rf "$work"' EXIT

hash=$(printf 'bench-password\n' | "$server" --hash-password --Ambrix.PasswordHashCost=min | tail -n 1)
python3 - "$users" "$hash" "$work/seed.json" <<'PY'
import json, sys
users, hsh, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
groups = max(1, users // 300)
with open(path, "w") as out:
    out.write('{"groups":[{"id":"root","name":"root"}')
    for g in range(groups):
        out.write(',{"id":"g%d","name":"group %d","parent":"root"}' % (g, g))
    out.write('],"users":[')
    for u in range(users):
        out.write((',' if u else '') + json.dumps({
            "id": "u%d" % u, "name": "\u7528\u6237%d" % u, "passwordHash": hsh,
            "attributes": {"mail": "u%d@example.org" % u, "phone": ["%d" % u, "+86 %d" % u],
                           "title": "t", "office": "o%d" % (u % 97)},
            "identities": [{"id": "i%d" % u, "name": "card"}]}, ensure_ascii=False))
    out.write('],"memberships":[')
    first = True
    for u in range(users):
        for k in range(3):
            out.write(('' if first else ',') + '{"user":"u%d","group":"g%d"}' % (u, (u + k * 7) % groups))
            first = False
    out.write(']}')
PY

common=("--Ambrix.Store=$work/store.db" "--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0"
        "--Ambrix.PasswordHashCost=min")
# Starts the server, returns the seconds until it listens, stops it.
start_once() {
  local started out pid
  out=$work/run.out
  started=$(date +%s.%N)
  "$server" "${common[@]}" "$@" >"$out" 2>&1 &
  pid=$!
  until grep -q 'listening on' "$out"; do
    kill -0 "$pid" 2>/dev/null || { cat "$out" >&2; exit 1; }
    sleep 0.01
  done
  awk -v a="$(date +%s.%N)" -v b="$started" 'BEGIN { printf "%.3f\n", a - b }'
  kill -TERM "$pid"; wait "$pid" || true
}
median() { sort -n | sed -n 2p; }

echo "importing $users users..." >&2
start_once --import "$work/seed.json" >/dev/null
size=$(stat -c %s "$work/store.db")
with=$(for _ in 1 2 3; do start_once; done | median)
without=$(for _ in 1 2 3; do start_once --Ambrix.StartupCheckSeconds=0; done | median)
printf 'users %s, store %s MB: start %.2f s with the check, %.2f s without: the check costs %.2f s\n' \
  "$users" "$((size / 1000000))" "$with" "$without" "$(awk -v a="$with" -v b="$without" 'BEGIN { print a - b }')"
