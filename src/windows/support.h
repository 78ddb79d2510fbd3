// What every Windows file of the host and of the check needs around the W
// functions: text to UTF-16 and back through `unicode` (so that a lone
// surrogate of a name or a variable crosses unchanged both ways), the
// system's own words for an error, one table from its errors to errno
// values, and holders that close what the system hands out.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <string_view>

namespace windows {

// WTF-8 to UTF-16 for the W functions: a byte that starts no sequence
// becomes U+FFFD, a lone surrogate's three-byte form the surrogate itself.
std::wstring wide(std::string_view wtf8);
std::wstring wide(std::u16string_view utf16);
// UTF-16 from the system to WTF-8: a lone surrogate keeps its form.
std::string narrow(std::wstring_view text);

// FormatMessageW's text for a system error, without its line end; empty
// when the system has none.
std::string system_message(DWORD error);

// The errno value that stands for a system error; EIO for any other.
int errno_of(DWORD error);

// Frees what the system allocated with LocalAlloc (FormatMessageW's text,
// CommandLineToArgvW's list).
struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};
template <class T>
using LocalPointer = std::unique_ptr<T, LocalFreer>;

// Closes the handle it holds; INVALID_HANDLE_VALUE (what CreateFileW fails
// with) holds nothing.
struct Handle {
  HANDLE handle = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE held) : handle(held) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr) ::CloseHandle(handle);
  }
};

// Closes the registry key it holds, once one has been opened into `key`.
struct Key {
  HKEY key = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key != nullptr) ::RegCloseKey(key);
  }
};

}  // namespace windows
