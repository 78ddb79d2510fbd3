# Authenticode signing of what the Windows build ships, with osslsigncode, when
# the build is given a certificate:
#
#   NATIVE_HOST_SIGN_PKCS12=<file.p12>     (cache variable; from the environment
#                                           variable of that name by default)
#   NATIVE_HOST_SIGN_PASSWORD=<password>   (environment of the build, not of the
#                                           configure step; never cached)
#   NATIVE_HOST_SIGN_TIMESTAMP_URL=<url>   (optional: an RFC 3161 time-stamp server)
#
# NATIVE_HOST_SIGN_PASSWORD_VARIABLE names another variable for the password.
# Without a certificate nothing is signed, and everything still builds.
#
#   native_host_sign_commands(<out> <file> [DESCRIPTION <text>])
#     sets <out> to the COMMAND ... words that sign <file> in place, for an
#     add_custom_command; empty when the build signs nothing.
#   native_host_sign_command_line(<out> <file> [DESCRIPTION <text>])
#     the same as one shell command line, for a tool that runs commands of its
#     own: NSIS signs its installer and uninstaller with
#       !finalize '<line with %1 as file>'  and  !uninstfinalize '<...>'
#   native_host_ship_commands(<out> <program> <folder>)
#     the COMMAND ... words that put <program>'s file into <folder> without its
#     debugging information (that stays in the build) and sign it there.
#   NATIVE_HOST_SIGN_PROBLEMS: why signing cannot work (a missing tool or
#     certificate file); a target that signs refuses to build while it is set.
include_guard(GLOBAL)

set(NATIVE_HOST_SIGN_PKCS12 "$ENV{NATIVE_HOST_SIGN_PKCS12}" CACHE FILEPATH
  "PKCS#12 file with the code-signing certificate and key; empty: nothing is signed")
set(NATIVE_HOST_SIGN_PASSWORD_VARIABLE "NATIVE_HOST_SIGN_PASSWORD" CACHE STRING
  "Environment variable of the build that holds the PKCS#12 password")
set(NATIVE_HOST_SIGN_TIMESTAMP_URL "" CACHE STRING
  "RFC 3161 time-stamp server for the signatures; empty: no time stamp")
find_program(NATIVE_HOST_OSSLSIGNCODE osslsigncode DOC "osslsigncode, which signs the Windows files")

set(_native_host_sign_script "${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/sign")
cmake_path(NORMAL_PATH _native_host_sign_script)

set(NATIVE_HOST_SIGN_PROBLEMS)
if(NATIVE_HOST_SIGN_PKCS12)
  if(NOT EXISTS "${NATIVE_HOST_SIGN_PKCS12}")
    list(APPEND NATIVE_HOST_SIGN_PROBLEMS "NATIVE_HOST_SIGN_PKCS12 '${NATIVE_HOST_SIGN_PKCS12}' is no file")
  endif()
  if(NOT NATIVE_HOST_OSSLSIGNCODE)
    list(APPEND NATIVE_HOST_SIGN_PROBLEMS "osslsigncode was not found (Debian: apt-get install osslsigncode; scripts/deps/packaging.sh)")
  endif()
  if(NOT NATIVE_HOST_SIGN_PASSWORD_VARIABLE MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    list(APPEND NATIVE_HOST_SIGN_PROBLEMS "NATIVE_HOST_SIGN_PASSWORD_VARIABLE '${NATIVE_HOST_SIGN_PASSWORD_VARIABLE}' is not a variable name")
  endif()
endif()

function(_native_host_sign_arguments out file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "DESCRIPTION" "")
  set(words sh "${_native_host_sign_script}" --pkcs12 "${NATIVE_HOST_SIGN_PKCS12}"
    --password-variable "${NATIVE_HOST_SIGN_PASSWORD_VARIABLE}" --osslsigncode "${NATIVE_HOST_OSSLSIGNCODE}")
  if(NATIVE_HOST_SIGN_TIMESTAMP_URL)
    list(APPEND words --timestamp "${NATIVE_HOST_SIGN_TIMESTAMP_URL}")
  endif()
  if(arg_DESCRIPTION)
    list(APPEND words --description "${arg_DESCRIPTION}")
  endif()
  list(APPEND words "${file}")
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

function(native_host_sign_commands out file)
  if(NOT NATIVE_HOST_SIGN_PKCS12)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  _native_host_sign_arguments(words "${file}" ${ARGN})
  set(${out} COMMAND ${words} PARENT_SCOPE)
endfunction()

function(native_host_sign_command_line out file)
  if(NOT NATIVE_HOST_SIGN_PKCS12)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  _native_host_sign_arguments(words "${file}" ${ARGN})
  set(line "")
  foreach(word IN LISTS words)
    string(REPLACE "'" "'\\''" word "${word}")
    string(APPEND line " '${word}'")
  endforeach()
  string(STRIP "${line}" line)
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

function(native_host_ship_commands out program folder)
  set(file "${folder}/$<TARGET_FILE_NAME:${program}>")
  if(CMAKE_STRIP)
    set(commands COMMAND ${CMAKE_STRIP} -o "${file}" "$<TARGET_FILE:${program}>")
  else()
    set(commands COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${program}>" "${file}")
  endif()
  native_host_sign_commands(sign "${file}" DESCRIPTION "${NATIVE_HOST_APP_NAME}")
  set(${out} ${commands} ${sign} PARENT_SCOPE)
endfunction()
