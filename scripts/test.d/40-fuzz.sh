#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every libFuzzer target for a short fixed time (clang build in build/fuzz).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/fuzz "${AMBRIX_FUZZ_SECONDS:-20}"
