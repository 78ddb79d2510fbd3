#!/usr/bin/env bash
# Builds the host and runs the whole test suite: unit and end-to-end tests on
# Linux, the Windows host under Wine and the real-browser suites.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
for installer in scripts/deps/*.sh; do
  bash "$installer"
done
build=${BUILD_DIR:-build}
cmake -S . -B "$build" "${cmake_generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
