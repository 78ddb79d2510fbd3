#include "rotating_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "os.h"
#include "unicode.h"

namespace rotating_log {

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
    const std::tm local = os::local_time(t);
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

namespace {

constexpr std::size_t time_size = 23;

// "YYYY-MM-DD HH:MM:SS,mmm" into `out`.
void put_time(char* out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(when.time_since_epoch());
  // Cut to the millisecond below, also before 1970.
  auto seconds_part = duration_cast<seconds>(since_epoch);
  if (seconds_part > since_epoch) seconds_part -= seconds(1);
  const auto millis = (since_epoch - seconds_part).count();
  std::memcpy(out, local_second(static_cast<std::time_t>(seconds_part.count())), 19);
  out[19] = ',';
  put_digits(out + 20, static_cast<int>(millis), 3);
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point when) {
  std::string text(time_size, ' ');
  put_time(text.data(), when);
  return text;
}

namespace {

// One line: the prefix with time, name and level, then the message's parts.
struct Line {
  std::string_view prefix;
  std::span<const std::string_view> parts;

  std::uint64_t bytes() const {
    std::uint64_t n = prefix.size() + 1;
    for (std::string_view part : parts) n += part.size();
    return n;
  }
  // For the size rule: in characters, its line end counted as one.
  std::uint64_t characters() const {
    std::uint64_t n = unicode::count_code_points(prefix) + 1;
    for (std::string_view part : parts) n += unicode::count_code_points(part);
    return n;
  }
};

// The open log file, closed with its owner.
class File {
 public:
  explicit File(const Platform& platform) : platform_(&platform) {}
  ~File() { close_now(); }
  File(File&& other) noexcept : platform_(other.platform_), handle_(std::exchange(other.handle_, no_handle)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      close_now();
      handle_ = std::exchange(other.handle_, no_handle);
    }
    return *this;
  }
  Handle handle() const { return handle_; }
  bool is_open() const { return handle_ != no_handle; }
  int open(const std::string& path) {
    Handle opened = no_handle;
    if (const int error = platform_->open(path, opened); error != 0) return error;
    close_now();
    handle_ = opened;
    return 0;
  }
  void close_now() {
    if (handle_ != no_handle) platform_->close(handle_);
    handle_ = no_handle;
  }

 private:
  const Platform* platform_;
  Handle handle_ = no_handle;
};

}  // namespace

struct FileWriter::State {
  State(std::string p, std::uint64_t max, int backups, const Platform& pf)
      : path(std::move(p)), max_bytes(max), backup_count(backups), platform(pf), file(pf) {}

  std::string path;
  std::uint64_t max_bytes;
  int backup_count;
  const Platform& platform;
  std::atomic<Level> level{Level::notset};

  std::mutex mutex;  // guards what follows: one line, its rollover included, at a time
  File file;
  bool rollover_failed = false;

  std::string backup_name(int number) const { return path + "." + std::to_string(number); }
  std::string error_text(int error) const { return platform.error_text(error); }

  bool rollover_due(const Line& line) const {
    if (max_bytes == 0 || backup_count < 1) return false;
    std::uint64_t size = 0;
    // An unknown size cannot call for a rollover; the write will tell what is wrong.
    if (platform.size(file.handle(), size) != 0) return false;
    // Characters never outnumber bytes: most lines are decided without counting them.
    return size > 0 && size + line.bytes() >= max_bytes && size + line.characters() >= max_bytes;
  }

  // Moves the backups down and the file to backup 1, then opens a fresh file.
  // On failure returns the description and keeps (or reopens) the file.
  std::string roll_over() {
    if (platform.close_before_rename) file.close_now();
    // Backups move down only as far as the first free number: a rollover that
    // failed half way (while another host holds a file the system will not
    // rename) left one, and pushing the older backups on at every retry would
    // drop them one by one.
    int first_free = backup_count;
    for (int number = 1; number < backup_count; ++number) {
      if (!platform.exists(backup_name(number))) {
        first_free = number;
        break;
      }
    }
    for (int number = first_free - 1; number >= 0; --number) {
      const std::string from = number == 0 ? path : backup_name(number);
      const std::string to = backup_name(number + 1);
      if (const int error = platform.move(from, to); error != 0) {
        std::string failure = "cannot rename " + from + " to " + to + ": " + error_text(error);
        if (!file.is_open()) {
          if (const int reopen = file.open(path); reopen != 0)
            failure += "; cannot open " + path + " again: " + error_text(reopen);
        }
        return failure;
      }
    }
    File fresh(platform);
    if (const int error = fresh.open(path); error != 0) return "cannot open a new " + path + ": " + error_text(error);
    file = std::move(fresh);
    return {};
  }

  // Other hosts append to the same path and roll it over on their own. Left
  // alone, each host that still holds the old file (now backup 1) would find
  // it over the limit and roll over again, dropping backups. So rollovers are
  // taken one at a time under a lock on the log file, and only by a host that
  // holds the file the path names; the others follow the path to the new
  // file. Returns true with the lock held when this host is to roll over.
  bool take_turn(const Line& line) {
    for (;;) {
      platform.lock(file.handle());
      if (platform.names_file(path, file.handle())) {
        if (rollover_due(line)) return true;
        platform.unlock(file.handle());
        return false;
      }
      File current(platform);
      if (const int error = current.open(path); error != 0) {
        platform.unlock(file.handle());
        platform.report("rotating_log: cannot open " + path + " again after a rollover by another process: " +
                        error_text(error) + "; writing to the file held\n");
        return false;
      }
      // Closing the old file releases its lock; what was written there stays in the backup.
      file = std::move(current);
      if (!rollover_due(line)) return false;
    }
  }

