# Windows build: static linking, so that the exe imports only system DLLs, and
# the version resource that carries the product identity.

if(MINGW)
  # No MinGW runtime DLLs beside the exe.
  set(NATIVE_HOST_WINDOWS_LINK_OPTIONS -static -static-libgcc -static-libstdc++)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # A 32-bit process may then use up to 4 GiB on a 64-bit system instead of 2.
    list(APPEND NATIVE_HOST_WINDOWS_LINK_OPTIONS -Wl,--large-address-aware)
  endif()
endif()

option(NATIVE_HOST_BUILD_WIN_TEST_PROGRAMS "Build the Windows-side helper programs of the Wine suite" OFF)

# RC string literals: a backslash escapes, a quotation mark is doubled.
function(_native_host_rc_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\"\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The numeric version N.N.N.N of a version text: up to four leading whole
# numbers, each within 0..65535 (anything else counts as 0), padded with zeros.
# `out` is empty when the text starts with no number.
function(native_host_numeric_version out version)
  set(_numbers)
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?" _numeric "${version}")
  if(_numeric)
    string(REPLACE "." ";" _parts "${_numeric}")
    foreach(_part IN LISTS _parts)
      string(REGEX REPLACE "^0+([0-9])" "\\1" _part "${_part}")
      string(LENGTH "${_part}" _digits)
      if(_digits GREATER 5 OR _part GREATER 65535)
        set(_part 0)
      endif()
      list(APPEND _numbers ${_part})
    endforeach()
    list(LENGTH _numbers _count)
    while(_count LESS 4)
      list(APPEND _numbers 0)
      math(EXPR _count "${_count} + 1")
    endwhile()
  endif()
  list(JOIN _numbers "." _joined)
  set(${out} "${_joined}" PARENT_SCOPE)
endfunction()

# Adds the version resource to an executable target.
function(native_host_windows_executable target)
  native_host_numeric_version(_numeric "${NATIVE_HOST_VERSION}")
  if(NOT _numeric)
    set(_numeric 0.0.0.0)
  endif()
  string(REPLACE "." "," RC_NUMERIC_VERSION "${_numeric}")

  get_target_property(_output_name ${target} OUTPUT_NAME)
  if(NOT _output_name)
    set(_output_name ${target})
  endif()
  _native_host_rc_escape(RC_PRODUCT_NAME "${NATIVE_HOST_APP_NAME}")
  _native_host_rc_escape(RC_FILE_VERSION "${NATIVE_HOST_VERSION}")
  _native_host_rc_escape(RC_COMPANY_NAME "${NATIVE_HOST_COMPANY_NAME}")
  _native_host_rc_escape(RC_INTERNAL_NAME "${_output_name}")
  _native_host_rc_escape(RC_ORIGINAL_FILENAME "${_output_name}.exe")

  # Comments, LegalTrademarks, PrivateBuild and SpecialBuild are left out on purpose.
  set(_rc "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}_version.rc")
  file(CONFIGURE OUTPUT "${_rc}" @ONLY CONTENT [[
#pragma code_page(65001)
#include <winver.h>

VS_VERSION_INFO VERSIONINFO
FILEVERSION @RC_NUMERIC_VERSION@
PRODUCTVERSION @RC_NUMERIC_VERSION@
FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
FILEFLAGS 0
FILEOS VOS_NT_WINDOWS32
FILETYPE VFT_APP
FILESUBTYPE VFT2_UNKNOWN
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904B0"
    BEGIN
      VALUE "CompanyName", "@RC_COMPANY_NAME@"
      VALUE "FileDescription", "@RC_PRODUCT_NAME@"
      VALUE "FileVersion", "@RC_FILE_VERSION@"
      VALUE "InternalName", "@RC_INTERNAL_NAME@"
      VALUE "LegalCopyright", "Copyright (C) @RC_COMPANY_NAME@"
      VALUE "OriginalFilename", "@RC_ORIGINAL_FILENAME@"
      VALUE "ProductName", "@RC_PRODUCT_NAME@"
      VALUE "ProductVersion", "@RC_FILE_VERSION@"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
]])
  target_sources(${target} PRIVATE "${_rc}")
  target_link_options(${target} PRIVATE ${NATIVE_HOST_WINDOWS_LINK_OPTIONS})
endfunction()

# The installer target (makensis).
include(${CMAKE_CURRENT_SOURCE_DIR}/cmake/installer.cmake)
