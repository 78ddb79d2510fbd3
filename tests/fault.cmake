# Faults around the built host: the log, a browser that goes away, extreme sizes.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  native_host_test(fault_test fault_test.cpp)
endif()
