// The check's system calls on Linux and macOS: files read as the user running
// the check, inside an optional root that stands for "/".
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "check.h"
#include "os.h"

namespace check {

namespace {

struct Resolved {
  std::string real;       // the path to hand the system
  std::string inside;     // the same file as the checked system names it
  bool complete = false;  // every part exists
  bool through_link = false;
  bool loop = false;  // more links than the kernel would follow
};

std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const std::size_t slash = path.find('/', at);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > at) parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

// Follows the path one part at a time as the kernel would with `root` as its
// "/": an absolute link starts again at the root and ".." stops there, so an
// unpacked package's links to /opt/... stay inside it.
Resolved resolve(std::string root, const std::string& path) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::vector<std::string> pending = parts_of(path);
  std::reverse(pending.begin(), pending.end());
  std::vector<std::string> done;
  Resolved result;
  int links = 0;
  while (!pending.empty()) {
    const std::string part = pending.back();
    pending.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    const std::string real = root + joined(done);
    struct stat info;
    if (::lstat(real.c_str(), &info) != 0) {
      for (auto it = pending.rbegin(); it != pending.rend(); ++it) done.push_back(*it);
      result.inside = joined(done);
      result.real = root + result.inside;
      return result;
    }
    if (!S_ISLNK(info.st_mode)) continue;
    std::string target(static_cast<std::size_t>(info.st_size) + 256, '\0');
    const ssize_t length = ::readlink(real.c_str(), target.data(), target.size());
    if (length < 0 || ++links > 40) {
      result.inside = joined(done);
      result.real = real;
      result.loop = length >= 0;
      return result;
    }
    target.resize(static_cast<std::size_t>(length));
    result.through_link = true;
    done.pop_back();
    if (!target.empty() && target[0] == '/') done.clear();
    std::vector<std::string> more = parts_of(target);
    for (auto it = more.rbegin(); it != more.rend(); ++it) pending.push_back(*it);
  }
  result.inside = joined(done);
  result.real = root + result.inside;
  result.complete = true;
  return result;
}

// What a file that is not a regular one is, for the report.
std::string kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

FileInfo stat_file(const std::string& root, const std::string& path) {
  const Resolved where = resolve(root, path);
  FileInfo info;
  if (where.through_link) info.target = where.inside;
  info.link_loop = where.loop;
  struct stat status;
  if (!where.complete || ::stat(where.real.c_str(), &status) != 0) return info;
  info.exists = true;
  info.regular = S_ISREG(status.st_mode);
  info.directory = S_ISDIR(status.st_mode);
  info.executable = info.regular && ::access(where.real.c_str(), X_OK) == 0;
  info.writable = ::access(where.real.c_str(), W_OK) == 0;
  return info;
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

ReadResult read_file(const std::string& root, const std::string& path, std::uint64_t limit, const Take& take) {
  const Resolved where = resolve(root, path);
  ReadResult result;
  const auto failed = [&](int error) {
    result.state = error == ENOENT || error == ENOTDIR ? ReadResult::State::missing : ReadResult::State::failed;
    result.what = where.inside + ": " + std::strerror(error);
    return result;
  };
  if (!where.complete) return result;
  struct stat status;
  // Only a regular file is opened: opening a FIFO waits for a writer, and a
  // device may never end.
  if (::stat(where.real.c_str(), &status) != 0) return failed(errno);
  if (!S_ISREG(status.st_mode)) {
    result.state = ReadResult::State::not_regular;
    result.what = kind_of(status.st_mode);
    return result;
  }
  // Without blocking, should a FIFO take the file's place meanwhile; what
  // was opened is looked at again.
  const Descriptor file{::open(where.real.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return failed(errno);
  if (::fstat(file.fd, &status) != 0) return failed(errno);
  if (!S_ISREG(status.st_mode)) {
    result.state = ReadResult::State::not_regular;
    result.what = kind_of(status.st_mode);
    return result;
  }
  result.size = static_cast<std::uint64_t>(status.st_size);
  if (result.size > limit) {
    result.state = ReadResult::State::too_large;
    return result;
  }
  std::uint64_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > limit) {
      // It grew while it was read.
      result.state = ReadResult::State::too_large;
      result.size = total;
      return result;
    }
    if (!take(std::string_view(buffer, static_cast<std::size_t>(got)))) break;
  }
  result.state = ReadResult::State::read;
  return result;
}

std::vector<std::string> list_folder(const std::string& root, const std::string& folder) {
  const Resolved where = resolve(root, folder);
  std::vector<std::string> names;
  if (!where.complete) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(where.real.c_str()), ::closedir);
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace

Platform native_platform() {
  Platform platform;
#ifdef __APPLE__
  platform.system = System::MacOS;
#else
  platform.system = System::Linux;
#endif
  platform.read_file = read_file;
  platform.stat = stat_file;
  platform.list_folder = list_folder;
  platform.registry_default = [](Hive, View, const std::string&) { return std::optional<std::string>(); };
  platform.registry_dword = [](Hive, View, const std::string&, const std::string&) {
    return std::optional<std::uint32_t>();
  };
  platform.get_env = [](const std::string& name) { return os::environment(name.c_str()); };
  platform.version_strings = [](const std::string&) { return std::map<std::string, std::string>(); };
  return platform;
}

}  // namespace check
