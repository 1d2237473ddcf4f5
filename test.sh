#!/usr/bin/env bash
# Sets everything up and runs every test: once in a normal build (which also
# runs the constant-time check of the AES paths under Valgrind and the page
# client's tests in Chromium and Firefox), once under AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# each fuzz target for a bounded time. Before that it checks that no files
# include each other in a loop and that the C and C++ sources keep the layout
# of .clang-format; after the sanitizers it builds the library and
# the tests with clang's thread-safety analysis.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
jobs=$(nproc)

echo "== JavaScript tooling (the browsers come from Debian, never from npm)"
PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund

run_suite() {
  local dir=$1 target=$2; shift 2
  local ctest_args=("$@")
  cmake --build "$dir" -j"$jobs" --target "$target"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" "${ctest_args[@]}")
}

echo "== include loops"
python3 scripts/check-includes.py

echo "== source layout (clang-format)"
scripts/check-format.sh

echo "== normal build"
cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build/test all

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_SANITIZE=ON
# The Debian package is built and tested once, in the normal build.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/asan all -LE package

echo "== ThreadSanitizer (concurrency tests)"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_TSAN=ON
TSAN_OPTIONS=halt_on_error=1 run_suite build/tsan concurrency_tests -L concurrency

echo "== clang thread-safety analysis (build only)"
CC=clang CXX=clang++ cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_THREAD_SAFETY=ON
cmake --build build/clang -j"$jobs"

echo "== fuzz targets"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_FUZZ=ON -DQUILLMARK_TESTS=OFF
cmake --build build/fuzz -j"$jobs"
(cd build/fuzz && ctest --output-on-failure -L fuzz)

echo "All test suites passed"
