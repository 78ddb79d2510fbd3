# macOS product build: the back end's platform half, and the property-list
# reader with the XML parser it stands on (expat ships with macOS).
target_sources(native_host_units PRIVATE ${PROJECT_SOURCE_DIR}/src/osx_launch_services.cpp)
target_sources(native_host_facilities PRIVATE ${PROJECT_SOURCE_DIR}/src/plist.cpp)
find_package(EXPAT REQUIRED)
target_link_libraries(native_host_facilities PUBLIC EXPAT::EXPAT)
target_link_libraries(native_host_units PUBLIC "-framework CoreFoundation" ${CMAKE_DL_LIBS})
