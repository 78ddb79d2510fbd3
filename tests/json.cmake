native_host_test(json_test json_test.cpp)
target_compile_definitions(json_test PRIVATE JSON_ORACLE_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/json_oracle.py")
native_host_test(unicode_test unicode_test.cpp)
