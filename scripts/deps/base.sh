#!/usr/bin/env bash
# What building the host and its Linux test suite needs.
set -u
. "$(dirname "$0")/../lib.sh"
install_packages "the build and the unit tests" \
  cmake g++ ninja-build libgtest-dev libgmock-dev python3 libexpat1-dev pkg-config clang-format-14
