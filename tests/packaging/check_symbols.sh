#!/usr/bin/env bash
# Checks the dynamic symbol table of libAmbrix.so against its interface:
# exactly the abx_ functions that ambrix_im.h declares, the variable tval,
# and the C++ mapping of the contract (its namespaces, with the type
# information, virtual tables and thunks of its classes). Any other symbol
# of ours that leaks (ambrix::*, the converters, Ice templates instantiated
# for the contract) fails the check.
#   check_symbols.sh <libAmbrix.so> <ambrix_im.h>
set -euo pipefail
lib=$1 header=$2
fail=0
complain() { echo "FAIL: $*" >&2; fail=1; }

# type name@@version, without the version node itself (type A).
raw=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $2, $3 }')
[ -n "$raw" ] || { echo "FAIL: no dynamic symbols in $lib" >&2; exit 1; }

unversioned=$(awk '$2 !~ /@@?AMBRIX_1$/ { print $2 }' <<<"$raw")
[ -z "$unversioned" ] || complain "symbols without the AMBRIX_1 version: $unversioned"

names=$(awk '{ sub(/@@?AMBRIX_1$/, "", $2); print $2 }' <<<"$raw" | sort -u)

# The C interface: the exported abx_ functions are exactly the declared ones.
declared=$(grep -o 'ABX_API[^(]*\babx_[A-Za-z]*(' "$header" | grep -o 'abx_[A-Za-z]*' | sort -u)
exported=$(grep '^abx_' <<<"$names" || true)
n_declared=$(wc -l <<<"$declared")
n_exported=$(grep -c . <<<"$exported" || true)
[ "$n_declared" -eq 51 ] || complain "ambrix_im.h declares $n_declared abx_ functions, expected 51"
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
