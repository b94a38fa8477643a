#!/usr/bin/env bash
# Builds and runs every test suite: the normal build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then under ThreadSanitizer,
# then each fuzz target for
# about a minute (FUZZ_SECONDS).
set -euo pipefail
cd "$(dirname "$0")/.."
source cmake/parallel.sh

# Every part configured: a missing package stops the run here instead of
# leaving its tests out (the workflows keep the setting from the cache).
for preset in default asan tsan; do
  cmake --preset "$preset" -DKESTAV_REQUIRE_ALL=ON >/dev/null
  cmake --workflow --preset "$preset"
done
bash fuzz/run.sh
