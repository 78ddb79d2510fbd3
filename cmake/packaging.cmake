# What the packages install and how CPack builds them.
#
# Linux (`cpack -G DEB`, `cpack -G RPM` in a release build): the programs and
# their manifests in NATIVE_HOST_LINUX_DIR, and in each browser's system folder
# a symlink to the manifest. Links and not copies, because a plain file under
# /etc in a .deb is a conffile, and conffiles outlive `apt remove`, leaving a
# manifest that names a deleted host.
#
# macOS (install component `macos_payload`): the tree that a .pkg lays over /,
# with a manifest file in each browser's system folder. packaging/macos/build-pkg
# stages it with `cmake --install --component macos_payload` and runs pkgbuild.
#
# Every manifest comes from native_host_manifest() (cmake/registration.cmake),
# so the packages register the name and the extension ids of this configure step.

# The programs the packages ship, each beside the manifests. The packaging
# tests read the list from packaging/packaged-programs.txt in the build.
set(_native_host_packaged_programs native_host native_host_check)

set(NATIVE_HOST_PACKAGE_NAME "kestrix-native-host" CACHE STRING
  "Name of the Linux packages")
# The host finds the openers by `dpkg -l | grep opener` and `rpm -qa | grep Opener`:
# neither the package name nor its summary may contain those words.
set(NATIVE_HOST_PACKAGE_SUMMARY "Kestrix native messaging host for web browsers" CACHE STRING
  "One-line summary of the Linux packages")
set(NATIVE_HOST_PACKAGE_CONTACT "Kestrix Software <packages@kestrix.invalid>" CACHE STRING
  "Maintainer of the Linux packages: Name <address>")
set(NATIVE_HOST_PACKAGE_HOMEPAGE "" CACHE STRING "Home page named by the packages (none when empty)")
set(NATIVE_HOST_PACKAGE_LICENSE "Proprietary" CACHE STRING "License of the packaged programs")
set(NATIVE_HOST_LINUX_DIR "/opt/kestrix/native-host" CACHE STRING
  "Where the Linux packages put the programs and their manifests")
set(NATIVE_HOST_MACOS_DIR "/Library/Application Support/Kestrix/NativeHost" CACHE STRING
  "Where the macOS payload puts the programs")

foreach(_dir NATIVE_HOST_LINUX_DIR NATIVE_HOST_MACOS_DIR)
  if(NOT ${_dir} MATCHES "^/[^:]*[^/]$")
    message(FATAL_ERROR "${_dir} '${${_dir}}': an absolute folder, without a trailing '/' (and no ':')")
  endif()
endforeach()
if(NATIVE_HOST_PACKAGE_NAME MATCHES "opener|Opener" OR NATIVE_HOST_PACKAGE_SUMMARY MATCHES "opener|Opener")
  message(FATAL_ERROR "NATIVE_HOST_PACKAGE_NAME and NATIVE_HOST_PACKAGE_SUMMARY must not contain 'opener': the host would list its own package")
endif()

set(_manifest "${NATIVE_HOST_MANIFEST_NAME}.json")
set(_staging "${CMAKE_CURRENT_BINARY_DIR}/packaging")
list(TRANSFORM _native_host_packaged_programs REPLACE "(.+)" "$<TARGET_FILE_NAME:\\1>" OUTPUT_VARIABLE _program_files)
list(JOIN _program_files "\n" _program_files)
file(GENERATE OUTPUT "${_staging}/packaged-programs.txt" CONTENT "${_program_files}\n")
# Installed trees are readable by everyone, whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---- install-host -------------------------------------------------------------
# The per-user registration script, with this build's registration as its
# defaults: build/install-host.
native_host_json_string(_name "${NATIVE_HOST_MANIFEST_NAME}")
native_host_json_string(_description "${NATIVE_HOST_DESCRIPTION}")
native_host_json_list(_chrome_ids "" "" ${NATIVE_HOST_CHROME_EXTENSION_IDS})
native_host_json_list(_firefox_ids "" "" ${NATIVE_HOST_FIREFOX_EXTENSION_IDS})
set(NATIVE_HOST_INSTALL_HOST_DEFAULTS
  "{\"name\": ${_name}, \"description\": ${_description}, \"chrome_ids\": ${_chrome_ids}, \"firefox_ids\": ${_firefox_ids}}")
