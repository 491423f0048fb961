#!/usr/bin/env bash
# Fuzzes the renderer's targets briefly: libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer, each target starting from its seed corpus (in a
# scratch copy, so the repository's seeds stay as they are). Any crash, abort,
# leak or per-input timeout fails the run; libFuzzer leaves the input that did
# it in the current folder (crash-*, timeout-*, ...), to go into the seeds once
# fixed.
#
#   scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 60; FUZZ_SEED, FUZZ_RUNS)
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET="${1:-60}"
# The same code gets the same verdict: a fixed seed and at most a fixed number of
# inputs per target (FUZZ_SEED=0 lets libFuzzer pick a seed, for longer hunts).
FUZZ_SEED="${FUZZ_SEED:-1}"
FUZZ_RUNS="${FUZZ_RUNS:-4000}"
JOBS="${JOBS:-$(nproc)}"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTRELIN_BUILD_SHELL=OFF -DOSTRELIN_LIBFUZZER=ON -DOSTRELIN_SANITIZE=ON
cmake --build build-fuzz -j"$JOBS" --target fuzz_docx fuzz_document_xml fuzz_emf

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for target in docx document_xml emf; do
  mkdir -p "$scratch/$target"
  cp tests/fuzz/seeds/"$target"/* "$scratch/$target/"
  echo "== fuzz_$target for ${SECONDS_PER_TARGET} s"
  # One input taking 30 s, or a process past 2 GiB, is a fault like a crash.
  ASAN_OPTIONS=detect_leaks=1:alloc_dealloc_mismatch=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/lsan.supp" \
    build-fuzz/tests/fuzz/fuzz_"$target" "$scratch/$target" -max_total_time="$SECONDS_PER_TARGET" -seed="$FUZZ_SEED" -runs="$FUZZ_RUNS" \
      -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
done
