#!/usr/bin/env bash
# Builds the optimised tree (build/release) without tests.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
# e2fsprogs: ./run.sh makes its sample disk with mkfs.ext4.
pelmor_install_packages $PELMOR_BUILD_PACKAGES e2fsprogs
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMOR_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
