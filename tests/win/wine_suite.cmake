# The Wine suite: one CTest test that cross-builds the 32-bit host from this
# source tree, makes a fresh Wine prefix and drives native_host.exe over pipes.
# It exits 77 (SKIP) when Wine or mingw-w64 is missing, unless CI=true.
add_executable(win_wine_test ${CMAKE_CURRENT_LIST_DIR}/wine_test.cpp)
target_link_libraries(win_wine_test PRIVATE native_host_win native_host_backend native_host_identity
                      native_host_test_support GTest::gtest GTest::gmock)
add_test(NAME win_wine_suite COMMAND win_wine_test)
set_tests_properties(win_wine_suite PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 600
  LABELS wine
  ENVIRONMENT "NATIVE_HOST_SOURCE_DIR=${PROJECT_SOURCE_DIR};NATIVE_HOST_WIN_BUILD_DIR=${PROJECT_BINARY_DIR}/win-cross;NATIVE_HOST_CMAKE=${CMAKE_COMMAND};NATIVE_HOST_CMAKE_GENERATOR=${CMAKE_GENERATOR}")

# The shared log of the Windows build under Wine: writers, an idle host and a
# program that holds the log, in a prefix and a cross tree of its own.
add_executable(win_wine_log_test ${CMAKE_CURRENT_LIST_DIR}/wine_log_test.cpp)
target_link_libraries(win_wine_log_test PRIVATE native_host_facilities native_host_test_support GTest::gtest GTest::gmock)
add_test(NAME win_wine_log_suite COMMAND win_wine_log_test)
set_tests_properties(win_wine_log_suite PROPERTIES
  SKIP_RETURN_CODE 77
  TIMEOUT 600
  LABELS wine
  ENVIRONMENT "NATIVE_HOST_SOURCE_DIR=${PROJECT_SOURCE_DIR};NATIVE_HOST_WIN_BUILD_DIR=${PROJECT_BINARY_DIR}/win-cross-log;NATIVE_HOST_CMAKE=${CMAKE_COMMAND};NATIVE_HOST_CMAKE_GENERATOR=${CMAKE_GENERATOR}")
