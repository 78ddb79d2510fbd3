#!/usr/bin/env bash
# Builds the host, the minimal C host and the benchmark driver in Release, then
# runs the driver. Extra arguments go to the driver (see `bench_host --help`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib.sh"
build="$root/build-bench"
generator=()
[ -f "$build/CMakeCache.txt" ] || generator=("${cmake_generator[@]}")
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DNATIVE_HOST_BUILD_TESTS=OFF -DNATIVE_HOST_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target native_host minimal_host bench_host
exec "$build/bench/bench_host" --host "$build/native_host" --minimal "$build/bench/minimal_host" "$@"
