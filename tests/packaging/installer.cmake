# The Windows installer under Wine: one CTest test that builds the installer
# of two releases in a cross build of its own, makes a fresh Wine prefix and
# installs, checks, upgrades and uninstalls per user and per machine.
# It exits 77 (SKIP) when Wine, mingw-w64 or makensis is missing, unless CI=true.
add_executable(win_installer_test ${CMAKE_CURRENT_LIST_DIR}/installer_test.cpp)
target_link_libraries(win_installer_test PRIVATE native_host_test_support GTest::gtest GTest::gmock)
add_test(NAME win_installer COMMAND win_installer_test)
set_tests_properties(win_installer PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 1200
  LABELS "wine;packaging-tools"
  ENVIRONMENT "NATIVE_HOST_SOURCE_DIR=${PROJECT_SOURCE_DIR};NATIVE_HOST_INSTALLER_BUILD_DIR=${PROJECT_BINARY_DIR}/win-installer;NATIVE_HOST_CMAKE=${CMAKE_COMMAND};NATIVE_HOST_CMAKE_GENERATOR=${CMAKE_GENERATOR}")
# The Windows Installer package, tested the same way.
include(${CMAKE_CURRENT_LIST_DIR}/msi.cmake)
