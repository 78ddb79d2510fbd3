# Packaging tests (label `packaging`): the Linux packages built as a release
# would build them, checked, installed into scratch roots and proven in the
# real browsers; the macOS payload's layout. A missing tool is a loud skip
# (exit 77), a failure under CI=true.

# What this build registers and where its packages put it; ids joined by ","
# (no id holds one), so that the lists survive the environment.
string(REPLACE ";" "," _chrome_ids "${NATIVE_HOST_CHROME_EXTENSION_IDS}")
string(REPLACE ";" "," _firefox_ids "${NATIVE_HOST_FIREFOX_EXTENSION_IDS}")
string(REPLACE ";" "\\;" _description "${NATIVE_HOST_DESCRIPTION}")
set(_registration_env
  "NATIVE_HOST_MANIFEST_NAME=${NATIVE_HOST_MANIFEST_NAME}"
  "NATIVE_HOST_DESCRIPTION=${_description}"
  "NATIVE_HOST_CHROME_EXTENSION_IDS=${_chrome_ids}"
  "NATIVE_HOST_FIREFOX_EXTENSION_IDS=${_firefox_ids}")

# install-host's test (tests/browser.cmake) runs the build's copy, whose
# defaults are this registration.
if(TEST install_host)
  set_tests_properties(install_host PROPERTIES
    ENVIRONMENT "${_registration_env};NATIVE_HOST_INSTALL_HOST=${PROJECT_BINARY_DIR}/install-host")
endif()

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

set(_packaging "${CMAKE_CURRENT_SOURCE_DIR}/packaging")

# packaging/browsers.json against the check's places, install-host's copy of
# it and the installers' keys made from it (cmake/browsers.cmake).
add_test(NAME browser_table
  COMMAND ${Python3_EXECUTABLE} ${_packaging}/browser_table_test.py ${PROJECT_BINARY_DIR})
set_tests_properties(browser_table PROPERTIES
  ENVIRONMENT "NATIVE_HOST_CHECK=$<TARGET_FILE:native_host_check>;NATIVE_HOST_INSTALL_HOST=${PROJECT_BINARY_DIR}/install-host"
  TIMEOUT 120
  LABELS packaging)
set(_packages "${CMAKE_BINARY_DIR}/packaging-test")
# The release-like identity of the packaged builds; A is upgraded to B.
set(_release_env
  "NATIVE_HOST_RELEASE_VERSIONS=5.21.6000.0,5.21.6001.0"
  "NATIVE_HOST_APP_NAME=Kestrix Opener Host"
  "NATIVE_HOST_VERSION=5.21.6001.0"
  "NATIVE_HOST_COMPANY_NAME=Kestrix Software, Inc.")
set(_packaging_env ${_release_env} ${_registration_env}
  "NATIVE_HOST_PACKAGE_NAME=${NATIVE_HOST_PACKAGE_NAME}"
  "NATIVE_HOST_LINUX_DIR=${NATIVE_HOST_LINUX_DIR}"
  "NATIVE_HOST_MACOS_DIR=${NATIVE_HOST_MACOS_DIR}"
  "NATIVE_HOST_CMAKE_GENERATOR=${CMAKE_GENERATOR}"
  "NATIVE_HOST_C_COMPILER=${CMAKE_C_COMPILER}"
  "NATIVE_HOST_CXX_COMPILER=${CMAKE_CXX_COMPILER}")

add_test(NAME packaging_build
  COMMAND ${Python3_EXECUTABLE} ${_packaging}/build_packages.py ${_packages})
set_tests_properties(packaging_build PROPERTIES FIXTURES_SETUP linux_packages)

add_test(NAME packaging_deb COMMAND ${Python3_EXECUTABLE} ${_packaging}/linux_packages_test.py deb ${_packages})
add_test(NAME packaging_rpm COMMAND ${Python3_EXECUTABLE} ${_packaging}/linux_packages_test.py rpm ${_packages})
add_test(NAME packaging_macos_payload COMMAND ${Python3_EXECUTABLE} ${_packaging}/macos_payload_test.py ${_packages})
set_tests_properties(packaging_deb packaging_rpm packaging_macos_payload PROPERTIES FIXTURES_REQUIRED linux_packages)
set_tests_properties(packaging_build packaging_deb packaging_rpm packaging_macos_payload PROPERTIES
  ENVIRONMENT "${_packaging_env}"
  SKIP_RETURN_CODE 77
  TIMEOUT 300
  LABELS packaging)

# The browser suites once more, with the host registered by a package alone.
find_program(NATIVE_HOST_NODE node)
foreach(_format deb rpm)
  foreach(_browser chromium firefox)
    set(_name browser_${_browser}_${_format}_package)
    if(NATIVE_HOST_NODE)
      add_test(NAME ${_name} COMMAND ${NATIVE_HOST_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/${_browser}.mjs)
    else()
      add_test(NAME ${_name} COMMAND ${Python3_EXECUTABLE} ${_packaging}/support.py "node not found (scripts/deps/browser.sh)")
    endif()
    set_tests_properties(${_name} PROPERTIES
      ENVIRONMENT "${_release_env};NATIVE_HOST_PACKAGE=${_packages}/latest.${_format}"
      FIXTURES_REQUIRED linux_packages
      SKIP_RETURN_CODE 77
      TIMEOUT 300
      LABELS "packaging;browser")
  endforeach()
endforeach()
