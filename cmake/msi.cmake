# The Windows Installer package for per-machine deployment, made with wixl
# (Debian's wixl) and msibuild (Debian's msitools) from the cross build:
#
#   cmake --build build-win --target msi
#     -> build-win/<App-Name>-<version>.msi
#
# It installs the programs that the NSIS installer ships (the global property
# NATIVE_HOST_INSTALLER_PROGRAMS, stripped copies) and the manifests into
# Program Files (x86)\<vendor>\<product>\<version>\, and points each browser's
# HKLM key at the manifest in that folder. A folder per version: a host that a
# browser keeps running stays where it is while an upgrade installs beside it,
# and the keys move to the new folder in the same transaction.
#
# The product identity and the version checks are those of the installer
# target; an MSI adds its own limits (a version of at most 255.255.65535 in
# its first three numbers, text in the package's code page).

include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/sign.cmake)

find_program(NATIVE_HOST_WIXL wixl DOC "wixl, which builds the Windows Installer package")
find_program(NATIVE_HOST_MSIBUILD msibuild DOC "msibuild (msitools), which completes the package's tables")

# Where the registered browsers look for a host under HKLM, one entry per key:
# NATIVE_HOST_WINDOWS_BROWSER_KEYS, <public property>|<manifest kind>|<key>,
# made from packaging/browsers.json by cmake/browsers.cmake (the NSIS script
# writes the same keys). The property leaves the key out when 0 (msiexec /i
# x.msi CHROME=0); the manifest kind is chrome or firefox, and a kind without
# extension ids leaves its keys out.

# The namespace of the product's UpgradeCode: the code is a name-based UUID of
# the manifest name in it, the same for every release of the product, and
# each release's ProductCode one of its version in the UpgradeCode.
set(_native_host_msi_namespace "ea39d378-8932-4f54-8544-8e8a963beedc")

# The product's UpgradeCode (no braces), by which the NSIS installer finds the package too.
function(native_host_msi_upgrade_code out)
  string(UUID code NAMESPACE "${_native_host_msi_namespace}" NAME "${NATIVE_HOST_MANIFEST_NAME}" TYPE SHA1 UPPER)
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

