# The Windows installer, made with makensis (Debian's nsis) from
# packaging/windows/installer.nsi:
#
#   cmake --build build-win --target installer
#     -> build-win/<App-Name>-<version>-setup.exe
#
# It ships the programs named by the global property
# NATIVE_HOST_INSTALLER_PROGRAMS (targets; stripped copies) and the manifests
# that cmake/registration.cmake writes. One more program is one line in any
# build file, harmless where there is no installer:
#
#   set_property(GLOBAL APPEND PROPERTY NATIVE_HOST_INSTALLER_PROGRAMS native_host_check)
#
# The product identity comes from the NATIVE_HOST_* cache variables; with the
# placeholder defaults the target refuses to build and says what to set.
# Given a certificate (cmake/sign.cmake), the programs it ships, the
# uninstaller it writes and the installer itself are signed.

include(${CMAKE_CURRENT_LIST_DIR}/sign.cmake)

set_property(GLOBAL APPEND PROPERTY NATIVE_HOST_INSTALLER_PROGRAMS native_host)

set(_native_host_program_files_x86 "ProgramFiles(x86)")
find_program(NATIVE_HOST_MAKENSIS makensis
  PATHS "$ENV{ProgramFiles}/NSIS" "$ENV{${_native_host_program_files_x86}}/NSIS"
  DOC "makensis, which builds the Windows installer")

