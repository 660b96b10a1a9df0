#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A program of the C interface names libAmbrix among its needed libraries,
# and no library of Ice: those are libAmbrix's own dependencies.
#   check_no_ice.sh <program>...
set -euo pipefail
fail=0
for program in "$@"; do
  [ -n "$program" ] || continue
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  grep -qx 'libAmbrix.so.1' <<<"$needed" || { echo "FAIL: $program does not need libAmbrix.so.1" >&2; fail=1; }
  if grep -E '^libIce' <<<"$needed" >&2; then echo "FAIL: $program needs Ice (above)" >&2; fail=1; fi
done
[ "$fail" -eq 0 ] && echo "no C program needs Ice: $*"
exit $fail
