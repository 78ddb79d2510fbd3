# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE of cmake/packaging.cmake).

if(NOT CPACK_NATIVE_HOST_VERSION_OK)
  message(FATAL_ERROR "No package from this build: NATIVE_HOST_VERSION '${CPACK_NATIVE_HOST_PRODUCT_VERSION}' \
is not a release version (digits and dots). Configure and build a release build, e.g. \
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DNATIVE_HOST_BUILD_TESTS=OFF \
-DNATIVE_HOST_BUILD_BENCH=OFF -DNATIVE_HOST_VERSION=5.21.6001.0 ... && cmake --build build-release")
endif()

# Each format takes the shared tree and what only it needs: Debian's
# copyright, changelog and lintian overrides, the RPM's /usr/lib64 link.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(_extra linux_deb)
  set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/deb-unowned-folders.cmake")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(_extra linux_rpm)
else()
  message(FATAL_ERROR "cpack -G ${CPACK_GENERATOR}: this build makes DEB and RPM packages only")
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CPACK_NATIVE_HOST_BUILD_DIR};native_host;linux;/"
  "${CPACK_NATIVE_HOST_BUILD_DIR};native_host;${_extra};/")