# Text for an XML attribute.
function(_native_host_xml_escape out value)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  string(REPLACE "\"" "&quot;" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# wixl writes the package's strings in Windows-1252 and crashes on any other
# character: the reason is added to `problems` when `value` has one.
function(_native_host_cp1252_check problems value what)
  # The UTF-8 forms of the characters that Windows-1252 has beyond ASCII and
  # Latin-1: euro sign, quotation marks, dashes, dagger, per mille, the
  # letters S, Z, OE and Y with marks, tilde, trade mark.
  set(extra c592 c593 c5a0 c5a1 c5b8 c5bd c5be c692 cb86 cb9c e28093 e28094 e28098 e28099 e2809a
    e2809c e2809d e2809e e280a0 e280a1 e280a2 e280a6 e280b0 e280b9 e280ba e282ac e284a2)
  string(HEX "${value}" hex)
  set(bad "")
  while(NOT hex STREQUAL "")
    if(hex MATCHES "^([2-6][0-9a-f]|7[0-9a-e])")  # printable ASCII
    elseif(hex MATCHES "^(c2[ab][0-9a-f]|c3[89ab][0-9a-f])")  # Latin-1
    elseif(hex MATCHES "^([cd][0-9a-f][89ab][0-9a-f]|e[0-9a-f][89ab][0-9a-f][89ab][0-9a-f])")
      list(FIND extra "${CMAKE_MATCH_1}" found)
      if(found EQUAL -1)
        set(bad "yes")
        break()
      endif()
    else()
      set(bad "yes")
      break()
    endif()
    string(LENGTH "${CMAKE_MATCH_1}" length)
    string(SUBSTRING "${hex}" ${length} -1 hex)
  endwhile()
  if(bad)
    list(APPEND ${problems} "${what} '${value}' has a character that the package's code page (Windows-1252) cannot hold")
    set(${problems} "${${problems}}" PARENT_SCOPE)
  endif()
endfunction()

# A target that fails with the reasons why no package can be built.
function(_native_host_msi_refused)
  set(commands)
  foreach(reason IN LISTS ARGN)
    message(STATUS "msi: ${reason}")
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E echo "msi: ${reason}")
  endforeach()
  add_custom_target(msi ${commands} COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
endfunction()

# Runs at the end of the top directory, when every program target exists.
function(_native_host_msi)
  set(_problems)
  foreach(field APP_NAME VERSION COMPANY_NAME)
    if(NATIVE_HOST_${field} MATCHES "^#.*#$")
      list(APPEND _problems "NATIVE_HOST_${field} is the placeholder '${NATIVE_HOST_${field}}': configure the release identity (-DNATIVE_HOST_${field}=...)")
    else()
      _native_host_cp1252_check(_problems "${NATIVE_HOST_${field}}" "NATIVE_HOST_${field}")
    endif()
  endforeach()
  if(_problems)
    _native_host_msi_refused(${_problems})
    return()
  endif()

  # Windows Installer compares the first three numbers of ProductVersion
  # (major.minor.build, at most 255.255.65535) and ignores a fourth. The
  # package's version is those three; a fourth number of the release stays in
  # the programs' version resources and the folder's name, and a release that
  # differs from the installed one in it alone replaces it as an upgrade does.
  native_host_numeric_version(numeric_version "${NATIVE_HOST_VERSION}")
  if(NOT numeric_version)
    list(APPEND _problems "NATIVE_HOST_VERSION '${NATIVE_HOST_VERSION}' does not start with a number (N, N.N, ... N.N.N.N)")
  else()
    string(REPLACE "." ";" numbers "${numeric_version}")
    list(GET numbers 0 major)
    list(GET numbers 1 minor)
    list(GET numbers 2 build)
    if(major GREATER 255 OR minor GREATER 255)
      list(APPEND _problems "NATIVE_HOST_VERSION '${NATIVE_HOST_VERSION}': Windows Installer takes at most 255 for the first two numbers")
    endif()
    set(product_version "${major}.${minor}.${build}")
  endif()
  # The vendor's folder: the company name's first comma-separated piece, as for the log.
  string(REGEX MATCH "^[^,]*" vendor "${NATIVE_HOST_COMPANY_NAME}")
  _native_host_folder_name(vendor_folder _problems "${vendor}" "NATIVE_HOST_COMPANY_NAME")
  _native_host_folder_name(product_folder _problems "${NATIVE_HOST_APP_NAME}" "NATIVE_HOST_APP_NAME")
  _native_host_folder_name(version_folder _problems "${NATIVE_HOST_VERSION}" "NATIVE_HOST_VERSION")
  if(NOT NATIVE_HOST_WIXL)
    list(APPEND _problems "wixl was not found (Debian: apt-get install wixl; scripts/deps/packaging.sh)")
  endif()
  if(NOT NATIVE_HOST_MSIBUILD)
    list(APPEND _problems "msibuild was not found (Debian: apt-get install msitools; scripts/deps/packaging.sh)")
  endif()
  list(APPEND _problems ${NATIVE_HOST_SIGN_PROBLEMS})
  if(_problems)
    _native_host_msi_refused(${_problems})
    return()
  endif()

  native_host_msi_upgrade_code(upgrade_code)
  string(UUID product_code NAMESPACE "${upgrade_code}" NAME "${NATIVE_HOST_VERSION}" TYPE SHA1 UPPER)

  set(dir "${CMAKE_BINARY_DIR}/msi")
  set(payload "${dir}/payload")
  string(REGEX REPLACE "[ \t]+" "-" file_stem "${product_folder}")
  set(outfile "${CMAKE_BINARY_DIR}/${file_stem}-${NATIVE_HOST_VERSION}.msi")
  set(built "${dir}/package.msi")

  # The package's pieces: components of one file or one key each, and the
  # queries that msibuild runs on wixl's tables (wixl has no component
  # conditions, among others). wixl takes the files' paths relative to its
  # working folder only.
  set(components "")
  set(key_components "")
  set(component_refs "")
  set(queries "")
  set(copy_commands "")
  set(copied "")

  get_property(programs GLOBAL PROPERTY NATIVE_HOST_INSTALLER_PROGRAMS)
  list(REMOVE_DUPLICATES programs)
  set(program_ids "")
  foreach(program IN LISTS programs)
    set(file "$<TARGET_FILE_NAME:${program}>")
    # A package's identifiers take letters, digits, '_' and '.'.
    string(MAKE_C_IDENTIFIER "${program}" id)
    list(APPEND program_ids "${id}")
    string(UUID guid NAMESPACE "${product_code}" NAME "file:${program}" TYPE SHA1 UPPER)
    string(APPEND components "              <Component Id=\"${id}\" Guid=\"${guid}\">
                <File Id=\"${id}\" Name=\"${file}\" Source=\"payload/${file}\" KeyPath=\"yes\"/>
              </Component>
")
    string(APPEND component_refs "      <ComponentRef Id=\"${id}\"/>\n")
    native_host_ship_commands(ship ${program} "${payload}")
    list(APPEND copy_commands ${ship})
    list(APPEND copied "$<TARGET_FILE:${program}>")
  endforeach()

  # The manifests name the host by its file name, relative to the manifest
  # beside it: the same files for every folder, no path to write into JSON.
  get_target_property(host_name native_host OUTPUT_NAME)
  if(NOT host_name)
    set(host_name native_host)
  endif()
  set(manifests "")
  set(properties "")
  foreach(kind chrome firefox)
    string(TOUPPER "${kind}" KIND)
    if(NOT NATIVE_HOST_${KIND}_EXTENSION_IDS)
      continue()
    endif()
    set(manifest "${NATIVE_HOST_MANIFEST_NAME}.${kind}.json")
    native_host_manifest("${dir}/manifests/${manifest}" BROWSER ${kind} PATH "${host_name}.exe")
    list(APPEND manifests "${dir}/manifests/${manifest}")
    string(UUID guid NAMESPACE "${product_code}" NAME "manifest:${kind}" TYPE SHA1 UPPER)
    string(APPEND components "              <Component Id=\"manifest_${kind}\" Guid=\"${guid}\">
                <File Id=\"manifest_${kind}\" Name=\"${manifest}\" Source=\"payload/${manifest}\" KeyPath=\"yes\"/>
              </Component>
")
    string(APPEND component_refs "      <ComponentRef Id=\"manifest_${kind}\"/>\n")
    # The manifest is installed while one of its browsers is wanted.
    set(wanted "")
    foreach(entry IN LISTS NATIVE_HOST_WINDOWS_BROWSER_KEYS)
      string(REPLACE "|" ";" entry "${entry}")
      list(GET entry 0 property)
      list(GET entry 1 entry_kind)
      list(GET entry 2 key)
      if(NOT entry_kind STREQUAL kind)
        continue()
      endif()
      list(APPEND properties "${property}")
      list(APPEND wanted "${property} <> \"0\"")
      # The same component in every release while the key is the same.
      string(UUID guid NAMESPACE "${upgrade_code}" NAME "key:${key}\\${NATIVE_HOST_MANIFEST_NAME}" TYPE SHA1 UPPER)
      string(APPEND key_components "          <Component Id=\"key_${property}\" Guid=\"${guid}\">
            <RegistryValue Root=\"HKLM\" Key=\"${key}\\${NATIVE_HOST_MANIFEST_NAME}\" Type=\"string\" Value=\"[VERSIONDIR]${manifest}\" KeyPath=\"yes\"/>
          </Component>
")
      string(APPEND component_refs "      <ComponentRef Id=\"key_${property}\"/>\n")
      list(APPEND queries "UPDATE Component SET Condition = '${property} <> \"0\"' WHERE Component = 'key_${property}'")
    endforeach()
    list(JOIN wanted " OR " wanted)
    list(APPEND queries "UPDATE Component SET Condition = '${wanted}' WHERE Component = 'manifest_${kind}'")
  endforeach()

  set(property_lines "")
  foreach(property IN LISTS properties)
    string(APPEND property_lines "    <Property Id=\"${property}\" Value=\"1\"/>\n")
  endforeach()

  # What wixl cannot say. An older release is found up to and including this
  # version (wixl drops IncludeMaximum), so that a release that differs only
  # in a fourth number replaces the installed one instead of going beside it.
  list(APPEND queries
    "DELETE FROM Upgrade WHERE ActionProperty = 'NH_OLDER_FOUND'"
    "INSERT INTO Upgrade (UpgradeCode, VersionMin, VersionMax, Attributes, ActionProperty) VALUES ('{${upgrade_code}}', '0.0.0', '${product_version}', 768, 'NH_OLDER_FOUND')")
  # The earlier release goes after this one is in place, in the same
  # transaction (wixl knows no InstallExecute): should either fail, Windows
  # Installer rolls both back, and a host of the earlier release that a
  # browser runs is never in the way of the new files. The keys' components
  # are the same in every release, so the earlier release's removal leaves the
  # values that this one wrote.
  list(APPEND queries
    "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('InstallExecute', 5050)"
    "UPDATE InstallExecuteSequence SET Sequence = 5060 WHERE Action = 'RemoveExistingProducts'")
  # The product's and the vendor's folders go when they are left empty.
  list(GET program_ids 0 first_program)
  list(APPEND queries
    "INSERT INTO RemoveFile (FileKey, Component_, DirProperty, InstallMode) VALUES ('remove_product_folder', '${first_program}', 'PRODUCTDIR', 2)"
    "INSERT INTO RemoveFile (FileKey, Component_, DirProperty, InstallMode) VALUES ('remove_vendor_folder', '${first_program}', 'VENDORDIR', 2)")
  # The browsers' properties reach the installation's server side also when
  # a deployment tool runs it for a user without administrator rights.
  list(JOIN properties "$<SEMICOLON>" secure)
  list(APPEND queries "UPDATE Property SET Value = 'NH_OLDER_FOUND$<SEMICOLON>NH_NEWER_FOUND$<SEMICOLON>NH_NSIS_FOUND$<SEMICOLON>${secure}' WHERE Property = 'SecureCustomProperties'")
  set(query_arguments "")
  foreach(query IN LISTS queries)
    list(APPEND query_arguments -q "${query}")
  endforeach()

  _native_host_xml_escape(xml_product "${NATIVE_HOST_APP_NAME}")
  _native_host_xml_escape(xml_company "${NATIVE_HOST_COMPANY_NAME}")
  _native_host_xml_escape(xml_version "${NATIVE_HOST_VERSION}")
  # The refusal's message is formatted text, where [ and ] name properties.
  string(REGEX REPLACE "([][])" "[\\\\\\1]" formatted_version "${xml_version}")
  _native_host_xml_escape(xml_vendor_folder "${vendor_folder}")
  _native_host_xml_escape(xml_product_folder "${product_folder}")
  _native_host_xml_escape(xml_version_folder "${version_folder}")
  _native_host_xml_escape(xml_manifest_name "${NATIVE_HOST_MANIFEST_NAME}")
  set(wxs "${dir}/product.wxs")
  file(GENERATE OUTPUT "${wxs}" CONTENT "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<!-- Generated by cmake/msi.cmake. -->
<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">
  <Product Id=\"${product_code}\" UpgradeCode=\"${upgrade_code}\" Name=\"${xml_product}\"
           Version=\"${product_version}\" Manufacturer=\"${xml_company}\" Language=\"1033\" Codepage=\"1252\">
    <Package InstallerVersion=\"500\" Compressed=\"yes\" InstallScope=\"perMachine\" SummaryCodepage=\"1252\"
             Description=\"${xml_product} ${xml_version}\" Manufacturer=\"${xml_company}\"/>
    <Media Id=\"1\" Cabinet=\"payload.cab\" EmbedCab=\"yes\"/>

    <Upgrade Id=\"${upgrade_code}\">
      <UpgradeVersion Minimum=\"0.0.0\" Maximum=\"${product_version}\" Property=\"NH_OLDER_FOUND\"/>
      <UpgradeVersion Minimum=\"${product_version}\" IncludeMinimum=\"no\" OnlyDetect=\"yes\" Property=\"NH_NEWER_FOUND\"/>
    </Upgrade>
    <Condition Message=\"A newer version of [ProductName] is installed: this package (${formatted_version}) does not replace it. Uninstall that version first to go back to this one.\">NOT NH_NEWER_FOUND OR Installed</Condition>
    <!-- The NSIS installer's installation for all users (its entry in the 32-bit
         view, as that installer is a 32-bit program): two installations would
         take each other's keys, and neither removal would leave the other whole. -->
    <Property Id=\"NH_NSIS_FOUND\">
      <RegistrySearch Id=\"NhNsisEntry\" Root=\"HKLM\" Key=\"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\${xml_manifest_name}\" Name=\"InstallLocation\" Type=\"raw\"/>
    </Property>
    <Condition Message=\"[ProductName] is installed for all users by its setup program, in [NH_NSIS_FOUND]: upgrade it with a newer setup program, or uninstall it (Add/Remove Programs) before installing this package.\">NOT NH_NSIS_FOUND OR Installed</Condition>

${property_lines}    <!-- A host that a browser runs keeps running: its folder goes at the next restart. -->
    <Property Id=\"MSIRESTARTMANAGERCONTROL\" Value=\"Disable\"/>
    <Property Id=\"REBOOT\" Value=\"ReallySuppress\"/>
    <Property Id=\"ARPNOMODIFY\" Value=\"1\"/>
    <Property Id=\"ARPNOREPAIR\" Value=\"1\"/>
    <CustomAction Id=\"NhInstallLocation\" Property=\"ARPINSTALLLOCATION\" Value=\"[VERSIONDIR]\"/>
    <InstallExecuteSequence>
      <Custom Action=\"NhInstallLocation\" After=\"CostFinalize\"/>
      <!-- Moved after this release's files and keys by the queries below. -->
      <RemoveExistingProducts After=\"InstallInitialize\"/>
    </InstallExecuteSequence>

    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">
      <Directory Id=\"ProgramFilesFolder\">
        <Directory Id=\"VENDORDIR\" Name=\"${xml_vendor_folder}\">
          <Directory Id=\"PRODUCTDIR\" Name=\"${xml_product_folder}\">
            <Directory Id=\"VERSIONDIR\" Name=\"${xml_version_folder}\">
${components}            </Directory>
          </Directory>
${key_components}        </Directory>
      </Directory>
    </Directory>

    <Feature Id=\"Host\" Level=\"1\">
${component_refs}    </Feature>
  </Product>
</Wix>
")

  native_host_sign_commands(sign_package "${built}" DESCRIPTION "${NATIVE_HOST_APP_NAME}")
  add_custom_command(OUTPUT "${outfile}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${payload}" "${built}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${payload}"
    ${copy_commands}
    COMMAND ${CMAKE_COMMAND} -E copy ${manifests} "${payload}"
    COMMAND "${NATIVE_HOST_WIXL}" -a x86 -o "${built}" "${wxs}"
    COMMAND "${NATIVE_HOST_MSIBUILD}" "${built}" ${query_arguments}
    ${sign_package}
    COMMAND ${CMAKE_COMMAND} -E rename "${built}" "${outfile}"
    DEPENDS ${programs} ${copied} ${manifests} "${wxs}" "${_native_host_sign_script}"
    WORKING_DIRECTORY "${dir}"
    COMMENT "Building the package ${file_stem}-${NATIVE_HOST_VERSION}.msi"
    VERBATIM)
  add_custom_target(msi DEPENDS "${outfile}")
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _native_host_msi)
