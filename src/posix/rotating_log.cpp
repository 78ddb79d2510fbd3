// The log file on POSIX systems: descriptors opened for appending, private to
// the user, a line in one writev, rollovers shared between hosts under flock.
#include "rotating_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <vector>


namespace rotating_log {

namespace {

int fd_of(Handle file) { return static_cast<int>(file); }

// An error of an open that met something at the path other than a plain
// file or a folder (a symbolic link is refused with ELOOP, a FIFO or a socket
// without a reader with ENXIO): not_regular_file.
int open_error(const std::string& path, int error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular_file;
  return error;
}

int open_file(const std::string& path, Handle& file) {
  // The log holds whole requests: the user's alone. Nothing at the path may
  // redirect it (a link), hold the host up (a FIFO without a reader) or
  // become its terminal.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return open_error(path, errno);
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = not_regular_file;  // a device
  if (error != 0) {
    ::close(fd);
    return error;
  }
  // A log of an earlier version may be readable by others. One of another
  // user is left as it is (and cannot be changed).
  if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file = fd;
  return 0;
}

void close_file(Handle file) { ::close(fd_of(file)); }

// The end of the file, where the next append lands: other hosts' appends
// included, and cheaper to ask for than the file's status.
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

int remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

std::vector<std::string> list(const std::string& prefix) {
  const std::string::size_type cut = prefix.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : prefix.substr(0, cut + 1);
  const std::string start = cut == std::string::npos ? prefix : prefix.substr(cut + 1);
  std::vector<std::string> paths;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return paths;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, start.size(), start) == 0)
      paths.push_back(cut == std::string::npos ? name : folder + name);
  }
  ::closedir(dir);
  return paths;
}

// Advisory locks between the hosts that share the log, on the log file itself.
bool try_lock(Handle file) {
  for (;;) {
    if (::flock(fd_of(file), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // Where the file system has no such locks, the identity check alone remains.
    return errno != EWOULDBLOCK;
  }
}

void unlock(Handle file) { ::flock(fd_of(file), LOCK_UN); }

bool names_file(const std::string& path, Handle file) {
  struct stat named, held;
  if (::stat(path.c_str(), &named) != 0 || ::fstat(fd_of(file), &held) != 0) return false;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace

const Platform& native_platform() {
  // Appends to a file opened with O_APPEND are atomic between processes, and
  // rename replaces a file that others hold: only rollovers take the lock.
  static const Platform platform{
      .line_end = "\n",
      .shared_rollovers = true,
      .lock_each_line = false,
      .discard_before_move = false,
      .sweep_at_open = false,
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
