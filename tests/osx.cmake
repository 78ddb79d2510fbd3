# The macOS back end's portable half and the property-list reader, tested on
# every system through the platform seam. Off macOS they are built into these
# test binaries only; on macOS the product libraries already hold them.
if(NOT WIN32)
  find_package(EXPAT REQUIRED)
  set(_osx_fixtures "${CMAKE_CURRENT_SOURCE_DIR}/osx/fixtures.py")
  if(APPLE)
    set(_osx_sources "")
    set(_plist_sources "")
  else()
    set(_osx_sources ${PROJECT_SOURCE_DIR}/src/osx.cpp ${PROJECT_SOURCE_DIR}/src/plist.cpp)
    set(_plist_sources ${PROJECT_SOURCE_DIR}/src/plist.cpp)
  endif()

  native_host_test(plist_test plist_test.cpp ${_plist_sources})
  target_link_libraries(plist_test PRIVATE EXPAT::EXPAT)
  target_compile_definitions(plist_test PRIVATE OSX_FIXTURES_SCRIPT="${_osx_fixtures}")

  native_host_test(osx_test osx_test.cpp ${_osx_sources})
  target_link_libraries(osx_test PRIVATE EXPAT::EXPAT)
  target_compile_definitions(osx_test PRIVATE OSX_FIXTURES_SCRIPT="${_osx_fixtures}")
endif()
