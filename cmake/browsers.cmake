# The browsers and where each looks for host manifests: packaging/browsers.json,
# read here at configure time, is the one statement of these facts. Everything
# that names a browser's place is made from it:
#
#   browsers/check_browser_table.inc   the registration check's table (check/check.cpp includes it)
#   browsers/installer.nsh             the NSIS installer's keys: NH_<P>_KEY, NH_REGISTER_BROWSERS,
#                                      NH_UNREGISTER_BROWSERS, NH_FOR_EACH_BROWSER_PARENT
#   NATIVE_HOST_LINUX_SYSTEM_FOLDERS   <component>|<manifest kind>|<folder>: the packages' links
#   NATIVE_HOST_MACOS_SYSTEM_FOLDERS   <manifest kind>|<folder>: the macOS payload's manifests
#   NATIVE_HOST_WINDOWS_BROWSER_KEYS   <property>|<manifest kind>|<key>: the MSI's keys (and the NSIS ones)
#   NATIVE_HOST_BROWSER_TABLE_TEXT     the file itself, which install-host's build copy holds
#
# (folders without their leading '/'; a manifest kind is chrome or firefox).
# What the packages and installers register follows each browser's `registers`:
# a registered browser's system folders (Linux, macOS) and its own key
# (Windows), each written once however many browsers share it.

include_guard(GLOBAL)

set(NATIVE_HOST_BROWSER_TABLE "${PROJECT_SOURCE_DIR}/packaging/browsers.json")
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${NATIVE_HOST_BROWSER_TABLE}")
file(READ "${NATIVE_HOST_BROWSER_TABLE}" NATIVE_HOST_BROWSER_TABLE_TEXT)
set(_nh_browsers_dir "${PROJECT_BINARY_DIR}/browsers")

