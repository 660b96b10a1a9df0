#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the dynamic symbol table of libAmbrix.so against its interface:
# exactly the abx_ functions that ambrix_im.h declares, the variable tval,
# and the C++ mapping of the contract (its namespaces, with the type
# information, virtual tables and thunks of its classes). Any other symbol
# of ours that leaks (ambrix::*, the converters, Ice templates instantiated
# for the contract) fails the check. The 51 functions of 1.0, tval and the
# contract carry the version AMBRIX_1; the functions the map's AMBRIX_1.1
# node names carry AMBRIX_1.1.
#   check_symbols.sh <libAmbrix.so> <ambrix_im.h> [<libAmbrix.map>]
set -euo pipefail
lib=$1 header=$2
map=${3:-$(dirname "$0")/../../cmake/libAmbrix.map}
fail=0
complain() { echo "FAIL: $*" >&2; fail=1; }

# type name@@version, without the version node itself (type A).
raw=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $2, $3 }')
[ -n "$raw" ] || { echo "FAIL: no dynamic symbols in $lib" >&2; exit 1; }

# The names the map puts into the AMBRIX_1.1 node.
added=$(sed -n '/^AMBRIX_1\.1 {/,/^}/p' "$map" | grep -o '\babx_[A-Za-z]*' | sort -u)
[ -n "$added" ] || complain "no AMBRIX_1.1 node in $map"
wrong=$(awk -v added="$added" 'BEGIN { n = split(added, a, "\n"); for (i = 1; i <= n; i++) new[a[i]] = 1 }
  { name = $2; version = name; sub(/@.*/, "", name); sub(/^[^@]*@@?/, "", version)
    want = (name in new) ? "AMBRIX_1.1" : "AMBRIX_1"
    if (version != want) print name "@" version " (expected " want ")" }' <<<"$raw")
[ -z "$wrong" ] || complain "symbols of the wrong version: $wrong"

names=$(awk '{ sub(/@@?AMBRIX_1(\.1)?$/, "", $2); print $2 }' <<<"$raw" | sort -u)

# The C interface: the exported abx_ functions are exactly the declared ones.
declared=$(grep '^ABX_API' "$header" | grep -o '\babx_[A-Za-z]*(' | tr -d '(' | sort -u)
exported=$(grep '^abx_' <<<"$names" || true)
n_declared=$(wc -l <<<"$declared")
n_added=$(wc -l <<<"$added")
n_exported=$(grep -c . <<<"$exported" || true)
[ "$((n_declared - n_added))" -eq 51 ] \
  || complain "ambrix_im.h declares $n_declared abx_ functions, expected the 51 of 1.0 and the $n_added of 1.1"
if [ "$declared" != "$exported" ]; then
  complain "exported abx_ functions differ from the header:"
  diff <(echo "$declared") <(echo "$exported") >&2 || true
fi
for f in $exported; do
  awk -v f="$f" '{ n=$2; sub(/@.*/, "", n) } n == f && $1 != "T" { exit 1 }' <<<"$raw" \
    || complain "$f is not a function in the text section"
done
awk '{ n=$2; sub(/@.*/, "", n) } n == "tval" && ($1 == "B" || $1 == "D") { found=1 } END { exit !found }' <<<"$raw" \
  || complain "tval is not exported as a variable"

# Everything else must belong to the contract's mapping.
others=$(grep -v -e '^abx_' -e '^tval$' <<<"$names" | c++filt)
contract='(IceProxy::)?com::kelvane::is::ambrix::'
stray=$(sed -E \
  -e 's/^(typeinfo name for|typeinfo for|vtable for|VTT for|non-virtual thunk to|virtual thunk to) //' \
  -e 's/^construction vtable for .*-in-//' <<<"$others" | grep -Ev "^$contract" || true)
[ -z "$stray" ] || complain "symbols outside the interface:
$stray"

# The contract's classes are usable from C++: each type, its proxy and the
# servant base with their type information and virtual tables.
for cls in Identity Date SSOToken Attribute IdentityManager; do
  for ns in com::kelvane::is::ambrix IceProxy::com::kelvane::is::ambrix; do
    for what in "typeinfo for" "vtable for"; do
      grep -qxF "$what $ns::$cls" <<<"$others" || complain "missing: $what $ns::$cls"
    done
    grep -qxF "$ns::$cls::ice_staticId[abi:cxx11]()" <<<"$others" \
      || complain "missing: $ns::$cls::ice_staticId()"
  done
done
# (the synchronous proxy call is inline over these two)
grep -q '^IceProxy::com::kelvane::is::ambrix::IdentityManager::_iceI_begin_getUserNameByID(' <<<"$others" \
  && grep -q '^IceProxy::com::kelvane::is::ambrix::IdentityManager::end_getUserNameByID' <<<"$others" \
  || complain "missing: the proxy operation getUserNameByID"
grep -q '^com::kelvane::is::ambrix::IdentityManager::_iceD_getUserNameByID(' <<<"$others" \
  || complain "missing: the servant's dispatch of getUserNameByID"

n_contract=$(grep -c . <<<"$others")
echo "libAmbrix.so exports $n_exported abx_ functions, tval and $n_contract contract symbols"
exit $fail
