#!/usr/bin/env bash
# What the fuzz targets and the sanitizer builds need: clang with its runtime
# libraries (libFuzzer, ASan, UBSan, TSan).
set -u
. "$(dirname "$0")/../lib.sh"
packages=(clang)
# The runtime of the installed clang may come under a versioned name only.
runtime=libclang-rt-dev
for v in 19 18 17 16 15 14; do
  if installed "libclang-rt-$v-dev"; then runtime=; break; fi
done
install_packages "fuzzing and the sanitizer builds" "${packages[@]}" $runtime
