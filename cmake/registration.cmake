# How the browsers find the host: the manifest's name and the extensions allowed
# to start it. Every package, the Windows installer, install-host and the
# registration check take these from here, so that one configure step decides
# what all of them register.
#
#   native_host_manifest(<output> BROWSER chrome|firefox PATH <host path>)
#     writes a manifest for the Chrome family (allowed_origins) or for Firefox
#     (allowed_extensions) whose "path" is <host path>, JSON-escaped.

set(NATIVE_HOST_MANIFEST_NAME "com.kestrix.native_host" CACHE STRING
  "Name of the native messaging host, as the extension asks for it")
set(NATIVE_HOST_DESCRIPTION "Kestrix opener native messaging host" CACHE STRING
  "The manifest's description")
# The defaults are the test extensions of tests/browser; a release names its own.
set(NATIVE_HOST_CHROME_EXTENSION_IDS "cilmkbbfmnockkofkldgmlajbnnbnhhi" CACHE STRING
  "Chrome-family extension ids allowed to start the host (a ;-separated list)")
set(NATIVE_HOST_FIREFOX_EXTENSION_IDS "native-host-harness@tests.kestrix.invalid" CACHE STRING
  "Firefox extension ids allowed to start the host (a ;-separated list)")

# The browsers refuse other names and ids; refusing them here saves a package
# that no browser would ever start.
if(NOT NATIVE_HOST_MANIFEST_NAME MATCHES "^[a-z0-9_]+(\\.[a-z0-9_]+)*$")
  message(FATAL_ERROR "NATIVE_HOST_MANIFEST_NAME '${NATIVE_HOST_MANIFEST_NAME}': lower-case letters, digits, '_' and inner dots only")
endif()
foreach(_id IN LISTS NATIVE_HOST_CHROME_EXTENSION_IDS)
  if(NOT _id MATCHES "^[a-p]+$")
    message(FATAL_ERROR "NATIVE_HOST_CHROME_EXTENSION_IDS: '${_id}' is not an extension id (32 letters a-p)")
  endif()
  string(LENGTH "${_id}" _length)
  if(NOT _length EQUAL 32)
    message(FATAL_ERROR "NATIVE_HOST_CHROME_EXTENSION_IDS: '${_id}' is not an extension id (32 letters a-p)")
  endif()
endforeach()
foreach(_id IN LISTS NATIVE_HOST_FIREFOX_EXTENSION_IDS)
  # A gecko id is an e-mail-like id or a {GUID}.
  if(NOT _id MATCHES "^([A-Za-z0-9._+-]*@[A-Za-z0-9._-]+|\\{[0-9A-Fa-f-]+\\})$")
    message(FATAL_ERROR "NATIVE_HOST_FIREFOX_EXTENSION_IDS: '${_id}' is not a Firefox extension id")
  endif()
endforeach()
if(NOT NATIVE_HOST_CHROME_EXTENSION_IDS AND NOT NATIVE_HOST_FIREFOX_EXTENSION_IDS)
  message(FATAL_ERROR "No extension may start the host: set NATIVE_HOST_CHROME_EXTENSION_IDS or NATIVE_HOST_FIREFOX_EXTENSION_IDS")
endif()

# A JSON string literal of `value`, its quotation marks included.
function(native_host_json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# A JSON array of the list's items as strings, each with `prefix` and `suffix`.
function(native_host_json_list out prefix suffix)
  set(items "")
  foreach(item IN LISTS ARGN)
    native_host_json_string(quoted "${prefix}${item}${suffix}")
    list(APPEND items "${quoted}")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(native_host_manifest output)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BROWSER;PATH" "")
  if(NOT arg_PATH)
    message(FATAL_ERROR "native_host_manifest: PATH is required")
  endif()
  native_host_json_string(name "${NATIVE_HOST_MANIFEST_NAME}")
  native_host_json_string(description "${NATIVE_HOST_DESCRIPTION}")
  native_host_json_string(path "${arg_PATH}")
  if(arg_BROWSER STREQUAL "chrome")
    native_host_json_list(allowed "chrome-extension://" "/" ${NATIVE_HOST_CHROME_EXTENSION_IDS})
    set(allowed_key "allowed_origins")
  elseif(arg_BROWSER STREQUAL "firefox")
    native_host_json_list(allowed "" "" ${NATIVE_HOST_FIREFOX_EXTENSION_IDS})
    set(allowed_key "allowed_extensions")
  else()
    message(FATAL_ERROR "native_host_manifest: BROWSER is chrome or firefox, not '${arg_BROWSER}'")
  endif()
  file(CONFIGURE OUTPUT "${output}" NEWLINE_STYLE UNIX CONTENT "{
  \"name\": ${name},
  \"description\": ${description},
  \"path\": ${path},
  \"type\": \"stdio\",
  \"${allowed_key}\": ${allowed}
}
")
endfunction()
