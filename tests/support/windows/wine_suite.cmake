# The suites that run the 32-bit Windows programs under Wine. One test cross-
# builds them all from this source tree, with this build's registration, into
# win-cross; the suites need it done (a fixture) and each makes a fresh Wine
# prefix of its own. A suite exits 77 (SKIP) when Wine or the cross build is
# missing, unless CI=true.
string(REPLACE ";" "$<SEMICOLON>" _chrome_ids "${NATIVE_HOST_CHROME_EXTENSION_IDS}")
string(REPLACE ";" "$<SEMICOLON>" _firefox_ids "${NATIVE_HOST_FIREFOX_EXTENSION_IDS}")
set(NATIVE_HOST_WIN_CROSS_DIR ${PROJECT_BINARY_DIR}/win-cross)
add_test(NAME win_cross_build
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/cross-build.sh ${PROJECT_SOURCE_DIR} ${NATIVE_HOST_WIN_CROSS_DIR}
          ${CMAKE_COMMAND} ${CMAKE_GENERATOR}
          "-DNATIVE_HOST_MANIFEST_NAME=${NATIVE_HOST_MANIFEST_NAME}"
          "-DNATIVE_HOST_CHROME_EXTENSION_IDS=${_chrome_ids}"
          "-DNATIVE_HOST_FIREFOX_EXTENSION_IDS=${_firefox_ids}")
set_tests_properties(win_cross_build PROPERTIES FIXTURES_SETUP win_cross TIMEOUT 900 LABELS wine)

# Adds a Wine suite: its test binary, run against the cross build.
function(native_host_wine_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBRARIES;LABELS")
  add_executable(${name}_test ${arg_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${arg_LIBRARIES} native_host_test_support GTest::gtest GTest::gmock)
  add_test(NAME ${name} COMMAND ${name}_test)
  set_tests_properties(${name} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT 600
    LABELS "wine;${arg_LABELS}"
    FIXTURES_REQUIRED win_cross
    ENVIRONMENT "NATIVE_HOST_WIN_BUILD_DIR=${NATIVE_HOST_WIN_CROSS_DIR}")
endfunction()
