#!/usr/bin/env bash
# What building and checking the packages needs: the Windows installer
# (makensis), the RPM tools, the Debian package checker and dpkg-shlibdeps
# (for the .deb's dependencies), and the extractors
# that unpack a package into a scratch folder.
set -u
packages=(nsis rpm rpmlint lintian libarchive-tools cpio dpkg-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "installing: ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" ||
    echo "*** installing ${missing[*]} FAILED: the packaging tests will be skipped (a failure under CI=true)" >&2
else
  echo "*** missing packages for the packaging tests: ${missing[*]} (install them as root: apt-get install ${missing[*]})" >&2
fi
exit 0
