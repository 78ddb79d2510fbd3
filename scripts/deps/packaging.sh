#!/usr/bin/env bash
# What building and checking the packages needs: the Windows installer
# (makensis), the Windows Installer package (wixl, and msitools' msibuild),
# Authenticode signing and its test certificates (osslsigncode, openssl), the
# RPM tools, the Debian package checker and dpkg-shlibdeps
# (for the .deb's dependencies), and the extractors that unpack a package
# into a scratch folder.
set -u
. "$(dirname "$0")/../lib.sh"
install_packages "the packaging tests" nsis wixl msitools osslsigncode openssl rpm rpmlint lintian libarchive-tools cpio dpkg-dev
