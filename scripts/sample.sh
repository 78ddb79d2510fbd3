#!/usr/bin/env bash
# Builds the host and asks it, as a browser would, which opener schemes and
# Office schemes are installed; prints the answer and the host's log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
bash scripts/deps/base.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" "${cmake_generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target native_host native_host_client -j "$(nproc)" >/dev/null
# A home of its own, so that the sample leaves no log folder in yours.
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
request=${1:-'{"act": "get_protocols", "b_name": "Sample", "b_ver": "1.0"}'}
echo "request: $request"
echo -n "answer:  "
HOME="$home" "$build/native_host_client" "$build/native_host" "$request"
echo "log:"
cat "$home"/.*/*.log
