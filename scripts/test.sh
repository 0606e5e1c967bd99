#!/usr/bin/env bash
# Installs what the build (scripts/setup.sh) and the tests (scripts/setup-tests.sh: test tools
# and test servers, whose system services are left stopped) need, checks the sources' format and
# that each layer links what it includes, then builds and runs the whole test suite twice: a
# normal build (build/) and one under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), so memory errors fail.
# A third build under ThreadSanitizer (build-tsan/) runs the tests whose threads meet: the run
# loop, sending, the collection pass, the agent and the daemon; any data race fails.
# Usage: scripts/test.sh [ctest arguments, e.g. -L unit]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/setup-tests.sh

echo "== source checks (format: scripts/check-format.sh --fix mends it; layer links: scripts/check-layers.sh)"
bash scripts/check-format.sh
bash scripts/check-layers.sh

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCORVANEL_WERROR=ON "$@" >/dev/null
  ninja -C "$dir"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "${CTEST_ARGS[@]}")
}

CTEST_ARGS=("$@")
echo "== normal build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANEL_TESTS=ON -DCORVANEL_BENCHMARKS=ON
echo "== sanitizer build (ASan + UBSan)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANEL_SANITIZE=ON -DCORVANEL_TESTS=ON \
  -DCORVANEL_BENCHMARKS=ON
echo "== thread sanitizer build (run loop, sending, collection pass and its watchdog, status, agent, daemon, soak)"
unset ASAN_OPTIONS UBSAN_OPTIONS
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
tsan_tests='^(ReusedThreads|RunLoop|PauseAnswers|SendData|CollectionPass|PassWatchdog|StuckPass|Status|Service|Agent|Daemon|FileCrash|Soak)\.'
cmake -S . -B build-tsan -G Ninja -DCORVANEL_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DCORVANEL_TSAN=ON \
  -DCORVANEL_BENCHMARKS=OFF >/dev/null
ninja -C build-tsan unit_tests cli_tests
(cd build-tsan && ctest --output-on-failure -j "$jobs" -R "$tsan_tests" "${CTEST_ARGS[@]}")
echo "== lifecycle lane (the package in a booted Debian 12 container: unit, self-update, rollback)"
bash scripts/lifecycle.sh build