  // Rolls over when due. Returns whether the line is to be written.
  bool make_room(const Line& line) {
    // A failed rollover may have left no file open.
    if (!file.is_open()) {
      if (const int error = file.open(path); error != 0) {
        platform.report("rotating_log: cannot open " + path + ": " + error_text(error) + "; line lost\n");
        return false;
      }
    }
    // The common path costs one size query; the lock and the path are looked
    // at only when the size calls for a rollover.
    if (!rollover_due(line)) return true;
    std::string failure;
    if (platform.shared_rollovers) {
      if (!take_turn(line)) return true;
      // Released however the rollover ends, and before any report, which
      // could block on a full pipe. After a rollover the file held is the new
      // one, never locked, and closing the old one released its lock.
      const Handle locked = file.handle();
      failure = roll_over();
      if (file.handle() == locked) platform.unlock(locked);
    } else {
      failure = roll_over();
    }
    if (failure.empty()) {
      rollover_failed = false;
      return true;
    }
    if (!rollover_failed) {
      rollover_failed = true;
      platform.report("rotating_log: cannot roll over " + path + ": " + failure + "; line not written\n");
      return false;
    }
    // Still stuck: keep the line in the file held rather than lose every line from now on.
    platform.report("rotating_log: cannot roll over " + path + ": " + failure + "; line written to the current file\n");
    return file.is_open();
  }

  int append(const Line& line) {
    if (platform.line_end == "\n") {
      // The message is handed over as it is: requests of many megabytes are
      // logged without a copy, and a line costs no allocation.
      std::array<std::string_view, 8> few;
      std::vector<std::string_view> many;
      const std::size_t count = line.parts.size() + 2;
      std::string_view* pieces = few.data();
      if (count > few.size()) {
        many.resize(count);
        pieces = many.data();
      }
      pieces[0] = line.prefix;
      std::copy(line.parts.begin(), line.parts.end(), pieces + 1);
      pieces[count - 1] = "\n";
      return platform.append(file.handle(), std::span<const std::string_view>(pieces, count));
    }
    // The file is text with the system's line end.
    std::string text;
    text.reserve(line.bytes() + 64);
    const auto put = [&](std::string_view part) {
      for (std::size_t at = 0;;) {
        const std::size_t feed = part.find('\n', at);
        text.append(part.substr(at, feed - at));
        if (feed == std::string_view::npos) return;
        text.append(platform.line_end);
        at = feed + 1;
      }
    };
    put(line.prefix);
    for (std::string_view part : line.parts) put(part);
    text.append(platform.line_end);
    const std::string_view whole = text;
    return platform.append(file.handle(), std::span<const std::string_view>(&whole, 1));
  }
};

FileWriter::FileWriter(std::string path, std::uint64_t max_bytes, int backup_count, const Platform& platform)
    : state_(new State(std::move(path), max_bytes, backup_count, platform)) {
  if (const int error = state_->file.open(state_->path); error != 0)
    throw std::system_error(error, std::generic_category(), "cannot open the log file " + state_->path);
}

FileWriter::~FileWriter() = default;

void FileWriter::set_level(Level level) { state_->level.store(level, std::memory_order_relaxed); }

Level FileWriter::level() const { return state_->level.load(std::memory_order_relaxed); }

const std::string& FileWriter::path() const { return state_->path; }

void FileWriter::write(Level level, std::string_view logger_name, std::span<const std::string_view> parts) noexcept {
  if (static_cast<int>(level) < static_cast<int>(this->level())) return;
  const Platform& platform = state_->platform;
  try {
    // The prefix on the stack where the logger's name leaves room: no line
    // of the host costs an allocation for it.
    const std::string_view level_text = level_name(level);
    const std::size_t prefix_size = time_size + 3 + logger_name.size() + 3 + level_text.size() + 3;
    std::array<char, 128> small;
    std::string large;
    char* prefix = small.data();
    if (prefix_size > small.size()) {
      large.resize(prefix_size);
      prefix = large.data();
    }
    put_time(prefix, std::chrono::system_clock::now());
    char* at = prefix + time_size;
    for (std::string_view piece : {std::string_view(" - "), logger_name, std::string_view(" - "), level_text,
                                   std::string_view(" - ")}) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
    const Line line{std::string_view(prefix, prefix_size), parts};

    std::lock_guard lock(state_->mutex);
    if (!state_->make_room(line)) return;
    if (const int error = state_->append(line); error != 0)
      platform.report("rotating_log: cannot write to " + state_->path + ": " + state_->error_text(error) +
                      "; line lost\n");
  } catch (const std::exception& e) {
    try {
      platform.report("rotating_log: cannot write to " + state_->path + ": " + e.what() + "; line lost\n");
    } catch (...) {
      platform.report("rotating_log: cannot write a line to the log: out of memory; line lost\n");
    }
  } catch (...) {
    platform.report("rotating_log: cannot write a line to the log; line lost\n");
  }
}

}  // namespace rotating_log
