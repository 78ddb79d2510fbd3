#!/usr/bin/env bash
# What building the host and its Linux test suite needs.
set -u
packages=(cmake g++ ninja-build libgtest-dev libgmock-dev python3 libexpat1-dev pkg-config)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "installing: ${missing[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "*** missing packages: ${missing[*]} (install them as root: apt-get install ${missing[*]})" >&2
fi
