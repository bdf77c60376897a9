#!/usr/bin/env bash
# Builds everything and runs every test: the native and process tests, the
# browser tests of the page in headless Chromium and in WebKitGTK (on a
# virtual display that the tests start), the same native and
# process tests under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, the native tests with char
# unsigned, the native, process, fault and load tests built for arm64 and
# armhf and run under qemu-user, the fuzzers for a bounded time, and the
# formatting check.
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

echo "== thread sanitizer (concurrency tests)"
# The engine's time limit stops a script with a signal, which the race
# detector holds back while uninstrumented engine code runs; polling traps
# stop it without one. The service runs instrumented under the process and
# fault tests; the bridge's own threads test is not run here, since the
# engine's collector, which suspends threads with signals, deadlocks inside
# the engine in a test process under the detector. Tests that spend long in the engine (resets during
# long scripts, deep recursion) are left to the other builds: the engine
# runs many times slower under the detector.
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE_THREAD=ON >/dev/null
cmake --build build/tsan -j "$jobs"
rm -rf build/tsan/reports && mkdir -p build/tsan/reports
JSC_usePollingTraps=true \
  TSAN_OPTIONS="log_path=$PWD/build/tsan/reports/race suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" \
  -L 'concurrency|process' -E 'Reset|Recursion|Load\.'
if compgen -G "build/tsan/reports/race*" >/dev/null; then
  cat build/tsan/reports/race*
  echo "ThreadSanitizer reported the above." >&2
  exit 1
fi

echo "== char unsigned, as on ARM"
cmake -S . -B build/unsigned-char -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_UNSIGNED_CHAR=ON >/dev/null
cmake --build build/unsigned-char -j "$jobs"
ctest --test-dir build/unsigned-char --output-on-failure -j "$jobs" -LE 'browser|process|concurrency'
# The service's sources compile with only POSIX and the C library declared
# (no GNU or Linux extension), as the device's C library offers.
for source in service/*.cpp; do
  g++ -std=c++17 -fsyntax-only -Wall -Werror -U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L \
    -Iservice $(pkg-config --cflags javascriptcoregtk-4.1) "$source"
done

# The service and its tests built for ARM, 64-bit and 32-bit, and run under
# qemu-user: every native test, and the process, fault and load tests
# against the ARM binary. Each stage says at its end how long it took.
for target in arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf; do
  arch=${target%%:*}
  echo "== $arch build, tests under qemu-user emulation"
  started=$SECONDS
  cmake -S . -B "build/$arch" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="cmake/${target#*:}.cmake" >/dev/null
  cmake --build "build/$arch" -j "$jobs"
  ctest --test-dir "build/$arch" --output-on-failure -j "$jobs"
  echo "$arch stage: $((SECONDS - started)) s"
done

echo "== fuzzing (bounded)"
# Each harness runs for a bounded time from the committed seeds; the inputs
# it finds go to the build folder. Any crash, leak or time-out fails.
CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVRA_FUZZ=ON -DKELVRA_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$jobs"
for harness in request utf8 utf16 json_escape bridge; do
  corpus=build/fuzz/corpus/$harness
  mkdir -p "$corpus" build/fuzz/findings
  # A script that never ends stops at the 10 s evaluation limit, below the
  # time-out.
  # The whole log is kept; a failure prints the report, not only its end.
  log=build/fuzz/$harness.log
  if ! LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
    "build/fuzz/tests/fuzz/${harness}_fuzz" -max_total_time=20 -timeout=25 \
    -dict=tests/fuzz/kelvra.dict -artifact_prefix="build/fuzz/findings/$harness-" \
    "$corpus" "tests/fuzz/corpus/$harness" >"$log" 2>&1; then
    grep -v -E '^#[0-9]+' "$log" | tail -n 60 || true
    echo "The $harness fuzzer failed; its whole log: $log" >&2
    exit 1
  fi
  tail -n 3 "$log"
done

echo "== formatting"
clang-format --dry-run --Werror service/*.cpp service/*.h tests/*.cpp tests/*.h \
  tests/fuzz/*.cpp

echo "All test stages passed."
