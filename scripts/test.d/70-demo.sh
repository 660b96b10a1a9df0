#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's first command still works: runs scripts/demo and checks that
# the tour reached the server and got its answers.
set -euo pipefail
out=$(mktemp)
trap 'rm -f "$out"' EXIT
bash scripts/demo >"$out" 2>&1 || { cat "$out"; echo "demo: failed"; exit 1; }
for expected in 'listening on tcp -h 127.0.0.1' '张三' '(exit status 4)' '财务部(该组异常)' \
                'tokenId  ' 'userId   u1001' 'expires  20' '{"title":["架构师"]}' 'ambrix-server stopped'; do
  grep -qF -- "$expected" "$out" || { cat "$out"; echo "demo: no '$expected' in its output"; exit 1; }
done
echo "demo: tour complete"
