#!/bin/sh
# SPDX-License-Identifier: MIT
# A manual page agrees with its program: it renders without a warning (as
# lintian checks it), every entry of the program's --help is in it, and every
# option it names (--word) is one that --help lists.
#   check_man_page.sh PROGRAM PAGE
set -eu
program=$1 page=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
"$program" --help >"$tmp/help"
LC_ALL=C.UTF-8 MANWIDTH=200 man --warnings -E UTF-8 -l "$page" >"$tmp/text" 2>"$tmp/warnings"
if [ -s "$tmp/warnings" ]; then
  echo "FAIL: $page renders with warnings:" >&2
  cat "$tmp/warnings" >&2
  fail=1
fi
# Entries: the term of each "  TERM  TEXT" or "  TERM" line of --help.
sed -n 's/^  \([^ ].*\)$/\1/p' "$tmp/help" | sed 's/  .*//' | while IFS= read -r term; do
  grep -qF -- "$term" "$tmp/text" || { echo "FAIL: '$term' of --help is not in $page" >&2; echo x >>"$tmp/missing"; }
done
[ ! -e "$tmp/missing" ] || fail=1
# Options the page names (property overrides, --Ice.* and the like, aside).
grep -o -- '--[a-z][a-z0-9-]*' "$tmp/text" | sort -u | while IFS= read -r option; do
  grep -q -- "$option\\([^a-z0-9-]\\|\$\\)" "$tmp/help" \
    || { echo "FAIL: $page names $option, which --help does not list" >&2; echo x >>"$tmp/unknown"; }
done
[ ! -e "$tmp/unknown" ] || fail=1
[ "$fail" -eq 0 ] && echo "$page agrees with $(basename "$program") --help"
exit "$fail"
