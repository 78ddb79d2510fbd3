/*
 * Turns text and error codes from the forms the W functions use into the host's WTF-8 and errno
 * values, and text back again, keeping no state between calls.
 */
#include "windows/support.h"

#include <cerrno>

#include "unicode.h"

namespace windows {

std::wstring wide(std::string_view wtf8) { return wide(unicode::to_utf16(wtf8)); }

// wchar_t has 16 bits on Windows, so every unit is copied as it is, surrogates included.
std::wstring wide(std::u16string_view utf16) { return std::wstring(utf16.begin(), utf16.end()); }

std::string narrow(std::wstring_view text) { return unicode::from_utf16(std::u16string(text.begin(), text.end())); }

std::string system_message(DWORD error) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in `buffer`, hence the cast; inserts such
  // as %1 stay as written, since no arguments are passed for them.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  const LocalPointer<wchar_t> owned(buffer);
  std::wstring_view text(buffer, buffer == nullptr ? 0 : length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.remove_suffix(1);
  return narrow(text);
}

// Even 0 (ERROR_SUCCESS) ends in the default as EIO, so a caller that returns this result after a
// failure never reports success.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER: return EINVAL;
    case ERROR_BUFFER_OVERFLOW:
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EIO;
  }
}

}  // namespace windows
