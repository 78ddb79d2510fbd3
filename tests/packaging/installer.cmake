# The Windows installer under Wine: one CTest test that builds the installer
# of three releases (one of them signed with a throwaway certificate, and its
# package too) in a cross build of its own, makes a fresh Wine prefix and
# installs, checks, upgrades (also over a host in use) and uninstalls per user
# and per machine, and meets the package.
# It exits 77 (SKIP) when Wine, mingw-w64, makensis, wixl, msitools,
# osslsigncode or openssl is missing, unless CI=true.
add_executable(win_installer_test ${CMAKE_CURRENT_LIST_DIR}/installer_test.cpp ${CMAKE_CURRENT_LIST_DIR}/install_support.cpp)
target_link_libraries(win_installer_test PRIVATE native_host_test_support GTest::gtest GTest::gmock)
add_test(NAME win_installer COMMAND win_installer_test)
set_tests_properties(win_installer PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 2000
  LABELS "wine;packaging-tools"
  ENVIRONMENT "NATIVE_HOST_SOURCE_DIR=${PROJECT_SOURCE_DIR};NATIVE_HOST_INSTALLER_BUILD_DIR=${PROJECT_BINARY_DIR}/win-installer;NATIVE_HOST_CMAKE=${CMAKE_COMMAND};NATIVE_HOST_CMAKE_GENERATOR=${CMAKE_GENERATOR}")
# The Windows Installer package, tested the same way.
include(${CMAKE_CURRENT_LIST_DIR}/msi.cmake)
