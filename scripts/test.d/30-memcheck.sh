#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Memcheck stage: every test case of the C API suites (the test executables
# built on the scripted-servant fixture) under valgrind, each in a process of
# its own as under ctest, in a plain build (build/memcheck). Any memory error
# or any block definitely or indirectly lost fails the stage. The only
# suppressions (tests/valgrind.supp) cover the C library's and Ice's own
# one-time work.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${AMBRIX_MEMCHECK_BUILD:-build/memcheck}
cmake -S . -B "$build" -DAMBRIX_SANITIZER= -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)"

logs="$PWD/$build/memcheck-logs"
rm -rf "$logs" && mkdir -p "$logs"
cases="$logs/cases"
: >"$cases"
while IFS= read -r exe; do
  nm -C "$exe" 2>/dev/null | grep 'fixture::ServantTest::SetUp' >/dev/null || continue
  "$exe" --gtest_list_tests | awk -v exe="$exe" '
    /^[^ ]/ { suite = $1; next }
    /^  /   { print exe " " suite $1 }' >>"$cases"
done < <(find "$build/tests" -type f -name 'test_*' -perm -u+x | sort)
echo "memcheck: $(wc -l <"$cases") test cases"

run_case() {
  local exe=$1 name=$2 logs=$3
  local log="$logs/$(basename "$exe").${name//\//_}.log"  # parameterised names hold "/"
  if timeout --kill-after=10 600 valgrind --quiet --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
      --error-exitcode=99 --suppressions=tests/valgrind.supp --num-callers=30 \
      --log-file="$log.vg" "$exe" --gtest_filter="$name" >"$log" 2>&1; then
    rm -f "$log" "$log.vg"
  else
    echo "FAILED $name ($(basename "$exe"))"
  fi
}
export -f run_case
failed=$(xargs -r -P "$(nproc)" -L 1 bash -c 'run_case "$0" "$1" "'"$logs"'"' <"$cases" || true)
if [ -n "$failed" ]; then
  echo "$failed" >&2
  for f in "$logs"/*.log; do
    echo "---- $f" >&2
    tail -30 "$f" >&2
    [ -f "$f.vg" ] && cat "$f.vg" >&2
  done
  exit 1
fi
echo "memcheck: no errors, nothing definitely or indirectly lost"
