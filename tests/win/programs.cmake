# Windows-side helper programs of the Wine suite, built in the cross tree.
foreach(_program opener job_run)
  add_executable(win_${_program} ${CMAKE_CURRENT_LIST_DIR}/${_program}.cpp)
  target_compile_definitions(win_${_program} PRIVATE UNICODE _UNICODE)
  target_link_libraries(win_${_program} PRIVATE shell32)
  target_link_options(win_${_program} PRIVATE ${NATIVE_HOST_WINDOWS_LINK_OPTIONS})
endforeach()
target_link_options(win_job_run PRIVATE -municode)
