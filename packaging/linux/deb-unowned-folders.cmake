# Run by cpack after it has made the .deb (CPACK_POST_BUILD_SCRIPTS, set for
# DEB by cpack-config.cmake): takes the folders named by
# CPACK_NATIVE_HOST_BASE_FOLDERS out of the package's file list.
#
# dpkg removes a folder with the last package that lists it, once it is empty.
# /opt and /etc/opt are made by base-files' first installation and listed by no
# package, so a package that lists them takes them away on `apt remove`. CPack
# lists every parent folder and has no setting against it: the data archive is
# rewritten here with the same entries, in the same order, less those folders.
# (Folders that other packages list, /etc or /usr, stay listed: dpkg keeps a
# folder while any package lists it.)

foreach(_tool CPACK_NATIVE_HOST_TAR CPACK_NATIVE_HOST_GZIP CPACK_NATIVE_HOST_AR)
  if(NOT ${_tool})
    message(FATAL_ERROR "cpack -G DEB: ${_tool} is not set (GNU tar, gzip and ar are needed to build the .deb)")
  endif()
endforeach()

function(_native_host_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    list(JOIN ARGN " " _command)
    message(FATAL_ERROR "${_command}: ${_rc}\n${_out}${_err}")
  endif()
endfunction()

foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  set(_work "${_deb}.members")
  file(REMOVE_RECURSE "${_work}")
  file(MAKE_DIRECTORY "${_work}/tree")
  _native_host_run("${CPACK_NATIVE_HOST_AR}" x "${_deb}" WORKING_DIRECTORY "${_work}")
  execute_process(COMMAND "${CPACK_NATIVE_HOST_AR}" t "${_deb}" OUTPUT_VARIABLE _members COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" _members "${_members}")
  string(REPLACE "\n" ";" _members "${_members}")
  if(NOT _members STREQUAL "debian-binary;control.tar.gz;data.tar.gz")
    message(FATAL_ERROR "${_deb}: unexpected members '${_members}' (CPACK_DEBIAN_COMPRESSION_TYPE must stay gzip)")
  endif()

  # The entries as CPack wrote them, less the base system's folders.
  execute_process(COMMAND "${CPACK_NATIVE_HOST_TAR}" -tzf "${_work}/data.tar.gz"
    OUTPUT_VARIABLE _entries COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" _entries "${_entries}")
  string(REPLACE "\n" ";" _entries "${_entries}")
  set(_kept)
  set(_dropped)
  foreach(_entry IN LISTS _entries)
    string(REGEX REPLACE "^\\./(.*[^/])/?$" "/\\1" _path "${_entry}")
    if(_path IN_LIST CPACK_NATIVE_HOST_BASE_FOLDERS)
      list(APPEND _dropped "${_path}")
    else()
      list(APPEND _kept "${_entry}")
    endif()
  endforeach()
  list(JOIN _kept "\n" _list)
  file(WRITE "${_work}/entries" "${_list}\n")

  # Rebuilt from the unpacked tree: modes and times as unpacked, owner root.
  _native_host_run("${CPACK_NATIVE_HOST_TAR}" -xzpf "${_work}/data.tar.gz" -C "${_work}/tree")
  _native_host_run("${CPACK_NATIVE_HOST_TAR}" -cf "${_work}/data.tar" -C "${_work}/tree"
    --format=gnu --no-recursion --owner=root:0 --group=root:0 --verbatim-files-from -T "${_work}/entries")
  file(REMOVE "${_work}/data.tar.gz")
  # -n: no name or time stamp in the header, so that a rebuild is identical.
  _native_host_run("${CPACK_NATIVE_HOST_GZIP}" -9n "${_work}/data.tar")
  file(REMOVE "${_deb}")
  # debian-binary first, then control, then data: dpkg reads them in that order.
  _native_host_run("${CPACK_NATIVE_HOST_AR}" qcD "${_deb}" debian-binary control.tar.gz data.tar.gz
    WORKING_DIRECTORY "${_work}")
  file(REMOVE_RECURSE "${_work}")
  if(_dropped)
    list(JOIN _dropped " " _dropped)
    message(STATUS "${_deb}: base system folders left unlisted: ${_dropped}")
  endif()
endforeach()
