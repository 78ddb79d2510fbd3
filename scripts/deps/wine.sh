#!/usr/bin/env bash
# Cross compilers and Wine for building and testing the 32-bit Windows host
# (wine32 needs the i386 architecture: about 900 MiB).
set -u
. "$(dirname "$0")/../lib.sh"
packages=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine64 wine32:i386)
missing=0
for p in "${packages[@]}"; do installed "$p" || missing=1; done
if [ $missing -eq 1 ] && [ "$(id -u)" -eq 0 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
install_packages "the Wine suite" "${packages[@]}"
