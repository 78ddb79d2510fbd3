#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan, UBSan) and runs each one for the
# given number of seconds (default 60; --smoke: 10), all at once. New crashes
# are copied to fuzz/crashes/<target>/; the inputs kept there are replayed
# first as regression cases. Exits non-zero on any finding.
#
#   scripts/fuzz.sh [--smoke | seconds-per-target] [target...]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh

seconds=60
if [ "${1:-}" = "--smoke" ]; then
  seconds=10
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
wanted=("$@")

bash scripts/deps/fuzz.sh
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
mkdir -p "$build"
cmake -S . -B "$build" "${cmake_generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DNATIVE_HOST_BUILD_FUZZ=ON -DNATIVE_HOST_BUILD_TESTS=OFF -DNATIVE_HOST_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log"; echo "fuzz: configure failed" >&2; exit 2; }
cmake --build "$build" --target fuzzers -j "$(nproc)" || { echo "fuzz: build failed" >&2; exit 2; }

targets=()
for exe in "$build"/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  name=${name#fuzz_}
  if [ ${#wanted[@]} -gt 0 ] && [[ " ${wanted[*]} " != *" $name "* ]]; then continue; fi
  targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets built" >&2; exit 2; }

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
runs="$build/runs"
rm -rf "$runs"
mkdir -p "$runs"

run_target() {
  local name=$1 exe="$build/fuzz/fuzz_$1" out="$runs/$1"
  mkdir -p "$out/artifacts" "$build/corpus/$name"
  # The kept crashes first: each must now pass.
  local kept=("$root/fuzz/crashes/$name"/*)
  if [ -e "${kept[0]}" ]; then
    if ! "$exe" -runs=1 "${kept[@]}" >"$out/regression.log" 2>&1; then
      echo "regression" >"$out/status"
      return
    fi
  fi
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/" "$build/corpus/$name" "$root/fuzz/corpus/$name" >"$out/fuzz.log" 2>&1
  echo $? >"$out/status"
}

for name in "${targets[@]}"; do run_target "$name" & done
wait

status=0
printf '%-16s %12s %8s %8s %8s  %s\n' target executions cov ft corpus findings
for name in "${targets[@]}"; do
  out="$runs/$name"
  result=$(cat "$out/status" 2>/dev/null || echo "?")
  if [ "$result" = "regression" ]; then
    printf '%-16s %s\n' "$name" "a kept crash in fuzz/crashes/$name still fails:"
    tail -n 30 "$out/regression.log"
    status=1
    continue
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz.log" | tail -n 1)
  last=$(grep -E '^#[0-9]+' "$out/fuzz.log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")
  findings=0
  for artifact in "$out"/artifacts/*; do
    [ -e "$artifact" ] || continue
    findings=$((findings + 1))
    mkdir -p "fuzz/crashes/$name"
    cp "$artifact" "fuzz/crashes/$name/"
  done
  printf '%-16s %12s %8s %8s %8s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$findings"
  if [ "$result" != "0" ] || [ "$findings" -gt 0 ]; then
    status=1
    echo "--- $name (exit $result): $out/fuzz.log"
    grep -E -A12 'ERROR: |check failed|runtime error' "$out/fuzz.log" | head -n 40
  fi
done
exit $status