# An NSIS string literal's inside. A `$` is refused before: the script takes
# these texts both as run-time strings, where `$$` is one `$`, and as
# build-time ones (the version resource), where it stays `$$`.
function(_native_host_nsis_escape out value)
  string(REPLACE "\"" "$\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A folder name Windows keeps as given: no reserved characters, and no trailing
# dots or blanks (the system drops those). A reason is added to the list
# `problems` when `value` cannot be one.
function(_native_host_folder_name out problems value what)
  string(STRIP "${value}" value)
  string(REGEX REPLACE "[. ]+$" "" value "${value}")
  if(value STREQUAL "" OR value MATCHES "[<>:\"/\\|?*\t\r\n]")
    list(APPEND ${problems} "${what} '${value}' cannot name a folder: empty, or one of < > : \" / \\ | ? *")
    set(${problems} "${${problems}}" PARENT_SCOPE)
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# A target that fails with the reasons why no installer can be built.
function(_native_host_installer_refused)
  set(commands)
  foreach(reason IN LISTS ARGN)
    message(STATUS "installer: ${reason}")
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E echo "installer: ${reason}")
  endforeach()
  add_custom_target(installer ${commands} COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
endfunction()

# Runs at the end of the top directory, when every program target exists.
function(_native_host_installer)
  set(_problems)
  foreach(field APP_NAME VERSION COMPANY_NAME)
    if(NATIVE_HOST_${field} MATCHES "^#.*#$")
      list(APPEND _problems "NATIVE_HOST_${field} is the placeholder '${NATIVE_HOST_${field}}': configure the release identity (-DNATIVE_HOST_${field}=...)")
    elseif(NATIVE_HOST_${field} MATCHES "[$]")
      list(APPEND _problems "NATIVE_HOST_${field} '${NATIVE_HOST_${field}}': the installer takes no '$'")
    endif()
  endforeach()
  if(_problems)
    _native_host_installer_refused(${_problems})
    return()
  endif()

  native_host_numeric_version(numeric_version "${NATIVE_HOST_VERSION}")
  if(NOT numeric_version)
    list(APPEND _problems "NATIVE_HOST_VERSION '${NATIVE_HOST_VERSION}' does not start with a number (N, N.N, ... N.N.N.N)")
  endif()
  # The vendor's folder: the company name's first comma-separated piece, as for the log.
  string(REGEX MATCH "^[^,]*" vendor "${NATIVE_HOST_COMPANY_NAME}")
  _native_host_folder_name(vendor_folder _problems "${vendor}" "NATIVE_HOST_COMPANY_NAME")
  _native_host_folder_name(product_folder _problems "${NATIVE_HOST_APP_NAME}" "NATIVE_HOST_APP_NAME")
  # Each version gets a folder of its own inside the installation's.
  _native_host_folder_name(version_folder _problems "${NATIVE_HOST_VERSION}" "NATIVE_HOST_VERSION")
  if(NOT NATIVE_HOST_MAKENSIS)
    list(APPEND _problems "makensis was not found (Debian: apt-get install nsis; scripts/deps/packaging.sh)")
  endif()
  list(APPEND _problems ${NATIVE_HOST_SIGN_PROBLEMS})
  # makensis runs the signing line itself (!finalize): it is given in
  # backquotes, and a `$` would be taken for one of its variables.
  native_host_sign_command_line(sign_line "%1" DESCRIPTION "${NATIVE_HOST_APP_NAME}")
  if(sign_line MATCHES "[`$]")
    list(APPEND _problems "the signing command line '${sign_line}' has a ` or a $, which makensis cannot pass on: move the certificate or the build")
  endif()
  if(_problems)
    _native_host_installer_refused(${_problems})
    return()
  endif()

  set(dir "${CMAKE_BINARY_DIR}/installer")
  set(payload "${dir}/payload")
  string(REGEX REPLACE "[ \t]+" "-" file_stem "${product_folder}")
  set(outfile "${CMAKE_BINARY_DIR}/${file_stem}-${NATIVE_HOST_VERSION}-setup.exe")

  get_property(programs GLOBAL PROPERTY NATIVE_HOST_INSTALLER_PROGRAMS)
  list(REMOVE_DUPLICATES programs)
  set(install_lines)
  set(remove_lines)
  set(copy_commands)
  set(copied)
  foreach(program IN LISTS programs)
    set(file "$<TARGET_FILE_NAME:${program}>")
    string(APPEND install_lines "  File \"/oname=${file}\" \"${payload}/${file}\"\n")
    string(APPEND remove_lines "  Delete \"\${folder}\\${file}\"\n")
    native_host_ship_commands(ship ${program} "${payload}")
    list(APPEND copy_commands ${ship})
    list(APPEND copied "$<TARGET_FILE:${program}>")
  endforeach()

  # The manifests name the host by its file name: a path relative to the
  # manifest, which stands beside it, so the files are the same whatever folder
  # the installation goes to.
  get_target_property(host_name native_host OUTPUT_NAME)
  if(NOT host_name)
    set(host_name native_host)
  endif()
  set(manifest_defines)
  set(manifests)
  foreach(browser chrome firefox)
    string(TOUPPER "${browser}" BROWSER)
    if(NATIVE_HOST_${BROWSER}_EXTENSION_IDS)
      set(manifest "${NATIVE_HOST_MANIFEST_NAME}.${browser}.json")
      native_host_manifest("${payload}/${manifest}" BROWSER ${browser} PATH "${host_name}.exe")
      string(APPEND manifest_defines "!define NH_${BROWSER}_MANIFEST \"${manifest}\"\n")
      string(APPEND install_lines "  File \"/oname=${manifest}\" \"${payload}/${manifest}\"\n")
      string(APPEND remove_lines "  Delete \"\${folder}\\${manifest}\"\n")
      list(APPEND manifests "${payload}/${manifest}")
    endif()
  endforeach()

  _native_host_nsis_escape(product_name "${NATIVE_HOST_APP_NAME}")
  _native_host_nsis_escape(version "${NATIVE_HOST_VERSION}")
  _native_host_nsis_escape(company_name "${NATIVE_HOST_COMPANY_NAME}")
  _native_host_nsis_escape(version_folder "${version_folder}")
  native_host_msi_upgrade_code(upgrade_code)
  set(sign_define "")
  if(sign_line)
    set(sign_define "!define NH_SIGN_COMMAND `${sign_line}`\n")
  endif()
  set(defines "${dir}/defines.nsh")
  file(GENERATE OUTPUT "${defines}" CONTENT "; Generated by cmake/installer.cmake.
!define NH_PRODUCT_NAME \"${product_name}\"
!define NH_VERSION \"${version}\"
!define NH_NUMERIC_VERSION \"${numeric_version}\"
!define NH_COMPANY_NAME \"${company_name}\"
!define NH_VENDOR_FOLDER \"${vendor_folder}\"
!define NH_PRODUCT_FOLDER \"${product_folder}\"
!define NH_VERSION_FOLDER \"${version_folder}\"
!define NH_MANIFEST_NAME \"${NATIVE_HOST_MANIFEST_NAME}\"
!define NH_MSI_UPGRADE_CODE \"${upgrade_code}\"
!define NH_OUTFILE \"${outfile}\"
${sign_define}${manifest_defines}
; The browsers' keys, from packaging/browsers.json (cmake/browsers.cmake).
!include /CHARSET=UTF8 \"${NATIVE_HOST_BROWSER_INSTALLER_NSH}\"
; Into the output folder.
!macro NH_INSTALL_PAYLOAD
${install_lines}!macroend

!macro NH_REMOVE_PAYLOAD folder
${remove_lines}!macroend
")

  set(script "${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi")
  add_custom_command(OUTPUT "${outfile}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${payload}"
    ${copy_commands}
    COMMAND "${NATIVE_HOST_MAKENSIS}" -V2 -WX "-DNH_DEFINES=${defines}" "${script}"
    DEPENDS ${programs} ${copied} ${manifests} "${defines}" "${NATIVE_HOST_BROWSER_INSTALLER_NSH}" "${script}"
            "${_native_host_sign_script}"
    COMMENT "Building the installer ${file_stem}-${NATIVE_HOST_VERSION}-setup.exe"
    VERBATIM)
  add_custom_target(installer DEPENDS "${outfile}")
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _native_host_installer)

# The Windows Installer package beside it (the msi target).
include(${CMAKE_CURRENT_LIST_DIR}/msi.cmake)
