#!/bin/sh
# Builds the host, the minimal C host and the benchmark driver in Release, then
# runs the driver. Extra arguments go to the driver (see `bench_host --help`).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"

generator=
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator="-G Ninja"
fi
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" $generator -DCMAKE_BUILD_TYPE=Release \
  -DNATIVE_HOST_BUILD_TESTS=OFF -DNATIVE_HOST_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target native_host minimal_host bench_host
exec "$build/bench/bench_host" --host "$build/native_host" --minimal "$build/bench/minimal_host" "$@"
