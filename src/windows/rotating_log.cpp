// The log file on Windows: a handle opened for appending and shared for
// reading, writing and deletion, so that any host can roll the log over while
// others hold it; text with CR LF line ends; a lock around every line, since
// an append here is a seek and a write, which hosts writing at once interleave.
#include "rotating_log.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwchar>
#include <string>
#include <vector>

#include "unicode.h"
#include "windows/support.h"

namespace rotating_log {

namespace {

HANDLE handle_of(Handle file) { return reinterpret_cast<HANDLE>(file); }

std::wstring widen(const std::string& text) { return windows::wide(text); }

int last_error() { return windows::errno_of(GetLastError()); }

int open_file(const std::string& path, Handle& file) {
  SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // Appending without the right to write elsewhere, so that every write lands
  // at the end; reading, which a byte-range lock asks of its handle; the
  // attributes for the checks below. A reparse point at the path (a link) is
  // opened itself, not followed, and refused.
  const HANDLE opened =
      CreateFileW(widen(path).c_str(), FILE_READ_DATA | FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &not_inherited, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (opened == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder at the path.
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return EISDIR;
    return windows::errno_of(error);
  }
  // Only a plain disk file: no device, pipe or console, no folder, no link,
  // no second name (a hard link that someone made to a file of theirs). Who
  // owns it is not asked: the log lies in the user's TEMP, which only the
  // user (and the administrators) may write into.
  BY_HANDLE_FILE_INFORMATION info;
  int error = 0;
  if (GetFileType(opened) != FILE_TYPE_DISK) error = not_regular_file;
  else if (!GetFileInformationByHandle(opened, &info)) error = last_error();
  else if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    error = not_regular_file;
  else if (info.nNumberOfLinks > 1) error = file_with_more_names;
  if (error != 0) {
    CloseHandle(opened);
    return error;
  }
  file = reinterpret_cast<Handle>(opened);
  return 0;
}

void close_file(Handle file) { CloseHandle(handle_of(file)); }

// Exact while the lock is held, as it is around every line.
int file_size(Handle file, std::uint64_t& size) {
  LARGE_INTEGER end;
  if (!GetFileSizeEx(handle_of(file), &end)) return last_error();
  size = static_cast<std::uint64_t>(end.QuadPart);
  return 0;
}

int append(Handle file, std::span<const std::string_view> parts) {
  // The parts of one line, under the lock the writer holds for it.
  for (std::string_view part : parts) {
    while (!part.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(part.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(handle_of(file), part.data(), chunk, &written, nullptr)) return last_error();
      if (written == 0) return ENOSPC;
      part.remove_prefix(written);
    }
  }
  return 0;
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

int move(const std::string& from, const std::string& to) {
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND) return 0;
  return windows::errno_of(error);
}

int remove_file(const std::string& path) { return DeleteFileW(widen(path).c_str()) ? 0 : last_error(); }

std::vector<std::string> list(const std::string& prefix) {
  const std::string::size_type cut = prefix.find_last_of("\\/");
  const std::string folder = cut == std::string::npos ? std::string() : prefix.substr(0, cut + 1);
  const std::u16string start = unicode::to_utf16(cut == std::string::npos ? prefix : prefix.substr(cut + 1));
  std::vector<std::string> paths;
  WIN32_FIND_DATAW found;
  const HANDLE search =
      FindFirstFileExW(widen(prefix + "*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return paths;
  do {
    // The pattern also matches short 8.3 names; only the long name counts.
    const std::u16string name(found.cFileName, found.cFileName + wcslen(found.cFileName));
    if (name.compare(0, start.size(), start) == 0) paths.push_back(folder + unicode::from_utf16(name));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return paths;
}

// On one byte far beyond any data: locks on Windows are mandatory, and one
// over data would stop the other hosts' writes rather than wait them out.
OVERLAPPED lock_place() {
  OVERLAPPED place{};
  place.Offset = 0xFFFFFFFEu;
  place.OffsetHigh = 0x7FFFFFFFu;
  return place;
}

bool try_lock(Handle file) {
  OVERLAPPED place = lock_place();
  if (LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place)) return true;
  // Only another holder counts as no lock; where the lock cannot be taken at
  // all the line still goes out, and what the lock guards is up to chance.
  const DWORD error = GetLastError();
  return error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING;
}

void unlock(Handle file) {
  OVERLAPPED place = lock_place();
  UnlockFileEx(handle_of(file), 0, 1, 0, &place);
}

// The volume and the file index tell one file from another; the name a handle
// reports stays the old one after a rename, so it cannot tell.
bool names_file(const std::string& path, Handle file) {
  const HANDLE named =
      CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION at_path, held;
  const bool same = GetFileInformationByHandle(named, &at_path) && GetFileInformationByHandle(handle_of(file), &held) &&
                    at_path.dwVolumeSerialNumber == held.dwVolumeSerialNumber &&
                    at_path.nFileIndexHigh == held.nFileIndexHigh && at_path.nFileIndexLow == held.nFileIndexLow;
  CloseHandle(named);
  return same;
}

std::uint64_t process_id() { return GetCurrentProcessId(); }

}  // namespace

const Platform& native_platform() {
  static const Platform platform{
      .line_end = "\r\n",
      .shared_rollovers = true,
      .lock_each_line = true,
      .discard_before_move = true,
      .sweep_at_open = true,
      .open = open_file,
      .close = close_file,
      .size = file_size,
      .append = append,
      .exists = exists,
      .move = move,
      .remove = remove_file,
      .list = list,
      .try_lock = try_lock,
      .unlock = unlock,
      .names_file = names_file,
      .process_id = process_id,
  };
  return platform;
}

}  // namespace rotating_log
