# The check's suites, label "packaging": the portable logic against a fake
# platform table, the Linux build for real on scratch folders, and the
# Windows build under Wine.
add_executable(check_test ${CMAKE_CURRENT_LIST_DIR}/check_test.cpp)
target_link_libraries(check_test PRIVATE native_host_check_logic GTest::gtest GTest::gmock GTest::gtest_main)
gtest_discover_tests(check_test TEST_PREFIX "check." DISCOVERY_TIMEOUT 60 PROPERTIES LABELS packaging)

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  # A package's manifests, written by the same function the packages use.
  set(_package ${CMAKE_CURRENT_BINARY_DIR}/package)
  native_host_manifest(${_package}/chrome.json BROWSER chrome PATH /opt/kestrix/native-host/native_host)
  native_host_manifest(${_package}/firefox.json BROWSER firefox PATH /opt/kestrix/native-host/native_host)
  native_host_manifest(${_package}/stale.json BROWSER chrome PATH /nonexistent/native_host)
  list(GET NATIVE_HOST_CHROME_EXTENSION_IDS 0 _chrome_id)
  list(GET NATIVE_HOST_FIREFOX_EXTENSION_IDS 0 _firefox_id)

  add_executable(check_linux_test ${CMAKE_CURRENT_LIST_DIR}/check_linux_test.cpp)
  target_link_libraries(check_linux_test PRIVATE native_host_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(check_linux_test PRIVATE
    CHECK_EXE="$<TARGET_FILE:native_host_check>"
    CHECK_HOST_EXE="$<TARGET_FILE:native_host>"
    CHECK_PYTHON="${Python3_EXECUTABLE}"
    CHECK_INSTALL_HOST="${PROJECT_SOURCE_DIR}/packaging/install-host"
    CHECK_PACKAGE_DIR="${_package}"
    CHECK_MANIFEST_NAME="${NATIVE_HOST_MANIFEST_NAME}"
    CHECK_CHROME_ID="${_chrome_id}"
    CHECK_FIREFOX_ID="${_firefox_id}")
  add_dependencies(check_linux_test native_host native_host_check)
  gtest_discover_tests(check_linux_test TEST_PREFIX "check_linux." DISCOVERY_TIMEOUT 60 PROPERTIES LABELS packaging)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # The cross-built check and host under Wine, registrations written with reg.exe.
  native_host_wine_suite(check_wine_suite SOURCES ${CMAKE_CURRENT_LIST_DIR}/check_wine_test.cpp LABELS packaging)
  target_compile_definitions(check_wine_suite_test PRIVATE CHECK_CHROME_ID="${_chrome_id}" CHECK_FIREFOX_ID="${_firefox_id}")
endif()
