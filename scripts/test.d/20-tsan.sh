#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Thread-sanitizer stage: the concurrency, load and recovery suites, the
# servant's and the store writer's own, the server program's (its signals
# against its start and stop), and the per-thread error codes in a
# TSan build (build/tsan). Suppressions cover
# Ice's own uninstrumented internals only (tests/tsan.supp); any other report
# fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${AMBRIX_TSAN_BUILD:-build/tsan}
cmake -S . -B "$build" -DAMBRIX_SANITIZER=tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target test_rel_concurrency test_rel_server test_recovery test_errors test_server_servant \
  test_server_store_concurrency test_server_program ambrix-server

reports="$PWD/$build/tsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
# Reports go to files: some cases capture stderr, which would swallow them.
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:log_path=$reports/report:halt_on_error=0:second_deadlock_stack=1"
status=0
ctest --test-dir "$build" -R '^(Concurrency|Load|Recovery|ServerServantTest|StoreConcurrencyTest|ServerProgram)\.|^Errors\.CodesArePerThread$' --output-on-failure -j"$(nproc)" || status=1
if compgen -G "$reports/report*" >/dev/null; then
  echo "thread sanitizer reports:" >&2
  cat "$reports"/report* >&2
  status=1
fi
exit $status