# The browsers' places: the whole of packaging/browsers.json (cmake/browsers.cmake).
set(NATIVE_HOST_INSTALL_HOST_BROWSERS "${NATIVE_HOST_BROWSER_TABLE_TEXT}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/../packaging/install-host" "${CMAKE_CURRENT_BINARY_DIR}/install-host" @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ---- macOS payload -----------------------------------------------------------
# Defined on every Unix build so that its layout is tested here; only a macOS
# build gives it a host that runs on a Mac.
if(UNIX)
  string(SUBSTRING "${NATIVE_HOST_MACOS_DIR}" 1 -1 _macos_dir)
  native_host_manifest("${_staging}/macos/chrome.json" BROWSER chrome PATH "${NATIVE_HOST_MACOS_DIR}/native_host")
  native_host_manifest("${_staging}/macos/firefox.json" BROWSER firefox PATH "${NATIVE_HOST_MACOS_DIR}/native_host")
  install(TARGETS ${_native_host_packaged_programs} RUNTIME DESTINATION "${_macos_dir}" COMPONENT macos_payload)
  # The system folders of the browsers registered on macOS (packaging/browsers.json).
  foreach(_pair IN LISTS NATIVE_HOST_MACOS_SYSTEM_FOLDERS)
    string(REPLACE "|" ";" _pair "${_pair}")
    list(GET _pair 0 _kind)
    list(GET _pair 1 _folder)
    install(FILES "${_staging}/macos/${_kind}.json" DESTINATION "${_folder}" RENAME "${_manifest}"
      COMPONENT macos_payload)
  endforeach()
endif()

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# ---- Linux packages ----------------------------------------------------------
string(SUBSTRING "${NATIVE_HOST_LINUX_DIR}" 1 -1 _linux_dir)
set(_linux "${_staging}/linux")
native_host_manifest("${_linux}/${NATIVE_HOST_MANIFEST_NAME}.chrome.json" BROWSER chrome PATH "${NATIVE_HOST_LINUX_DIR}/native_host")
native_host_manifest("${_linux}/${NATIVE_HOST_MANIFEST_NAME}.firefox.json" BROWSER firefox PATH "${NATIVE_HOST_LINUX_DIR}/native_host")

# Destinations stay relative to CPACK_PACKAGING_INSTALL_PREFIX "/": CPack RPM
# marks every file under an absolute destination as %config.
install(TARGETS ${_native_host_packaged_programs} RUNTIME DESTINATION "${_linux_dir}" COMPONENT linux)
install(FILES "${_linux}/${NATIVE_HOST_MANIFEST_NAME}.chrome.json" "${_linux}/${NATIVE_HOST_MANIFEST_NAME}.firefox.json"
  DESTINATION "${_linux_dir}" COMPONENT linux)

# System folder -> the manifest its link points at: the system folders of the
# browsers registered on Linux (packaging/browsers.json), each once. Debian's
# Firefox reads /usr/lib/mozilla only; Fedora's and openSUSE's 64-bit builds
# read /usr/lib64, which only the RPM links (component linux_rpm).
foreach(_entry IN LISTS NATIVE_HOST_LINUX_SYSTEM_FOLDERS)
  string(REPLACE "|" ";" _entry "${_entry}")
  list(GET _entry 0 _component)
  list(GET _entry 1 _kind)
  list(GET _entry 2 _folder)
  string(MAKE_C_IDENTIFIER "${_folder}" _link_dir)
  file(MAKE_DIRECTORY "${_linux}/links/${_link_dir}")
  file(CREATE_LINK "${NATIVE_HOST_LINUX_DIR}/${NATIVE_HOST_MANIFEST_NAME}.${_kind}.json"
    "${_linux}/links/${_link_dir}/${_manifest}" SYMBOLIC)
  install(FILES "${_linux}/links/${_link_dir}/${_manifest}" DESTINATION "${_folder}" COMPONENT ${_component})
endforeach()

# What Debian's policy asks of every package: its copyright (the RPM's %doc
# too), a changelog, and the reasons for the lintian tags that a package in
# /opt earns.
string(TIMESTAMP _year "%Y" UTC)
set(_doc "usr/share/doc/${NATIVE_HOST_PACKAGE_NAME}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/../packaging/linux/copyright.in" "${_linux}/copyright" @ONLY NEWLINE_STYLE UNIX)
install(FILES "${_linux}/copyright" DESTINATION "${_doc}" COMPONENT linux)
configure_file("${CMAKE_CURRENT_LIST_DIR}/../packaging/linux/lintian-overrides" "${_linux}/lintian/${NATIVE_HOST_PACKAGE_NAME}" COPYONLY)
install(FILES "${_linux}/lintian/${NATIVE_HOST_PACKAGE_NAME}" DESTINATION usr/share/lintian/overrides COMPONENT linux_deb)

# The package version comes from the product version; the placeholder of a
# test build is none, and cpack refuses it (packaging/linux/cpack-config.cmake).
if(NATIVE_HOST_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  set(_package_version "${NATIVE_HOST_VERSION}")
  set(_version_ok TRUE)
else()
  set(_package_version "0")
  set(_version_ok FALSE)
  message(STATUS "Packages: NATIVE_HOST_VERSION '${NATIVE_HOST_VERSION}' is no package version; cpack will refuse until a release version is configured")
endif()

string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT "${_linux}/changelog" NEWLINE_STYLE UNIX CONTENT
"${NATIVE_HOST_PACKAGE_NAME} (${_package_version}-1) stable; urgency=medium

  * Release ${_package_version}.

 -- ${NATIVE_HOST_PACKAGE_CONTACT}  ${_changelog_date}
")
find_program(NATIVE_HOST_GZIP gzip)
if(NATIVE_HOST_GZIP)
  # -n: no name or time stamp in the header, so that a rebuild is identical.
  execute_process(COMMAND "${NATIVE_HOST_GZIP}" -9nc "${_linux}/changelog"
    OUTPUT_FILE "${_linux}/changelog.Debian.gz" COMMAND_ERROR_IS_FATAL ANY)
  install(FILES "${_linux}/changelog.Debian.gz" DESTINATION "${_doc}" COMPONENT linux_deb)
endif()
string(TIMESTAMP _rpm_date "%a %b %d %Y" UTC)
file(CONFIGURE OUTPUT "${_linux}/rpm-changelog" NEWLINE_STYLE UNIX CONTENT
"* ${_rpm_date} ${NATIVE_HOST_PACKAGE_CONTACT} - ${_package_version}-1
- Release ${_package_version}.
")

set(CPACK_PACKAGE_NAME "${NATIVE_HOST_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "${NATIVE_HOST_COMPANY_NAME}")
set(CPACK_PACKAGE_VERSION "${_package_version}")
set(CPACK_PACKAGE_CONTACT "${NATIVE_HOST_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${NATIVE_HOST_PACKAGE_SUMMARY}")
# Lines under 80 columns: both lint tools want them so.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "The program that the Kestrix browser extension starts to learn which"
  "Kestrix URL schemes and Office URI schemes have a handler on this"
  "computer. The package registers it for all users as the native messaging"
  "host ${NATIVE_HOST_MANIFEST_NAME} with Google Chrome, Chromium,"
  "Microsoft Edge and Firefox.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/packages")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/../packaging/linux/cpack-config.cmake")
# Read by the project config file at cpack time (only CPACK_ variables get there).
set(CPACK_NATIVE_HOST_VERSION_OK ${_version_ok})
set(CPACK_NATIVE_HOST_PRODUCT_VERSION "${NATIVE_HOST_VERSION}")
set(CPACK_NATIVE_HOST_BUILD_DIR "${CMAKE_CURRENT_BINARY_DIR}")

# Folders of the base system that no package owns (Debian's base-files and
# Fedora's filesystem make them): neither package may list them, or its removal
# takes them away. CPack RPM leaves them out of its file list on request, and
# packaging/linux/deb-unowned-folders.cmake takes them out of the .deb's.
set(_base_folders /opt /etc/opt)
set(CPACK_NATIVE_HOST_BASE_FOLDERS ${_base_folders})
find_program(NATIVE_HOST_TAR NAMES gtar tar DOC "GNU tar, which rewrites the .deb's file list")
set(CPACK_NATIVE_HOST_TAR "${NATIVE_HOST_TAR}")
set(CPACK_NATIVE_HOST_GZIP "${NATIVE_HOST_GZIP}")
set(CPACK_NATIVE_HOST_AR "${CMAKE_AR}")
list(JOIN _base_folders " " NATIVE_HOST_BASE_FOLDERS)
configure_file("${CMAKE_CURRENT_LIST_DIR}/../packaging/linux/preinst.in" "${_linux}/deb/preinst" @ONLY
  NEWLINE_STYLE UNIX)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_linux}/deb/preinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${NATIVE_HOST_PACKAGE_HOMEPAGE}")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "${NATIVE_HOST_PACKAGE_LICENSE}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL "${NATIVE_HOST_PACKAGE_HOMEPAGE}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_CHANGELOG_FILE "${_linux}/rpm-changelog")
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${NATIVE_HOST_PACKAGE_CONTACT}")
set(CPACK_RPM_USER_FILELIST "%doc /${_doc}/copyright")
# Folders of the base system are not the package's to own (CPack's own list
# lacks these two); the browsers' folders are, so that a removal takes them.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${_base_folders})

include(CPack)
