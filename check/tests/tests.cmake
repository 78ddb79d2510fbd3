# The check's suites, label "packaging": the portable logic against a fake
# platform table, the Linux build for real on scratch folders, and the
# Windows build under Wine.
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(check_test ${CMAKE_CURRENT_LIST_DIR}/check_test.cpp)
target_link_libraries(check_test PRIVATE native_host_check_logic GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(check_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS packaging)
