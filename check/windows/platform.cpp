// The check's system calls on Windows: the registry in a chosen view, files
// through the wide-character functions, the version resource of a host.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "check.h"
#include "os.h"
#include "windows/support.h"

namespace check {

namespace {

using windows::Handle;
using windows::Key;
using windows::narrow;
using windows::wide;

// When Windows has no text for a code, the number stands in: code 5 without text gives "error 5",
// so a failure never reads as a path followed by nothing.
std::string system_message(DWORD code) {
  const std::string message = windows::system_message(code);
  return message.empty() ? "error " + std::to_string(code) : message;
}

// A view that is neither bits32 nor bits64 adds no flag, so Windows picks the view by its own
// default for this process. A key that is absent and one that may not be read both give false.
bool open_key(Hive hive, View view, const std::string& path, Key& out) {
  REGSAM access = KEY_QUERY_VALUE;
  if (view == View::bits32) access |= KEY_WOW64_32KEY;
  if (view == View::bits64) access |= KEY_WOW64_64KEY;
  const HKEY root = hive == Hive::current_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  return ::RegOpenKeyExW(root, wide(path).c_str(), 0, access, &out.key) == ERROR_SUCCESS;
}

// The null value name asks for the key's default value. REG_EXPAND_SZ text comes back as stored,
// its %NAME% parts not expanded.
std::optional<std::string> registry_default(Hive hive, View view, const std::string& path) {
  Key key;
  if (!open_key(hive, view, path, key)) return std::nullopt;
  DWORD type = 0, size = 0;
  // Without a buffer this call only reports the type and the size in bytes.
  if (::RegQueryValueExW(key.key, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return std::nullopt;
  // The size counts bytes and the string wide characters: "C:\a" stored with its terminator is 10
  // bytes, so 6 characters are made, one to spare, and 12 bytes are offered. A value that has
  // outgrown this by the second call fails there and gives nothing.
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key.key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  // The size is now what was really written. The registry does not promise a terminator, so
  // however many nulls end the data, they are dropped.
  value.resize(size / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return narrow(value);
}

std::optional<std::uint32_t> registry_dword(Hive hive, View view, const std::string& path, const std::string& name) {
  Key key;
  if (!open_key(hive, view, path, key)) return std::nullopt;
  // The size offers four bytes: longer data makes the call fail, and shorter data of another kind
  // is caught by the type test.
  DWORD type = 0, value = 0, size = sizeof value;
  if (::RegQueryValueExW(key.key, wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return value;
}

FileInfo stat_file(const std::string& root, const std::string& path) {
  (void)root;  // the portable half allows no root on Windows
  FileInfo info;
  const DWORD attributes = ::GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return info;
  info.exists = true;
  info.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.regular = !info.directory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  // Windows has no execute bit: whether it runs is the file name's business.
  info.executable = info.regular;
  // On a folder the read-only attribute does not stop files being created in it, so it is not
  // consulted there.
  info.writable = info.directory || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  return info;
}

ReadResult read_file(const std::string& root, const std::string& path, std::uint64_t limit, const Take& take) {
  (void)root;
  ReadResult result;
  // Only the two "not found" errors count as missing; any other, such as access denied, is failed.
  const auto failed = [&](DWORD error) {
    result.state = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ReadResult::State::missing
                                                                                  : ReadResult::State::failed;
    result.what = path + ": " + system_message(error);
    return result;
  };
  const std::wstring name = wide(path);
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed(::GetLastError());
  // Tested before opening, because CreateFileW without backup semantics refuses a folder with an
  // error that would hide the real cause.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    result.state = ReadResult::State::not_regular;
    result.what = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a folder" : "a device";
    return result;
  }
  // Sharing all three ways lets the open succeed while another program holds the file for writing.
  // The file can thus change during the read.
  const Handle file{::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) return failed(::GetLastError());
  // A pipe or a console would block the read.
  if (::GetFileType(file.handle) != FILE_TYPE_DISK) {
    result.state = ReadResult::State::not_regular;
    result.what = "not a disk file (a pipe or a device)";
    return result;
  }
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file.handle, &size)) return failed(::GetLastError());
  result.size = static_cast<std::uint64_t>(size.QuadPart);
  if (result.size > limit) {
    result.state = ReadResult::State::too_large;
    return result;
  }
  std::uint64_t total = 0;
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.handle, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      return failed(::GetLastError());
    if (got == 0) break;
    total += got;
    // Counted again because the file may have grown since its size was taken. With a limit of
    // 100000, a first piece of 65536 bytes goes to take; a second brings the total to 131072 and
    // ends the read before take sees it.
    if (total > limit) {
      result.state = ReadResult::State::too_large;
      result.size = total;
      return result;
    }
    // A false from take ends the read early, and the state is still read.
    if (!take(std::string_view(buffer.data(), got))) break;
  }
  result.state = ReadResult::State::read;
  return result;
}

std::vector<std::string> list_folder(const std::string&, const std::string&) { return {}; }

std::optional<std::string> get_env(const std::string& name) { return os::environment(name.c_str()); }

}  // namespace

// The POSIX half defines this same function, so a program can link only one of the two.
Platform native_platform() {
  Platform platform;
  platform.system = System::Windows;
  platform.read_file = read_file;
  platform.stat = stat_file;
  platform.list_folder = list_folder;
  platform.registry_default = registry_default;
  platform.registry_dword = registry_dword;
  platform.get_env = get_env;
  platform.version_strings = os::identity_strings;
  return platform;
}

}  // namespace check
