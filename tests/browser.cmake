# Real-browser suites: headless Chromium and Firefox ESR start the built host
# through the test extension (tests/browser). They exit 77 when a browser or
# the npm packages are missing, which ctest reports as skipped; under CI=true
# they fail instead.

# The minimal echo host that the benchmark (tests/browser/bench.mjs) runs
# beside the real one.
add_executable(browser_echo_host ${CMAKE_CURRENT_SOURCE_DIR}/browser/echo_host.cpp)

# The user-facing registration script, for every system it writes files for.
if(NOT WIN32)
  add_test(NAME install_host
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/install_host_test.py)
endif()

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

find_program(NATIVE_HOST_NODE node)
set(_browser_env ${NATIVE_HOST_TEST_ENV}
  "NATIVE_HOST_APP_NAME=${NATIVE_HOST_APP_NAME}"
  "NATIVE_HOST_VERSION=${NATIVE_HOST_VERSION}"
  "NATIVE_HOST_COMPANY_NAME=${NATIVE_HOST_COMPANY_NAME}")

foreach(_browser chromium firefox)
  if(NATIVE_HOST_NODE)
    add_test(NAME browser_${_browser}
      COMMAND ${NATIVE_HOST_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/browser/${_browser}.mjs)
  else()
    add_test(NAME browser_${_browser}
      COMMAND sh -c "echo '*** browser suite NOT RUN: node not found (scripts/deps/browser.sh)' >&2; if [ \"$CI\" = true ]; then echo '0 passed, 1 failed'; exit 1; fi; echo '0 passed, 0 failed, 1 skipped'; exit 77")
  endif()
  set_tests_properties(browser_${_browser} PROPERTIES
    ENVIRONMENT "${_browser_env}"
    SKIP_RETURN_CODE 77
    TIMEOUT 300
    LABELS browser)
endforeach()
