# The rotating log writer: one process, then several processes sharing one log.
if(NOT WIN32)
  native_host_test(rotating_log_test rotating_log_test.cpp)
endif()
