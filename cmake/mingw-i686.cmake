# Cross build of the 32-bit Windows host with mingw-w64 (Debian's packages).
# The -posix compilers: the win32 thread model has no std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets CTest run cross-built programs; the 32-bit loader, not the wrapper.
if(EXISTS /usr/lib/wine/wine)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine)
endif()

# The test suites need GoogleTest for the build machine; the Windows host is
# tested under Wine from the Linux build instead. An explicit -D wins.
set(NATIVE_HOST_BUILD_TESTS OFF CACHE BOOL "Build the test suite")
set(NATIVE_HOST_BUILD_BENCH OFF CACHE BOOL "Build the benchmark programs")
