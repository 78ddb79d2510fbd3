#!/bin/sh
# Cross-builds the 32-bit Windows programs that the Wine suites run, from this
# source tree, with the identity those suites expect:
#   cross-build.sh SOURCE_DIR BUILD_DIR CMAKE GENERATOR [CMAKE_ARGUMENT...]
# Without mingw-w64 it builds nothing and says so: each Wine suite then reports
# itself skipped (a failure under CI=true).
set -eu
source=$1 build=$2 cmake=$3 generator=$4
shift 4
if ! command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1; then
  echo "cross-build: the mingw-w64 cross compiler i686-w64-mingw32-g++-posix is missing; nothing built" >&2
  exit 0
fi
"$cmake" -S "$source" -B "$build" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-i686.cmake" \
  -DNATIVE_HOST_APP_NAME="Kestrix Wine Host" -DNATIVE_HOST_VERSION=5.21.6001.0 \
  -DNATIVE_HOST_COMPANY_NAME="Kestrix Test, Inc." -DNATIVE_HOST_BUILD_WIN_TEST_PROGRAMS=ON "$@" >/dev/null
"$cmake" --build "$build"
