#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit tests,
# the end-to-end tests of the real shell under Xvfb, the unit tests again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and a short fuzzing
# run of the renderer's fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
JOBS="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELIN_TEST_HOOKS=ON
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 900 -LE e2e
# The end-to-end tests time how soon the shell takes the keyboard back; half the
# cores keep them waiting on the shell rather than on a scheduler full of others.
ctest --test-dir build --output-on-failure -j"$(( JOBS > 3 ? JOBS / 2 : 2 ))" --timeout 900 -L e2e

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTRELIN_SANITIZE=ON -DOSTRELIN_TEST_HOOKS=ON
cmake --build build-asan -j"$JOBS"
# asio frees its recycled handler memory with a different call than it allocated it with.
ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
  ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 900 -L unit

# The renderer's fuzz targets, a minute each from their seeds under libFuzzer.
scripts/fuzz.sh 60
