# The rotating log writer: one process, then several processes sharing one log.
if(NOT WIN32)
  native_host_test(rotating_log_test rotating_log_test.cpp)

  # One of several processes writing numbered lines to a shared log.
  add_executable(log_writer log_tools/log_writer.cpp)
  target_link_libraries(log_writer PRIVATE native_host_facilities)

  native_host_test(log_multi_process_test log_multi_process_test.cpp)
  add_dependencies(log_multi_process_test log_writer)
  target_compile_definitions(log_multi_process_test PRIVATE LOG_WRITER_EXE="$<TARGET_FILE:log_writer>")
endif()
