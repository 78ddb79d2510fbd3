// The log file on POSIX systems: descriptors opened for appending, a line in
// one writev, rollovers shared between hosts under flock.
#include "rotating_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>
#include <vector>

#include "os.h"

namespace rotating_log {

namespace {

int fd_of(Handle file) { return static_cast<int>(file); }

int open_file(const std::string& path, Handle& file) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  file = fd;
  return 0;
}

void close_file(Handle file) { ::close(fd_of(file)); }

// The end of the file is its size, other hosts' appends included: lseek
// tells it at a fraction of what fstat costs, and appends ignore the offset.
int file_size(Handle file, std::uint64_t& size) {
  const off_t end = ::lseek(fd_of(file), 0, SEEK_END);
  if (end < 0) return errno;
  size = static_cast<std::uint64_t>(end);
  return 0;
}

int append(Handle file, std::span<const std::string_view> parts) {
  iovec few[8];
  std::vector<iovec> many;
  iovec* vectors = few;
  if (parts.size() > std::size(few)) {
    many.resize(parts.size());
    vectors = many.data();
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    vectors[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    total += parts[i].size();
  }
  ssize_t n;
  do {
    n = ::writev(fd_of(file), vectors, static_cast<int>(parts.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // A short write to a regular file means the disk filled up under it.
  if (static_cast<std::size_t>(n) != total) return ENOSPC;
  return 0;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

int move(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Advisory locks between the hosts that share the log, on the log file itself.
void lock(Handle file) {
  // Where the file system has no such locks, the identity check alone remains.
  while (::flock(fd_of(file), LOCK_EX) != 0 && errno == EINTR) {
  }
}

void unlock(Handle file) { ::flock(fd_of(file), LOCK_UN); }

bool names_file(const std::string& path, Handle file) {
  struct stat named, held;
  if (::stat(path.c_str(), &named) != 0 || ::fstat(fd_of(file), &held) != 0) return false;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

std::string error_text(int error) { return std::generic_category().message(error); }

void report(std::string_view text) { os::write_error(text); }

}  // namespace

const Platform& native_platform() {
  static const Platform platform{
      "\n", true, false, open_file, close_file, file_size, append, exists, move, lock, unlock, names_file,
      error_text, report,
  };
  return platform;
}

}  // namespace rotating_log
