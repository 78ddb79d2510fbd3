# The Windows back end's suites, run from the Linux build: the portable half
# against a fake system table, and the 32-bit host for real under Wine.
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

native_host_test(win_portable_test win_portable_test.cpp ${PROJECT_SOURCE_DIR}/src/win_portable.cpp)

include(${CMAKE_CURRENT_LIST_DIR}/win/wine_suite.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/win/installer.cmake OPTIONAL)
