// The system calls of os.h on Linux, macOS and the other POSIX systems.
#include "os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#ifdef __APPLE__
#include <sys/sysctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <system_error>

namespace os {

// One system call: the count may be short, 0 means end of input, and -1 leaves the reason in
// errno, EINTR included.
long read(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }

long write(int fd, const char* buffer, std::size_t size) { return ::write(fd, buffer, size); }

// Carries on after short writes and interruptions; any other failure drops the rest silently.
void write_error(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::tm local_time(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  return local;
}

std::string system_name() {
  // Asked on every answer; the kernel's name does not change while we run.
  static const std::string name = [] {
    struct utsname u {};
    // A throw leaves the static uninitialised, so the next call asks again.
    if (uname(&u) != 0) throw std::system_error(errno, std::generic_category(), "uname");
    return std::string(u.sysname);
  }();
  return name;
}

std::string system_description() {
  struct utsname u {};
  if (uname(&u) != 0) return system_name();
  return std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine;
}

std::string program_path() { return {}; }

std::vector<std::string> arguments(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

// `program` is fixed when compiling, `system` asked at run time: a 32-bit x86 build on a 64-bit
// kernel gives "x86" and "x86_64".
Machine machine() {
  Machine m;
#if defined(__x86_64__)
  m.program = "x86_64";
#elif defined(__i386__)
  m.program = "x86";
#elif defined(__aarch64__)
  m.program = "arm64";
#elif defined(__arm__)
  m.program = "arm";
#else
  m.program = "unknown";
#endif
  struct utsname u {};
  m.system = uname(&u) == 0 ? std::string(u.machine) : m.program;
#ifdef __APPLE__
  int translated = 0;
  std::size_t size = sizeof translated;
  // Where the kernel doesn't know this name the call fails, which counts as not emulated.
  m.emulated = sysctlbyname("sysctl.proc_translated", &translated, &size, nullptr, 0) == 0 && translated == 1;
  // Under translation uname reports x86_64, so the real machine is put in its place.
  if (m.emulated) m.system = "arm64";
#endif
  return m;
}

// A write to a closed pipe then fails with EPIPE instead of ending the process.
void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void binary_standard_streams() {}

int make_private_folder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; }

void restrict_folder_to_user(const std::string& path) {
  // Owner and mode are checked and changed through one descriptor, so a folder swapped in at the
  // path meanwhile is not touched; a link is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // The mask takes in the set-id and sticky bits, so 01700 is reset to 0700 just as 0755 is.
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) ::fchmod(fd, 0700);
  ::close(fd);
}

std::string_view path_separators() { return "/"; }

std::map<std::string, std::string> identity_strings(const std::string&) { return {}; }

}  // namespace os
