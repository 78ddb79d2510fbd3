// The log file on POSIX systems: descriptors opened for appending, private to
// the user in a folder of the user's alone, a line in one writev (or written
// into room that one writev made for it), rollovers shared between hosts
// under flock.
#include "rotating_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <iterator>
#include <string>
#include <vector>

namespace rotating_log {

namespace {

int fd_of(Handle file) { return static_cast<int>(file); }

// An error of an open that met something in the folder other than a plain
// file or a folder (a symbolic link is refused with ELOOP, a FIFO or a socket
// without a reader with ENXIO): not_regular_file.
int open_error(int folder, const std::string& name, int error) {
  struct stat st;
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return not_regular_file;
  return error;
}

// The log's folder, checked on the descriptor that the file is then opened
// in, so that nothing can be swapped in between: the folder itself no link,
// the user's, and closed to others' writes (who could plant the file, or
// rename the user's away and put theirs in its place). The folders above it
// are not checked: a home folder in a shared one is the common case.
int open_folder(const std::string& folder, int& fd) {
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    struct stat st;
    if ((error == ELOOP || error == ENOTDIR) && ::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return folder_is_a_link;
    return error;
  }
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) error = errno;
  else if (st.st_uid != ::geteuid()) error = folder_of_another_user;
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) error = folder_open_to_others;
  if (error != 0) {
    ::close(fd);
    fd = -1;
  }
  return error;
}

int open_file(const std::string& path, Handle& file) {
  const std::string::size_type cut = path.rfind('/');
  const std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  int folder_fd;
  if (const int error = open_folder(folder, folder_fd); error != 0) return error;
  // The log holds whole requests: the user's alone. Nothing at the path may
  // redirect it (a link, a second name), hold the host up (a FIFO without a
  // reader) or become its terminal.
  int fd;
  do {
    fd = ::openat(folder_fd, name.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = open_error(folder_fd, name, errno);
    ::close(folder_fd);
    return error;
  }
  ::close(folder_fd);
  struct stat st;
  int error = 0;
  if (::fstat(fd, &st) != 0) error = errno;
  else if (!S_ISREG(st.st_mode)) error = not_regular_file;  // a device
  else if (st.st_uid != ::geteuid()) error = file_of_another_user;
  else if (st.st_nlink > 1) error = file_with_more_names;
  if (error != 0) {
    ::close(fd);
    return error;
  }
  // A log of an earlier version may be readable by others.
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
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

// One writev, so that no other host's append lands inside: the room is
// spaces from one buffer that every vector of the middle points into, small
// beside the room (at most IOV_MAX vectors go in one call).
int reserve(Handle file, std::string_view head, std::uint64_t room, std::string_view tail, std::uint64_t& at) {
  constexpr std::size_t most_vectors = IOV_MAX;
  constexpr std::size_t least_spaces = 64 * 1024;
  const std::uint64_t per_vector = (room + most_vectors - 3) / (most_vectors - 2);
  const std::string spaces(static_cast<std::size_t>(std::min(room, std::max<std::uint64_t>(per_vector, least_spaces))),
                           ' ');
  std::vector<iovec> vectors;
  vectors.reserve(most_vectors);
  vectors.push_back({const_cast<char*>(head.data()), head.size()});
  for (std::uint64_t left = room; left > 0;) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, spaces.size()));
    vectors.push_back({const_cast<char*>(spaces.data()), size});
    left -= size;
  }
  vectors.push_back({const_cast<char*>(tail.data()), tail.size()});
  const std::uint64_t total = head.size() + room + tail.size();
  ssize_t n;
  do {
    n = ::writev(fd_of(file), vectors.data(), static_cast<int>(vectors.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (static_cast<std::uint64_t>(n) != total) return ENOSPC;
  // An append leaves the descriptor's offset at its own end, whatever other
  // hosts have appended since.
  const off_t end = ::lseek(fd_of(file), 0, SEEK_CUR);
  if (end < 0) return errno;
  at = static_cast<std::uint64_t>(end) - room - tail.size();
  return 0;
}

// A descriptor opened for appending appends whatever offset pwrite is given
// (on Linux): the flag is taken off for the write. The descriptor is this
// writer's alone, and its lines one at a time.
int write_at(Handle file, std::uint64_t at, std::string_view data) {
  const int fd = fd_of(file);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return errno;
  int error = 0;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  ::fcntl(fd, F_SETFL, flags);
  return error;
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
    if (name.compare(0, start.size(), start) == 0) paths.push_back(cut == std::string::npos ? name : folder + name);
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
      .reserve = reserve,
      .write_at = write_at,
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
