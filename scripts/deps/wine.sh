#!/bin/sh
# Cross compilers and Wine for building and testing the 32-bit Windows host.
# Idempotent: does nothing when everything is already installed.
set -u

packages_amd64="g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine64"
packages_i386="wine32:i386"

missing=""
for p in $packages_amd64 $packages_i386; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "wine.sh: mingw-w64 and Wine already installed"
    exit 0
fi

if [ "$(id -u)" != 0 ]; then
    echo "######################################################################" >&2
    echo "wine.sh: NOT ROOT, cannot install the Windows build/test packages." >&2
    echo "wine.sh: missing:$missing" >&2
    echo "wine.sh: as root run:" >&2
    echo "    dpkg --add-architecture i386 && apt-get update" >&2
    echo "    apt-get install -y --no-install-recommends$missing" >&2
    echo "wine.sh: the Wine suite will be SKIPPED (a failure under CI=true)." >&2
    echo "######################################################################" >&2
    exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
# A failed install does not stop the caller: the Wine suite then says it is
# skipped (and fails under CI=true).
apt-get -o DPkg::Lock::Timeout=600 update || { echo "wine.sh: apt-get update FAILED; the Wine suite will be skipped" >&2; exit 0; }
# shellcheck disable=SC2086
apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $missing || {
    echo "wine.sh: installing$missing FAILED; the Wine suite will be skipped" >&2
    exit 0
}
echo "wine.sh: installed$missing"
