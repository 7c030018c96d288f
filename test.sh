#!/usr/bin/env bash
# Builds the sanitizer tree (build/test) and runs every test.
# PELMOR_SANITIZE=thread ./test.sh builds build/tsan with ThreadSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
pelmor_install_packages $PELMOR_BUILD_PACKAGES $PELMOR_TEST_PACKAGES

sanitize="${PELMOR_SANITIZE:-address}"
dir=build/test
[ "$sanitize" = "thread" ] && dir=build/tsan
jobs=$(nproc)

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELMOR_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$jobs"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1"
cd "$dir"
ctest --output-on-failure -j "$jobs" --timeout 900
