#!/usr/bin/env bash
# Builds everything and runs every test: the native and process tests, the
# browser tests of the page in headless Chromium, the same native and
# process tests under AddressSanitizer and UndefinedBehaviorSanitizer, and
# the formatting check.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
jobs=$(nproc)

echo "== browser test packages"
npm ci --prefix tests/browser --no-audit --no-fund

echo "== build and test"
cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_REQUIRE_BROWSER_TESTS=ON >/dev/null
cmake --build build/debug -j "$jobs"
ctest --test-dir build/debug --output-on-failure -j "$jobs"

echo "== address and undefined-behaviour sanitizers"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs" -LE browser

echo "== formatting"
clang-format --dry-run --Werror service/*.cpp service/*.h tests/*.cpp tests/*.h

echo "All test stages passed."
