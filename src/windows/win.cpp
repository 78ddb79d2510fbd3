// The Windows back end's platform file: binds the registry and process calls
// of win.h to the W functions, and makes the table the platform routing reaches
// the back end by. Every decision lives in win.cpp.
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "backend.h"
#include "os.h"
#include "win.h"
#include "windows/support.h"

namespace win {

namespace {

using windows::wide;

// The code arrives as an argument, so GetLastError() has been read before the text look-up can
// change it. With no system text, code 5 gives "System error (error 5)".
[[noreturn]] void fail(DWORD code) {
  std::string description = windows::system_message(code);
  if (description.empty()) description = "System error";
  throw SystemError(code, description + " (error " + std::to_string(code) + ")");
}

// The registry functions return their error instead of setting GetLastError(), so their status is
// checked here.
void check(LSTATUS status) {
  if (status != ERROR_SUCCESS) fail(static_cast<DWORD>(status));
}

// Only open_key maps a null handle to the root; the other registry calls cast the handle as it is
// and need a key that open_key returned.
HKEY key_of(KeyHandle key) { return key == nullptr ? HKEY_CLASSES_ROOT : static_cast<HKEY>(key); }

KeyHandle open_key(KeyHandle parent, const std::u16string& path) {
  HKEY key = nullptr;
  // A failure throws with nothing to close; on success the caller owns the key and must end it
  // with close_key.
  check(RegOpenKeyExW(key_of(parent), wide(path).c_str(), 0, KEY_READ, &key));
  return key;
}

void close_key(KeyHandle key) { RegCloseKey(static_cast<HKEY>(key)); }

std::uint32_t count_sub_keys(KeyHandle key) {
  DWORD count = 0;
  // The count is a snapshot: if a sub-key goes away later, sub_key_name throws for the index left
  // without a key.
  check(RegQueryInfoKeyW(static_cast<HKEY>(key), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr));
  return count;
}

std::u16string sub_key_name(KeyHandle key, std::uint32_t index) {
  wchar_t name[256];  // the longest key name the registry allows, and its NUL
  DWORD length = 256;
  // `length` goes in as the room including the NUL and comes back without it, so a name of 5
  // characters gives 5.
  check(RegEnumKeyExW(static_cast<HKEY>(key), index, name, &length, nullptr, nullptr, nullptr, nullptr));
  return std::u16string(name, name + length);
}

RegistryValue query_value(KeyHandle key, const std::u16string& name) {
  const std::wstring value_name = wide(name);
  // A null name asks for the key's default value.
  const wchar_t* value_name_ptr = name.empty() ? nullptr : value_name.c_str();
  DWORD type = 0;
  DWORD size = 0;
  // Without a buffer the call only reports the size in bytes; a missing value throws here.
  check(RegQueryValueExW(static_cast<HKEY>(key), value_name_ptr, nullptr, &type, nullptr, &size));
  std::vector<BYTE> data;
  LSTATUS status = ERROR_MORE_DATA;
  while (status == ERROR_MORE_DATA) {  // the value may grow between the two reads
    // The two spare bytes keep the buffer from being empty, so data() is not null even for a value
    // of no bytes.
    data.resize(size + 2);
    size = static_cast<DWORD>(data.size());
    status = RegQueryValueExW(static_cast<HKEY>(key), value_name_ptr, nullptr, &type, data.data(), &size);
  }
  check(status);
  // `size` now counts the bytes read: a value of 8 bytes gets a buffer of 10 and returns 8.
  return {type, std::string(data.begin(), data.begin() + size)};
}

ProcessHandle create_process(std::u16string& command_line, std::uint32_t creation_flags) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t), "the W functions take UTF-16");
  // The line as built, with its NUL: CreateProcessW reads it, and may write to it, in place.
  wchar_t* const line = reinterpret_cast<wchar_t*>(command_line.data());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // With no application name given, the system takes the program from the start of the line, so a
  // path with blanks must be quoted there.
  if (!CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, creation_flags, nullptr, nullptr, &startup, &process))
    fail(GetLastError());
  // Only the process handle goes to the caller, who must end it with close_process.
  CloseHandle(process.hThread);
  return process.hProcess;
}

std::uint32_t wait_for_exit(ProcessHandle process) {
  // The wait has no time limit and must come first: a process still running would report
  // STILL_ACTIVE as its exit code.
  if (WaitForSingleObject(static_cast<HANDLE>(process), INFINITE) == WAIT_FAILED) fail(GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(static_cast<HANDLE>(process), &code)) fail(GetLastError());
  return code;
}

void close_process(ProcessHandle process) { CloseHandle(static_cast<HANDLE>(process)); }

std::uint32_t file_attributes(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) fail(GetLastError());
  return attributes;
}

// Filled by position, so the order must match the members of SystemCalls.
const SystemCalls native_calls = {
    open_key,       close_key,     count_sub_keys, sub_key_name,    query_value,
    create_process, wait_for_exit, close_process,  file_attributes,
};

}  // namespace

}  // namespace win

const backend::Backend backend::native = {
    "Windows",
    &os::system_name,
    "win32",
    [] { return win::get_supported_schemes_from_registry(win::native_calls); },
    [](const std::string& major_version, const std::string& opener_mask) {
      return win::get_protocols_from_registry(win::native_calls, major_version, opener_mask);
    },
    [](const std::string& protocol_name, std::string&& url) {
      return win::open_protocol(win::native_calls, protocol_name, std::move(url));
    },
    &win::wait_for_launch_threads,
};
