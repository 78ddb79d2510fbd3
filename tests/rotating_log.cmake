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

# Not a test: prints what one line costs (build and run it by hand).
if(NOT WIN32)
  add_executable(log_bench log_tools/log_bench.cpp)
  target_link_libraries(log_bench PRIVATE native_host_facilities)
  set_target_properties(log_bench PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