# One value of the table; a missing one ends the configure step, unless
# OPTIONAL (then it is empty) or a DEFAULT is given.
function(_nh_table out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OPTIONAL" "DEFAULT" "")
  string(JSON value ERROR_VARIABLE error GET "${NATIVE_HOST_BROWSER_TABLE_TEXT}" ${arg_UNPARSED_ARGUMENTS})
  if(error)
    if(DEFINED arg_DEFAULT OR arg_OPTIONAL)
      set(value "${arg_DEFAULT}")
    else()
      list(JOIN arg_UNPARSED_ARGUMENTS "." where)
      message(FATAL_ERROR "${NATIVE_HOST_BROWSER_TABLE}: ${where}: ${error}")
    endif()
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The number of items of an array of the table (0 when it is missing).
function(_nh_table_length out)
  string(JSON value ERROR_VARIABLE error LENGTH "${NATIVE_HOST_BROWSER_TABLE_TEXT}" ${ARGN})
  if(error)
    set(value 0)
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# The items of an array of strings, as a CMake list (no item holds a ';').
function(_nh_table_strings out)
  _nh_table_length(count ${ARGN})
  set(items "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      _nh_table(item ${ARGN} ${i})
      if(item MATCHES ";")
        message(FATAL_ERROR "${NATIVE_HOST_BROWSER_TABLE}: '${item}' holds a ';'")
      endif()
      list(APPEND items "${item}")
    endforeach()
  endif()
  set(${out} "${items}" PARENT_SCOPE)
endfunction()

# true or false, as CMake's if() and C++ both read them.
function(_nh_bool out)
  _nh_table(value ${ARGN} DEFAULT OFF)
  if(value)
    set(${out} true PARENT_SCOPE)
  else()
    set(${out} false PARENT_SCOPE)
  endif()
endfunction()

# A C++ string literal of `value`.
function(_nh_cxx_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# A path of the table as the check's Where: {Base::<base>, "<path below it>"}.
function(_nh_cxx_where out text)
  set(bases HOME home CONFIG config CHROME_CONFIG chrome_config PATH on_path LOCALAPPDATA local_app_data
    APPDATA app_data PROGRAMFILES program_files)
  if(text MATCHES "^/")
    set(base absolute)
    set(path "${text}")
  elseif(text MATCHES "^\\$([A-Z_]+)[/\\\\](.+)$")
    set(path "${CMAKE_MATCH_2}")
    # The names are upper case, the bases lower case: a name is found at an even index.
    list(FIND bases "${CMAKE_MATCH_1}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${NATIVE_HOST_BROWSER_TABLE}: '${text}': no such start of a path ($HOME, $CONFIG, ...)")
    endif()
    math(EXPR at "${at} + 1")
    list(GET bases ${at} base)
  else()
    message(FATAL_ERROR "${NATIVE_HOST_BROWSER_TABLE}: '${text}' starts neither with '/' nor with $HOME, $CONFIG, ...")
  endif()
  _nh_cxx_string(path "${path}")
  set(${out} "{Base::${base}, ${path}}" PARENT_SCOPE)
endfunction()

# `{a, b, ...}` of the Wheres of a list of paths.
function(_nh_cxx_wheres out)
  _nh_table_strings(paths ${ARGN})
  set(items "")
  foreach(path IN LISTS paths)
    _nh_cxx_where(item "${path}")
    list(APPEND items "${item}")
  endforeach()
  list(JOIN items ", " items)
  set(${out} "{${items}}" PARENT_SCOPE)
endfunction()

# A system folder of the table: a string, or {"folder", "packages"}. Sets
# <prefix>_folder and <prefix>_packages (empty: every package format).
function(_nh_system_folder prefix)
  string(JSON type TYPE "${NATIVE_HOST_BROWSER_TABLE_TEXT}" ${ARGN})
  if(type STREQUAL "STRING")
    _nh_table(folder ${ARGN})
    set(packages "")
  else()
    _nh_table(folder ${ARGN} folder)
    _nh_table_strings(packages ${ARGN} packages)
    foreach(format IN LISTS packages)
      if(NOT format MATCHES "^(deb|rpm)$")
        message(FATAL_ERROR "${NATIVE_HOST_BROWSER_TABLE}: ${folder}: packages are deb or rpm, not '${format}'")
      endif()
    endforeach()
  endif()
  if(NOT folder MATCHES "^/.*[^/]$")
    message(FATAL_ERROR "${NATIVE_HOST_BROWSER_TABLE}: system folder '${folder}': an absolute path without a trailing '/'")
  endif()
  set(${prefix}_folder "${folder}" PARENT_SCOPE)
  set(${prefix}_packages "${packages}" PARENT_SCOPE)
endfunction()

# The hives and views of a family, as {{Hive::h, View::v}, ...}.
function(_nh_cxx_registry out family member)
  _nh_table_length(count families ${family} ${member})
  set(items "")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      _nh_table(hive families ${family} ${member} ${i} 0)
      _nh_table(view families ${family} ${member} ${i} 1)
      if(NOT hive MATCHES "^(current_user|local_machine)$" OR NOT view MATCHES "^(shared|bits32|bits64)$")
        message(FATAL_ERROR "${NATIVE_HOST_BROWSER_TABLE}: families.${family}.${member}: [hive, view] is one of current_user, local_machine and one of shared, bits32, bits64")
      endif()
      list(APPEND items "{Hive::${hive}, View::${view}}")
    endforeach()
  endif()
  list(JOIN items ", " items)
  set(${out} "{${items}}" PARENT_SCOPE)
endfunction()

function(_nh_write_if_changed file content)
  file(WRITE "${file}.new" "${content}")
  file(COPY_FILE "${file}.new" "${file}" ONLY_IF_DIFFERENT)
  file(REMOVE "${file}.new")
endfunction()

function(_nh_browsers)
  set(table "${NATIVE_HOST_BROWSER_TABLE}")
  _nh_table(format format)
  if(NOT format EQUAL 1)
    message(FATAL_ERROR "${table}: format ${format}; this build reads format 1")
  endif()

  # ---- The families ----
  # The check knows these two ways of reading manifests, and no other.
  string(JSON family_count LENGTH "${NATIVE_HOST_BROWSER_TABLE_TEXT}" families)
  string(JSON first_family ERROR_VARIABLE error MEMBER "${NATIVE_HOST_BROWSER_TABLE_TEXT}" families 0)
  string(JSON second_family ERROR_VARIABLE error MEMBER "${NATIVE_HOST_BROWSER_TABLE_TEXT}" families 1)
  if(NOT family_count EQUAL 2 OR NOT first_family STREQUAL "chromium" OR NOT second_family STREQUAL "mozilla")
    message(FATAL_ERROR "${table}: families are chromium and mozilla, in that order")
  endif()
  set(cxx_families "")
  foreach(family chromium mozilla)
    _nh_table(kind families ${family} manifest)
    if(NOT kind MATCHES "^(chrome|firefox)$")
      message(FATAL_ERROR "${table}: families.${family}.manifest is chrome or firefox, not '${kind}'")
    endif()
    set(kind_of_${family} "${kind}")
    _nh_cxx_registry(registry ${family} registry)
    _nh_cxx_registry(policy ${family} policy_registry)
    string(APPEND cxx_families "    {Family::${family}, ${registry},\n     ${policy}},\n")
  endforeach()

  # ---- The browsers ----
  set(cxx_browsers "")
  set(ids "")
  set(linux_folders "")    # the folders linked, in order
  set(macos_folders "")
  set(windows_keys "")     # the keys written, in order
  _nh_table_length(count browsers)
  math(EXPR last "${count} - 1")
  foreach(b RANGE ${last})
    _nh_table(id browsers ${b} id)
    _nh_table(title browsers ${b} title)
    _nh_table(family browsers ${b} family)
    if(NOT id MATCHES "^[a-z][a-z0-9-]*$")
      message(FATAL_ERROR "${table}: browser id '${id}': lower-case letters, digits and '-'")
    endif()
    if(id IN_LIST ids)
      message(FATAL_ERROR "${table}: browser '${id}' is listed twice")
    endif()
    list(APPEND ids "${id}")
    if(NOT family MATCHES "^(chromium|mozilla)$")
      message(FATAL_ERROR "${table}: ${id}: family is chromium or mozilla, not '${family}'")
    endif()
    set(kind "${kind_of_${family}}")
    _nh_cxx_string(cxx_id "${id}")
    _nh_cxx_string(cxx_title "${title}")
    set(cxx "      {.id = ${cxx_id}, .title = ${cxx_title}, .family = Family::${family}")

    foreach(system linux macos windows)
      string(JSON type ERROR_VARIABLE missing TYPE "${NATIVE_HOST_BROWSER_TABLE_TEXT}" browsers ${b} ${system})
      if(missing)
        continue()
      endif()
      set(at browsers ${b} ${system})
      _nh_cxx_wheres(user ${at} user)
      # System folders (Linux, macOS).
      set(system_items "")
      _nh_table_length(folders ${at} system)
      if(folders GREATER 0)
        math(EXPR last_folder "${folders} - 1")
        foreach(f RANGE ${last_folder})
          _nh_system_folder(place ${at} system ${f})
          _nh_cxx_string(item "${place_folder}")
          list(APPEND system_items "${item}")
          set(place_packages_of_${system}_${f} "${place_packages}")
          set(place_folder_of_${system}_${f} "${place_folder}")
        endforeach()
      endif()
      list(JOIN system_items ", " system_items)
      _nh_table_strings(keys ${at} keys)
      set(key_items "")
      foreach(key IN LISTS keys)
        if(NOT key MATCHES "^Software\\\\[^\\\\]")
          message(FATAL_ERROR "${table}: ${id}: key '${key}' is not below Software\\")
        endif()
        _nh_cxx_string(item "${key}")
        list(APPEND key_items "${item}")
      endforeach()
      list(JOIN key_items ", " key_items)
      _nh_table(policy ${at} policy OPTIONAL)
      if(policy STREQUAL "")
        set(cxx_policy "nullptr")
      else()
        _nh_cxx_string(cxx_policy "${policy}")
      endif()
      _nh_bool(registers ${at} registers)
      _nh_cxx_wheres(programs ${at} programs)
      _nh_cxx_wheres(profiles ${at} profiles)
      if(system STREQUAL "windows" AND (NOT user STREQUAL "{}" OR NOT system_items STREQUAL ""))
        message(FATAL_ERROR "${table}: ${id}: on Windows a browser has keys, not folders")
      endif()
      if(NOT system STREQUAL "windows" AND NOT key_items STREQUAL "")
        message(FATAL_ERROR "${table}: ${id}: keys are for Windows")
      endif()
      string(APPEND cxx ",\n       .on_${system} = {.user = ${user},\n                    .system = {${system_items}}, .keys = {${key_items}},\n                    .policy = ${cxx_policy}, .registers = ${registers},\n                    .programs = ${programs},\n                    .profiles = ${profiles}}")

      # What the packages and the installers register.
      if(NOT registers)
        continue()
      endif()
      if(system STREQUAL "windows")
        if(keys STREQUAL "")
          message(FATAL_ERROR "${table}: ${id} registers on Windows, and has no key")
        endif()
        list(GET keys 0 key)
        if(DEFINED key_kind_${key})
          if(NOT key_kind_${key} STREQUAL kind)
            message(FATAL_ERROR "${table}: ${id}: key ${key} would get a ${kind} manifest and a ${key_kind_${key}} one")
          endif()
          continue()
        endif()
        string(TOUPPER "${id}" property)
        string(REPLACE "-" "_" property "${property}")
        set(key_kind_${key} "${kind}")
        list(APPEND windows_keys "${property}|${kind}|${key}")
      else()
        if(folders EQUAL 0)
          message(FATAL_ERROR "${table}: ${id} registers on ${system}, and has no system folder")
        endif()
        foreach(f RANGE ${last_folder})
          set(folder "${place_folder_of_${system}_${f}}")
          set(packages "${place_packages_of_${system}_${f}}")
          if(DEFINED folder_kind_${folder})
            if(NOT folder_kind_${folder} STREQUAL kind OR NOT folder_packages_${folder} STREQUAL packages)
              message(FATAL_ERROR "${table}: ${id}: ${folder} is registered as ${kind} (${packages}) and as ${folder_kind_${folder}} (${folder_packages_${folder}})")
            endif()
            continue()
          endif()
          set(folder_kind_${folder} "${kind}")
          set(folder_packages_${folder} "${packages}")
          string(SUBSTRING "${folder}" 1 -1 relative)
          if(system STREQUAL "macos")
            if(NOT packages STREQUAL "")
              message(FATAL_ERROR "${table}: ${id}: packages are Linux package formats")
            endif()
            list(APPEND macos_folders "${kind}|${relative}")
          else()
            if(packages STREQUAL "deb")
              set(component linux_deb)
            elseif(packages STREQUAL "rpm")
              set(component linux_rpm)
            else()
              set(component linux)
            endif()
            list(APPEND linux_folders "${component}|${kind}|${relative}")
          endif()
        endforeach()
      endif()
    endforeach()

    # Sandboxes (Linux).
    set(sandboxes "")
    _nh_table_length(sandbox_count browsers ${b} sandboxes)
    if(sandbox_count GREATER 0)
      math(EXPR last_sandbox "${sandbox_count} - 1")
      foreach(s RANGE ${last_sandbox})
        set(at browsers ${b} sandboxes ${s})
        _nh_table(sandbox_kind ${at} kind)
        if(NOT sandbox_kind MATCHES "^(Flatpak|Snap)$")
          message(FATAL_ERROR "${table}: ${id}: a sandbox is Flatpak or Snap, not '${sandbox_kind}'")
        endif()
        _nh_table(sandbox_id ${at} id)
        _nh_bool(reaches ${at} reaches_hosts)
        _nh_table(helper ${at} helper OPTIONAL)
        _nh_table(needs ${at} needs)
        if(reaches AND helper STREQUAL "")
          message(FATAL_ERROR "${table}: ${id}: a sandbox that reaches hosts names its helper")
        endif()
        _nh_cxx_string(sandbox_kind "${sandbox_kind}")
        _nh_cxx_string(sandbox_id "${sandbox_id}")
        if(helper STREQUAL "")
          set(helper nullptr)
        else()
          _nh_cxx_string(helper "${helper}")
        endif()
        _nh_cxx_string(needs "${needs}")
        _nh_cxx_wheres(places ${at} places)
        list(APPEND sandboxes "{${sandbox_kind}, ${sandbox_id}, ${reaches}, ${helper},\n                     ${needs},\n                     ${places}}")
      endforeach()
    endif()
    list(JOIN sandboxes ",\n                    " sandboxes)
    string(APPEND cxx ",\n       .sandboxes = {${sandboxes}}},\n")
    string(APPEND cxx_browsers "${cxx}")
  endforeach()

  file(MAKE_DIRECTORY "${_nh_browsers_dir}")
  _nh_write_if_changed("${_nh_browsers_dir}/check_browser_table.inc" "// Generated by cmake/browsers.cmake from packaging/browsers.json: edit that file.
// Included by check/check.cpp, where the structures are declared.

const FamilyFacts& family_facts(Family family) {
  static const std::vector<FamilyFacts> families = {
${cxx_families}  };
  for (const FamilyFacts& entry : families)
    if (entry.family == family) return entry;
  return families.front();
}

const std::vector<BrowserFacts>& facts() {
  static const std::vector<BrowserFacts> table = {
${cxx_browsers}  };
  return table;
}
")

  # ---- The NSIS installer's keys ----
  # Each key written, and the keys above it that an installation may have to
  # make (deepest first; not Software or Software\Microsoft, which Windows has),
  # each with its bit in the entry's CreatedParents. The installer's own bits
  # start at 0x200 (packaging/windows/installer.nsi).
  set(defines "")
  set(register "")
  set(unregister "")
  set(parents "")
  set(noted "")
  set(bit 1)
  set(open_kind "")
  foreach(entry IN LISTS windows_keys)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 property)
    list(GET entry 1 kind)
    list(GET entry 2 key)
    string(TOUPPER "${kind}" KIND)
    string(APPEND defines "!define NH_${property}_KEY \"${key}\"\n")
    # One !ifdef for each run of keys of the same kind.
    if(NOT kind STREQUAL open_kind)
      foreach(text register unregister parents)
        if(NOT open_kind STREQUAL "")
          string(APPEND ${text} "  !endif\n")
        endif()
        string(APPEND ${text} "  !ifdef NH_${KIND}_MANIFEST\n")
      endforeach()
      set(open_kind "${kind}")
    endif()
    string(APPEND register "    !insertmacro NH_REGISTER \"\${NH_${property}_KEY}\" \"\${NH_${KIND}_MANIFEST}\"\n")
    string(APPEND unregister "    !insertmacro NH_UNREGISTER \"\${NH_${property}_KEY}\" \"\${NH_${KIND}_MANIFEST}\"\n")
    set(parent "${key}")
    while(NOT parent STREQUAL "Software" AND NOT parent STREQUAL "Software\\Microsoft")
      if(NOT parent IN_LIST noted)
        list(APPEND noted "${parent}")
        if(bit GREATER_EQUAL 512)
          message(FATAL_ERROR "${table}: more than nine keys above the installer's: its CreatedParents bits from 0x200 on are taken (packaging/windows/installer.nsi)")
        endif()
        math(EXPR hex "${bit}" OUTPUT_FORMAT HEXADECIMAL)
        string(REGEX REPLACE "^0x" "" hex "${hex}")
        string(LENGTH "${hex}" length)
        while(length LESS 3)
          string(PREPEND hex "0")
          math(EXPR length "${length} + 1")
        endwhile()
        if(parent STREQUAL key)
          set(named "\${NH_${property}_KEY}")
        else()
          set(named "${parent}")
        endif()
        string(APPEND parents "    !insertmacro \${operation}Key 0x${hex} \"${named}\"\n")
        math(EXPR bit "${bit} * 2")
      endif()
      string(REGEX REPLACE "\\\\[^\\\\]*$" "" parent "${parent}")
    endwhile()
  endforeach()
  if(NOT open_kind STREQUAL "")
    foreach(text register unregister parents)
      string(APPEND ${text} "  !endif\n")
    endforeach()
  endif()
  _nh_write_if_changed("${_nh_browsers_dir}/installer.nsh" "; Generated by cmake/browsers.cmake from packaging/browsers.json: edit that file.
; Where the registered browsers look for the host under HKCU or HKLM (each key
; once, however many browsers read it), written while a manifest of its kind
; is shipped (NH_CHROME_MANIFEST, NH_FIREFOX_MANIFEST).
${defines}
!macro NH_REGISTER_BROWSERS
${register}!macroend

!macro NH_UNREGISTER_BROWSERS
${unregister}!macroend

; The keys above ours that an installation may make, deepest first, each with
; its bit in the entry's CreatedParents (NH_FOR_EACH_PARENT).
!macro NH_FOR_EACH_BROWSER_PARENT operation
${parents}!macroend
")

  set(NATIVE_HOST_LINUX_SYSTEM_FOLDERS "${linux_folders}" PARENT_SCOPE)
  set(NATIVE_HOST_MACOS_SYSTEM_FOLDERS "${macos_folders}" PARENT_SCOPE)
  set(NATIVE_HOST_WINDOWS_BROWSER_KEYS "${windows_keys}" PARENT_SCOPE)
endfunction()

_nh_browsers()
set(NATIVE_HOST_BROWSER_CHECK_TABLE_DIR "${_nh_browsers_dir}")
set(NATIVE_HOST_BROWSER_INSTALLER_NSH "${_nh_browsers_dir}/installer.nsh")

# install-host's build copy holds the table in a Python raw string.
if(NATIVE_HOST_BROWSER_TABLE_TEXT MATCHES "\"\"\"|\\\\$")
  message(FATAL_ERROR "${NATIVE_HOST_BROWSER_TABLE}: holds \"\"\" or ends in a backslash, which install-host cannot hold")
endif()
