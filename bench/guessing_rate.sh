#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Password guesses against a service account that the service actually
# checks, with the default throttle: ambrix-server on a fresh store, then
# the ambrix tool run in a loop for SECONDS (default 30) with a wrong
# password from one address; every run authenticates once. Counts the
# attempts and, from the server's log, those that cost a hash (refusals not
# marked "throttled").
#   bench/guessing_rate.sh [SECONDS] [BUILD]
set -euo pipefail
seconds=${1:-30}
build=${2:-build/rel}
work=$(mktemp -d /tmp/ambrix-guess-XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
hash=$(printf 'right-Pw-4471\n' | "$build/server/ambrix-server" --hash-password --Ambrix.PasswordHashCost=min | tail -n 1)
"$build/server/ambrix-server" --create "--Ambrix.Store=$work/store.db" \
  "--Ambrix.Account.app=$hash" "--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0" >"$work/server.log" 2>&1 &
pid=$!
until grep -q 'listening on' "$work/server.log"; do sleep 0.05; done
port=$(sed -n 's/.*listening on .*-p \([0-9]*\).*/\1/p' "$work/server.log")
printf 'IdentityManager.Proxy=IdentityManager:tcp -h 127.0.0.1 -p %s\nabx.UserName=app\nabx.Password=wrong\n' \
  "$port" >"$work/client.properties"
attempts=0
end=$((SECONDS + seconds))
while [ "$SECONDS" -lt "$end" ]; do
  AMBRIX_ERROR_LOG=$work/error.log "$build/tools/ambrix" --config "$work/client.properties" user exists u1 \
    >/dev/null 2>&1 || true
  attempts=$((attempts + 1))
done
checked=$(grep "refused service account 'app'" "$work/server.log" | grep -vc throttled || true)
printf '%d guesses in %d s (%.1f/s) from one address; %d checked against the hash (%.2f/s), %d refused at once\n' \
  "$attempts" "$seconds" "$(awk -v a="$attempts" -v s="$seconds" 'BEGIN{print a/s}')" "$checked" \
  "$(awk -v a="$checked" -v s="$seconds" 'BEGIN{print a/s}')" "$((attempts - checked))"
