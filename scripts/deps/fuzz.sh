#!/usr/bin/env bash
# What the fuzz targets and the sanitizer builds need: clang with its runtime
# libraries (libFuzzer, ASan, UBSan, TSan).
set -u
packages=(clang libclang-rt-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# The runtime of the installed clang may come under a versioned name only.
if [ ${#missing[@]} -gt 0 ] && [[ " ${missing[*]} " == *" libclang-rt-dev "* ]]; then
  for v in 19 18 17 16 15 14; do
    if dpkg -s "libclang-rt-$v-dev" >/dev/null 2>&1; then
      missing=("${missing[@]/libclang-rt-dev/}")
      break
    fi
  done
fi
read -r -a missing <<<"${missing[*]}"
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "installing: ${missing[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "*** missing packages for fuzzing: ${missing[*]} (install them as root: apt-get install ${missing[*]})" >&2
fi
