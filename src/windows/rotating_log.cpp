// The log file on Windows: C runtime descriptors opened for appending, text
// with CR LF line ends, renames only of closed files.
#include "rotating_log.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "os.h"
#include "unicode.h"

namespace rotating_log {

namespace {

int fd_of(Handle file) { return static_cast<int>(file); }

std::wstring widen(const std::string& text) {
  const std::u16string wide = unicode::to_utf16(text);
  return std::wstring(wide.begin(), wide.end());
}

int open_file(const std::string& path, Handle& file) {
  int fd = -1;
  // Binary: the writer puts "\r\n" itself. Not inherited by launched programs.
  const errno_t error = _wsopen_s(&fd, widen(path).c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (error != 0) return error;
  file = fd;
  return 0;
}

void close_file(Handle file) { _close(fd_of(file)); }

int file_size(Handle file, std::uint64_t& size) {
  struct _stati64 st;
  if (_fstati64(fd_of(file), &st) != 0) return errno;
  size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return 0;
}

int append(Handle file, std::span<const std::string_view> parts) {
  // The writer hands over one part: the line with its line ends in place.
  for (std::string_view part : parts) {
    if (part.size() > 0x7FFFFFFFu) return EFBIG;
    const int n = _write(fd_of(file), part.data(), static_cast<unsigned>(part.size()));
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) != part.size()) return ENOSPC;
  }
  return 0;
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

int move(const std::string& from, const std::string& to) {
  const std::wstring wide_from = widen(from);
  const std::wstring wide_to = widen(to);
  if (GetFileAttributesW(wide_from.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  // _wrename does not replace an existing target.
  _wremove(wide_to.c_str());
  if (_wrename(wide_from.c_str(), wide_to.c_str()) != 0) return errno;
  return 0;
}

// Rollovers are not shared here: these are never called.
void lock(Handle) {}
void unlock(Handle) {}
bool names_file(const std::string&, Handle) { return true; }

std::string error_text(int error) { return std::generic_category().message(error); }

void report(std::string_view text) { os::write_error(text); }

}  // namespace

const Platform& native_platform() {
  static const Platform platform{
      "\r\n", false, true, open_file, close_file, file_size, append, exists, move, lock, unlock, names_file,
      error_text, report,
  };
  return platform;
}

}  // namespace rotating_log
