#!/usr/bin/env bash
# What building and checking the packages needs: the Windows installer
# (makensis), the RPM tools, the Debian package checker and dpkg-shlibdeps
# (for the .deb's dependencies), and the extractors that unpack a package
# into a scratch folder.
set -u
. "$(dirname "$0")/../lib.sh"
install_packages "the packaging tests" nsis rpm rpmlint lintian libarchive-tools cpio dpkg-dev
