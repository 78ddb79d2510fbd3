#include "rotating_log.h"

#include "unicode.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace rotating_log {

namespace {

std::string error_text(int error) { return std::generic_category().message(error); }

// ---- Platform layer: open, size, append, move, report ----------------------

#ifdef _WIN32

std::wstring widen(const std::string& text) {
  const std::u16string wide = unicode::to_utf16(text);
  return std::wstring(wide.begin(), wide.end());
}

void report(std::string_view text) noexcept {
  while (!text.empty()) {
    const int n = _write(2, text.data(), static_cast<unsigned>(text.size()));
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

#else

void report(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

#endif

// The descriptor of the open log file, closed with its owner.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { close_now(); }
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close_now();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int fd() const { return fd_; }

 private:
  void close_now() {
#ifdef _WIN32
    if (fd_ >= 0) _close(fd_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
    fd_ = -1;
  }
  int fd_ = -1;
};

// Returns an errno value, 0 on success.
int open_log(const std::string& path, File& file) {
#ifdef _WIN32
  const std::wstring wide = widen(path);
  int fd = -1;
  // Binary: the writer puts "\r\n" itself. Not inherited by launched programs.
  const errno_t error = _wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                  _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (error != 0) return error;
#else
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
#endif
  file = File(fd);
  return 0;
}

// The size of the open file in bytes (other hosts' appends included).
int file_size(const File& file, std::uint64_t& size) {
#ifdef _WIN32
  struct _stati64 st;
  if (_fstati64(file.fd(), &st) != 0) return errno;
#else
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return errno;
#endif
  size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return 0;
}

// Hands the whole line to the system in one call.
int append_line(const File& file, std::string_view prefix, std::string_view message) {
#ifdef _WIN32
  // The file is text with the system's line end.
  std::string line;
  line.reserve(prefix.size() + message.size() + 2);
  for (std::string_view part : {prefix, message, std::string_view("\n")}) {
    for (char c : part) {
      if (c == '\n') line.push_back('\r');
      line.push_back(c);
    }
  }
  if (line.size() > 0x7FFFFFFFu) return EFBIG;
  const int n = _write(file.fd(), line.data(), static_cast<unsigned>(line.size()));
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) != line.size()) return ENOSPC;
  return 0;
#else
  // The message is handed over as it is: requests of many megabytes are logged.
  iovec parts[3] = {
      {const_cast<char*>(prefix.data()), prefix.size()},
      {const_cast<char*>(message.data()), message.size()},
      {const_cast<char*>("\n"), 1},
  };
  const std::size_t total = prefix.size() + message.size() + 1;
  ssize_t n;
  do {
    n = ::writev(file.fd(), parts, 3);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  // A short write to a regular file means the disk filled up under it.
  if (static_cast<std::size_t>(n) != total) return ENOSPC;
  return 0;
#endif
}

bool file_exists(const std::string& path) {
#ifdef _WIN32
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
#endif
}

// Moves `from` to `to`, replacing `to`; a missing `from` is no failure.
int move_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
  const std::wstring wide_from = widen(from);
  const std::wstring wide_to = widen(to);
  if (GetFileAttributesW(wide_from.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  // _wrename does not replace an existing target.
  _wremove(wide_to.c_str());
  if (_wrename(wide_from.c_str(), wide_to.c_str()) != 0) return errno;
  return 0;
#else
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
#endif
}

#ifndef _WIN32

// Advisory locks between the hosts that share the log, on the log file itself.
void lock_file(const File& file) {
  // Where the file system has no such locks, the identity check alone remains.
  while (::flock(file.fd(), LOCK_EX) != 0 && errno == EINTR) {
  }
}

void unlock_file(const File& file) { ::flock(file.fd(), LOCK_UN); }

// Whether `path` still names the file held, or another host has moved it away.
bool names_file(const std::string& path, const File& file) {
  struct stat named, held;
  if (::stat(path.c_str(), &named) != 0 || ::fstat(file.fd(), &held) != 0) return false;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

#endif

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::notset:
      return "NOTSET";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
    case Level::critical:
      return "CRITICAL";
  }
  return "UNKNOWN";
}

namespace {

void put_digits(char* at, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD HH:MM:SS" of a second, cached per thread: the local time is
// worked out once a second rather than for every line.
const char* local_second(std::time_t t) {
  thread_local std::time_t cached_second = -1;
  thread_local bool cached = false;
  thread_local char text[20];
  if (!cached || t != cached_second) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    put_digits(text, local.tm_year + 1900, 4);
    text[4] = '-';
    put_digits(text + 5, local.tm_mon + 1, 2);
    text[7] = '-';
    put_digits(text + 8, local.tm_mday, 2);
    text[10] = ' ';
    put_digits(text + 11, local.tm_hour, 2);
    text[13] = ':';
    put_digits(text + 14, local.tm_min, 2);
    text[16] = ':';
    put_digits(text + 17, local.tm_sec, 2);
    text[19] = '\0';
    cached_second = t;
    cached = true;
  }
  return text;
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
  // Cut to the millisecond below, also before 1970.
  auto seconds_part = duration_cast<seconds>(since_epoch);
  if (seconds_part > since_epoch) seconds_part -= seconds(1);
  const auto millis = (since_epoch - seconds_part).count();
  std::string text(23, ',');
  std::memcpy(text.data(), local_second(static_cast<std::time_t>(seconds_part.count())), 19);
  put_digits(text.data() + 20, static_cast<int>(millis), 3);
  return text;
}

namespace {
// A line's length for the size rule: in characters, its line end counted as one.
struct LineLength {
  std::string_view prefix;
  std::string_view message;
  std::uint64_t bytes() const { return prefix.size() + message.size() + 1; }
  std::uint64_t characters() const { return unicode::count_code_points(prefix) + unicode::count_code_points(message) + 1; }
};
}  // namespace

struct FileWriter::State {
  std::string path;
  std::uint64_t max_bytes;
  int backup_count;
  std::atomic<Level> level{Level::notset};

  std::mutex mutex;  // guards what follows: one line, its rollover included, at a time
  File file;
  bool rollover_failed = false;

  std::string backup_name(int number) const { return path + "." + std::to_string(number); }

  bool rollover_due(const LineLength& line) const {
    if (max_bytes == 0 || backup_count < 1) return false;
    std::uint64_t size = 0;
    // An unknown size cannot call for a rollover; the write will tell what is wrong.
    if (file_size(file, size) != 0) return false;
    // Characters never outnumber bytes: most lines are decided without counting them.
    return size > 0 && size + line.bytes() >= max_bytes && size + line.characters() >= max_bytes;
  }

  // Moves the backups down and the file to backup 1, then opens a fresh file.
  // On failure returns the description and keeps the file it holds.
  std::string roll_over() {
#ifdef _WIN32
    // Windows renames no open file, not even for the process that holds it.
    file = File();
#endif
    // Backups move down only as far as the first free number: a rollover that
    // failed half way (on Windows while another host holds the file) left one,
    // and pushing the older backups on at every retry would drop them one by one.
    int first_free = backup_count;
    for (int number = 1; number < backup_count; ++number) {
      if (!file_exists(backup_name(number))) {
        first_free = number;
        break;
      }
    }
    for (int number = first_free - 1; number >= 0; --number) {
      const std::string from = number == 0 ? path : backup_name(number);
      const std::string to = backup_name(number + 1);
      if (const int error = move_file(from, to); error != 0) {
        std::string failure = "cannot rename " + from + " to " + to + ": " + error_text(error);
#ifdef _WIN32
        if (const int reopen = open_log(path, file); reopen != 0)
          failure += "; cannot open " + path + " again: " + error_text(reopen);
#endif
        return failure;
      }
    }
    File fresh;
    if (const int error = open_log(path, fresh); error != 0)
      return "cannot open a new " + path + ": " + error_text(error);
    file = std::move(fresh);
    return {};
  }

#ifndef _WIN32
  // Other hosts append to the same path and roll it over on their own. Left
  // alone, each host that still holds the old file (now backup 1) would find
  // it over the limit and roll over again, dropping backups. So rollovers are
  // taken one at a time under a lock on the log file, and only by a host that
  // holds the file the path names; the others follow the path to the new
  // file. Returns true with the lock held when this host is to roll over.
  bool take_turn(const LineLength& line) {
    for (;;) {
      lock_file(file);
      if (names_file(path, file)) {
        if (rollover_due(line)) return true;
        unlock_file(file);
        return false;
      }
      File current;
      if (const int error = open_log(path, current); error != 0) {
        unlock_file(file);
        report("rotating_log: cannot open " + path + " again after a rollover by another process: " +
               error_text(error) + "; writing to the file held\n");
        return false;
      }
      // Closing the old file releases its lock; what was written there stays in the backup.
      file = std::move(current);
      if (!rollover_due(line)) return false;
    }
  }
#endif

  // Rolls over when due. Returns whether the line is to be written.
  bool make_room(const LineLength& line) {
#ifdef _WIN32
    // A failed rollover may have left no file open.
    if (file.fd() < 0) {
      if (const int error = open_log(path, file); error != 0) {
        report("rotating_log: cannot open " + path + ": " + error_text(error) + "; line lost\n");
        return false;
      }
    }
#endif
    // The common path costs one fstat; the lock and the path are looked at
    // only when the size calls for a rollover.
    if (!rollover_due(line)) return true;
#ifndef _WIN32
    if (!take_turn(line)) return true;
    const std::string failure = [this] {
      // Released however the rollover ends, and before any report, which
      // could block on a full pipe. After a rollover the file held is the new
      // one, never locked, and closing the old one released its lock.
      struct Unlock {
        const File& held;
        ~Unlock() { unlock_file(held); }
      } unlock{file};
      return roll_over();
    }();
#else
    const std::string failure = roll_over();
#endif
    if (failure.empty()) {
      rollover_failed = false;
      return true;
    }
    if (!rollover_failed) {
      rollover_failed = true;
      report("rotating_log: cannot roll over " + path + ": " + failure + "; line not written\n");
      return false;
    }
    // Still stuck: keep the line in the file held rather than lose every line from now on.
    report("rotating_log: cannot roll over " + path + ": " + failure + "; line written to the current file\n");
    return true;
  }
};

FileWriter::FileWriter(std::string path, std::uint64_t max_bytes, int backup_count) : state_(new State) {
  state_->path = std::move(path);
  state_->max_bytes = max_bytes;
  state_->backup_count = backup_count;
  if (const int error = open_log(state_->path, state_->file); error != 0)
    throw std::system_error(error, std::generic_category(), "cannot open the log file " + state_->path);
}

FileWriter::~FileWriter() = default;

void FileWriter::set_level(Level level) { state_->level.store(level, std::memory_order_relaxed); }

Level FileWriter::level() const { return state_->level.load(std::memory_order_relaxed); }

const std::string& FileWriter::path() const { return state_->path; }

void FileWriter::write(Level level, std::string_view logger_name, std::string_view message) noexcept {
  if (static_cast<int>(level) < static_cast<int>(this->level())) return;
  try {
    std::string prefix = format_time(std::chrono::system_clock::now());
    prefix.append(" - ").append(logger_name).append(" - ").append(level_name(level)).append(" - ");

    std::lock_guard lock(state_->mutex);
    if (!state_->make_room(LineLength{prefix, message})) return;
    if (const int error = append_line(state_->file, prefix, message); error != 0)
      report("rotating_log: cannot write to " + state_->path + ": " + error_text(error) + "; line lost\n");
  } catch (const std::exception& e) {
    try {
      report("rotating_log: cannot write to " + state_->path + ": " + e.what() + "; line lost\n");
    } catch (...) {
      report("rotating_log: cannot write a line to the log: out of memory; line lost\n");
    }
  } catch (...) {
    report("rotating_log: cannot write a line to the log; line lost\n");
  }
}

}  // namespace rotating_log
