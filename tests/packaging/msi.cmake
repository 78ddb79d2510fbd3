# The Windows Installer package under Wine: one CTest test that builds the
# package of four releases (one of them signed with a throwaway certificate)
# in a cross build of its own, makes a fresh Wine prefix and installs,
# upgrades, refuses and removes them per machine.
# It exits 77 (SKIP) when Wine, mingw-w64, wixl, msitools, osslsigncode or
# openssl is missing, unless CI=true.
add_executable(win_msi_test ${CMAKE_CURRENT_LIST_DIR}/msi_test.cpp ${CMAKE_CURRENT_LIST_DIR}/install_support.cpp)
target_link_libraries(win_msi_test PRIVATE native_host_test_support GTest::gtest GTest::gmock)
add_test(NAME win_msi COMMAND win_msi_test)
set_tests_properties(win_msi PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 1200
  LABELS "wine;packaging-tools"
  ENVIRONMENT "NATIVE_HOST_SOURCE_DIR=${PROJECT_SOURCE_DIR};NATIVE_HOST_MSI_BUILD_DIR=${PROJECT_BINARY_DIR}/win-msi;NATIVE_HOST_CMAKE=${CMAKE_COMMAND};NATIVE_HOST_CMAKE_GENERATOR=${CMAKE_GENERATOR}")
