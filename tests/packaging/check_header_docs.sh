#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The header is the reference: every function it declares has a comment
# directly above its declaration that names it and says what it returns,
# which error codes it leaves and whether threads may share it; and every
# function the shared object exports is declared there.
#   check_header_docs.sh <ambrix_im.h> <libAmbrix.so>
set -euo pipefail
header=$1 lib=$2

problems=$(awk '
  /^\/\*/ { block = ""; inblock = 1 }
  inblock { block = block "\n" $0 }
  inblock && /\*\// { inblock = 0; ended = NR; next }
  /^ABX_API/ {
    if (!match($0, /abx_[A-Za-z]*\(/)) next
    name = substr($0, RSTART, RLENGTH - 1)
    if (ended != NR - 1) { print name ": no comment directly above"; next }
    if (index(block, name) == 0) print name ": its comment does not name it"
    n = split("Returns Errors Threads", need, " ")
    for (i = 1; i <= n; i++)
      if (index(block, need[i] ":") == 0) print name ": no \"" need[i] ":\" in its comment"
  }
' "$header")
[ -z "$problems" ] || { echo "FAIL: undocumented declarations in $header:" >&2; echo "$problems" >&2; exit 1; }

declared=$(grep '^ABX_API' "$header" | grep -o '\babx_[A-Za-z]*(' | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{ n = $3; sub(/@.*/, "", n) } n ~ /^abx_/ { print n }' | sort -u)
missing=$(comm -13 <(echo "$declared") <(echo "$exported"))
[ -z "$missing" ] || { echo "FAIL: exported but not declared in $header: $missing" >&2; exit 1; }
echo "ambrix_im.h documents all $(wc -l <<<"$declared") functions it declares, and every exported one"
