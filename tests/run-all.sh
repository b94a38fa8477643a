#!/usr/bin/env bash
# Builds and runs every test suite: the normal build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then under ThreadSanitizer,
# then each fuzz target for
# about a minute (FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --workflow --preset default
cmake --workflow --preset asan
cmake --workflow --preset tsan
bash fuzz/run.sh
