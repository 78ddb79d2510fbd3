#!/usr/bin/env bash
# Sanitizer builds: the whole Linux suite once under ASan+UBSan (build-asan),
# then the logger's thread tests under TSan (build-tsan). Any report fails the
# run. Every suite that needs nothing besides the build runs; those labelled
# wine, browser or packaging-tools are left out: they test cross-built or
# packaged binaries, not the ones instrumented here, or need a browser.
#
#   scripts/sanitize.sh [asan|tsan]...   (default: both)
#   JOBS=N scripts/sanitize.sh           (parallel jobs; default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/lib.sh
bash scripts/deps/fuzz.sh

steps=("$@")
[ ${#steps[@]} -gt 0 ] || steps=(asan tsan)
jobs=${JOBS:-$(nproc)}
compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
command -v clang++ >/dev/null || compilers=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)

configure() {
  local dir=$1 flags=$2
  cmake -S . -B "$dir" "${cmake_generator[@]}" "${compilers[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
    -DNATIVE_HOST_BUILD_BENCH=OFF -DNATIVE_HOST_BUILD_FUZZ=OFF
}

# The host children that the end-to-end tests start get a fixed environment,
# so the options that matter are also the defaults of the instrumented code:
# ASan halts on the first error and looks for leaks, UBSan does not recover.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="report_objects=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# By label: not the suites that need Wine, a browser or the packaging tools.
exclude='wine|browser|packaging-tools'
# Every step runs, so that one step's findings do not hide another's.
failed=()

for step in "${steps[@]}"; do
  case $step in
    asan)
      dir="$root/build-asan"
      configure "$dir" "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
      cmake --build "$dir" -j "$jobs"
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE "$exclude" || failed+=(asan)
      ;;
    tsan)
      dir="$root/build-tsan"
      configure "$dir" "-fsanitize=thread -fno-omit-frame-pointer"
      targets=(rotating_log_test)
      cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
      # Kernels with a wide mmap randomisation break this TSan's memory layout;
      # running without address randomisation avoids that.
      runner=()
      if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
        runner=(setarch "$(uname -m)" -R)
      fi
      "${runner[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" -R 'Thread' -LE "$exclude" \
        --no-tests=error || failed+=(tsan)
      ;;
    *)
      echo "sanitize: unknown step $step (asan, tsan)" >&2
      exit 2
      ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitize: findings or failures in: ${failed[*]}" >&2
  exit 1
fi
echo "sanitize: clean"
