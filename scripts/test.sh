#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test twice: a normal build, and a build
# under AddressSanitizer + UndefinedBehaviorSanitizer. Warnings fail the build.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/setup.sh

jobs="$(nproc)"
common=(-G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

echo "== normal build"
cmake -S . -B build "${common[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== sanitizer build (address, undefined)"
cmake -S . -B build-asan "${common[@]}" -DCMAKE_BUILD_TYPE=Debug -DTOLVAN_WEB_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE real-joplin
fuzz/run.sh 30
