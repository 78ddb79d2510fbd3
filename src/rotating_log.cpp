#include "rotating_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "os.h"
#include "unicode.h"

namespace rotating_log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::notset: return "NOTSET";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warning: return "WARNING";
    case Level::error: return "ERROR";
    case Level::critical: return "CRITICAL";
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

std::chrono::steady_clock::time_point steady_now() { return std::chrono::steady_clock::now(); }

void sleep_for(std::chrono::microseconds pause) {
  if (pause.count() == 0) std::this_thread::yield();
  else std::this_thread::sleep_for(pause);
}

void report_to_standard_error(std::string_view text) noexcept { os::write_error(text); }

const std::error_category& error_category() {
  class Category : public std::error_category {
   public:
    const char* name() const noexcept override { return "rotating_log"; }
    std::string message(int error) const override {
      switch (error) {
        case not_regular_file: return "not a regular file";
        case file_of_another_user: return "the file belongs to another user";
        case file_with_more_names: return "the file has another name too (a hard link)";
        case folder_is_a_link: return "its folder is a symbolic link";
        case folder_of_another_user: return "its folder belongs to another user";
        case folder_open_to_others: return "others may write into its folder";
        default: return std::generic_category().message(error);
      }
    }
  };
  static const Category category;
  return category;
}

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

// One line: the prefix with time, name and level, then the message: its
// parts, or what a source produces.
struct Line {
  std::string_view prefix;
  std::span<const std::string_view> parts;
  const MessageSource* source = nullptr;

  std::uint64_t bytes() const {
    std::uint64_t n = prefix.size() + 1;
    if (source != nullptr) n += source->bytes;
    for (std::string_view part : parts) n += part.size();
    return n;
  }
  // In the file, each line feed (the last one included) made the system's line end.
  std::uint64_t bytes_in_file(std::string_view line_end) const {
    std::uint64_t feeds = 1 + static_cast<std::uint64_t>(std::count(prefix.begin(), prefix.end(), '\n'));
    if (source != nullptr) feeds += source->line_feeds;
    for (std::string_view part : parts) feeds += static_cast<std::uint64_t>(std::count(part.begin(), part.end(), '\n'));
    return bytes() + feeds * (line_end.size() - 1);
  }
  // For the size rule: in characters, its line end counted as one.
  std::uint64_t characters() const {
    std::uint64_t n = unicode::count_code_points(prefix) + 1;
    if (source != nullptr) n += source->characters;
    for (std::string_view part : parts) n += unicode::count_code_points(part);
    return n;
  }
  // A streamed message that takes more than one write.
  bool in_pieces() const { return source != nullptr && source->bytes > stream_chunk_size; }
};

// `text` with each line feed made `line_end`, appended to `out`.
void append_translated(std::string& out, std::string_view text, std::string_view line_end) {
  for (std::size_t at = 0;;) {
    const std::size_t feed = text.find('\n', at);
    out.append(text.substr(at, feed - at));
    if (feed == std::string_view::npos) return;
    out.append(line_end);
    at = feed + 1;
  }
}

// "YYYY-MM-DD HH:MM:SS,mmm - <name> - <LEVEL> - " of now, on the stack where
// the logger's name leaves room: no line of the host costs an allocation for it.
class Prefix {
 public:
  Prefix(Level level, std::string_view logger_name) {
    const std::string_view level_text = level_name(level);
    size_ = time_size + 3 + logger_name.size() + 3 + level_text.size() + 3;
    data_ = small_.data();
    if (size_ > small_.size()) {
      large_.resize(size_);
      data_ = large_.data();
    }
    put_time(data_, std::chrono::system_clock::now());
    char* at = data_ + time_size;
    for (std::string_view piece :
         {std::string_view(" - "), logger_name, std::string_view(" - "), level_text, std::string_view(" - ")}) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    }
  }
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;
  std::string_view text() const { return {data_, size_}; }

 private:
  std::array<char, 128> small_;
  std::string large_;
  char* data_;
  std::size_t size_;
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
  bool locked = false;  // the lock on the file held is taken
  // A wait for the lock ran out, and no try has had the lock since.
  bool lock_lost = false;
  std::uint64_t size = 0;  // of the file held, as last asked
  // The last try to roll over (or to follow another host's rollover) failed:
  // why, and when it was made.
  bool stuck = false;
  std::string failure;
  std::chrono::steady_clock::time_point last_try{};
  bool ceiling_reported = false;
  std::uint64_t discarded = 0;  // leftover names this writer has made
  std::string reports;          // given out once the lock is released

  std::string backup_name(int number) const { return path + "." + std::to_string(number); }
  std::string leftover_prefix() const { return path + ".discarded-"; }
  static std::string error_text(int error) { return error_category().message(error); }

  // Takes the lock on `handle`, waiting at most lock_wait_limit for it; once
  // a wait has run out, tries only once until a try has it again. The first
  // tries only yield: the lock is held for one line at a time, and a sleep
  // would cost more than that line.
  bool acquire(Handle handle) {
    if (platform.try_lock(handle)) {
      lock_lost = false;
      return true;
    }
    if (lock_lost) return false;
    using std::chrono::microseconds;
    const auto deadline = platform.now() + lock_wait_limit;
    microseconds pause{0};
    for (int tries = 1; platform.now() < deadline; ++tries) {
      platform.sleep(pause);
      if (platform.try_lock(handle)) return true;
      if (tries >= 64) pause = std::min(std::max(pause * 2, microseconds(500)), microseconds(16'000));
    }
    lock_lost = true;
    reports += "rotating_log: another process has held the lock on " + path + " for over " +
               std::to_string(lock_wait_limit.count()) +
               " ms: lines go on without it, and the log is not rolled over, until it is free\n";
    return false;
  }
  bool lock_file() {
    if (!locked) locked = acquire(file.handle());
    return locked;
  }
  // Explicitly, before the file is closed: the system may release a closed
  // file's lock late.
  void unlock_file() {
    if (!locked) return;
    platform.unlock(file.handle());
    locked = false;
  }
  // The lock taken for a rollover alone, where lines are not locked.
  void release_rollover_lock() {
    if (!platform.lock_each_line) unlock_file();
  }
  // Makes `next` the file held. A lock on each line moves with it, taken on
  // the newer file before the older one is let go: writers only ever wait for
  // a newer file than the one they hold, so none waits on another in a circle.
  // A lock that cannot be had leaves the line to go on without it.
  void hold(File next) {
    const bool relock = locked && platform.lock_each_line && acquire(next.handle());
    unlock_file();
    file = std::move(next);
    locked = relock;
  }

  bool rollover_due(const Line& line) {
    if (max_bytes == 0 || backup_count < 1) return false;
    // An unknown size cannot call for a rollover; the write will tell what is wrong.
    if (platform.size(file.handle(), size) != 0) return false;
    // Characters never outnumber bytes: most lines are decided without counting them.
    return size > 0 && size + line.bytes() >= max_bytes && size + line.characters() >= max_bytes;
  }

  // Renames `name` to a leftover name of its own and deletes it there: a name
  // held open by another process cannot be replaced, but it can be moved away.
  int discard(const std::string& name) {
    const std::string away = leftover_prefix() + std::to_string(platform.process_id()) + "-" +
                             std::to_string(platform.now().time_since_epoch().count()) + "-" +
                             std::to_string(discarded++);
    if (const int error = platform.move(name, away); error != 0) return error;
    // A file that is still open stays listed until it is closed; one that
    // cannot be deleted now is swept at a later start.
    platform.remove(away);
    return 0;
  }

  // Moves the backups down and the file to backup 1, then opens a fresh file
  // and holds it. On failure returns the description and keeps the file.
  std::string roll_over() {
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
      if (platform.discard_before_move && platform.exists(to)) {
        if (const int error = discard(to); error != 0)
          return "cannot rename " + to + " away to make room for " + from + ": " + error_text(error);
      }
      if (const int error = platform.move(from, to); error != 0)
        return "cannot rename " + from + " to " + to + ": " + error_text(error);
    }
    File fresh(platform);
    if (const int error = fresh.open(path); error != 0) return "cannot open a new " + path + ": " + error_text(error);
    hold(std::move(fresh));
    return {};
  }

  enum class Turn { write, roll, follow_failed, no_lock };

  // Other hosts append to the same path and roll it over on their own. Left
  // alone, each host that still holds the old file (now backup 1) would find
  // it over the limit and roll over again, dropping backups. So rollovers are
  // taken one at a time under a lock on the log file, and only by a host that
  // holds the file the path names; the others follow the path to the new
  // file. Returns Turn::roll with the lock held when this host is to roll over.
  Turn take_turn(const Line& line) {
    for (;;) {
      if (!lock_file()) {
        failure = "another process holds the lock on it";
        return Turn::no_lock;
      }
      if (platform.names_file(path, file.handle())) {
        if (rollover_due(line)) return Turn::roll;
        release_rollover_lock();
        return Turn::write;
      }
      File current(platform);
      if (const int error = current.open(path); error != 0) {
        release_rollover_lock();
        failure = "cannot open " + path + " again after a rollover by another process: " + error_text(error);
        return Turn::follow_failed;
      }
      // What was written to the old file stays in the backup.
      hold(std::move(current));
      if (!rollover_due(line)) {
        release_rollover_lock();
        return Turn::write;
      }
    }
  }

  // Whether the line still goes to the file held while no rollover can be
  // made: only while the file stays within its ceiling.
  bool keep_in_file_held(const Line& line, bool tried) {
    const std::uint64_t ceiling = ceiling_factor * max_bytes;
    if (size + line.bytes_in_file(platform.line_end) > ceiling) {
      if (!ceiling_reported) {
        ceiling_reported = true;
        reports += "rotating_log: cannot roll over " + path + ": " + failure + "; the file has reached " +
                   std::to_string(ceiling) + " bytes: lines are dropped until a rollover succeeds\n";
      }
      return false;
    }
    if (tried && !ceiling_reported)
      reports += "rotating_log: cannot roll over " + path + ": " + failure + "; line written to the current file\n";
    return true;
  }

  // Rolls over when due. Returns whether the line is to be written.
  bool make_room(const Line& line) {
    if (!rollover_due(line)) return true;
    // A stuck rollover is not tried for every line: renames that keep
    // failing would cost more than the lines.
    const auto now = platform.now();
    if (stuck && now - last_try < rollover_retry_interval) return keep_in_file_held(line, false);
    last_try = now;
    const bool was_stuck = stuck;
    stuck = true;
    if (platform.shared_rollovers) {
      switch (take_turn(line)) {
        case Turn::write:
          stuck = false;
          ceiling_reported = false;
          return true;
        case Turn::follow_failed: return keep_in_file_held(line, true);
        case Turn::no_lock:
          // Said once already, when the wait for the lock ran out.
          return keep_in_file_held(line, false);
        case Turn::roll: break;
      }
    }
    std::string why = roll_over();
    release_rollover_lock();
    if (why.empty()) {
      stuck = false;
      ceiling_reported = false;
      return true;
    }
    failure = std::move(why);
    if (!was_stuck) {
      reports += "rotating_log: cannot roll over " + path + ": " + failure + "; line not written\n";
      return false;
    }
    // Still stuck: keep the lines in the file held rather than lose every line from now on.
    return keep_in_file_held(line, true);
  }

  // One line: the lock (where each line takes it), the rollover, the write;
  // the reports only once the lock is released, as they could block on a full pipe.
  void write_line(const Line& line) {
    reports.clear();
    {
      struct Release {
        State& state;
        ~Release() { state.unlock_file(); }
      } release{*this};
      // Without the lock (another process keeps it) the line still goes out:
      // at worst it overwrites a line that another host appends at the same
      // moment, and make_room makes no rollover without the lock.
      if (platform.lock_each_line) lock_file();
      if (make_room(line)) {
        // A line in several writes that is not written into room made for it
        // holds the lock between the hosts through them all, so that no line
        // of a host that waits for the lock lands inside. Where lines take it
        // anyway it is held already. Where the wait runs out (a program keeps
        // the lock) the line goes on without it, as every line does then,
        // rather than hold up the host's answer or lose a request from the log.
        if (line.in_pieces() && platform.reserve == nullptr) lock_file();
        const int error = line.source != nullptr ? append_streamed(line) : append(line);
        if (error != 0) reports += "rotating_log: cannot write to " + path + ": " + error_text(error) + "; line lost\n";
      }
    }
    if (!reports.empty()) platform.report(reports);
  }

  // Leftovers of discards that never finished, by any host.
  void sweep() {
    for (const std::string& leftover : platform.list(leftover_prefix())) platform.remove(leftover);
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
    // The file is text with the system's line end: the parts that hold line
    // feeds are copied with it in their place.
    const auto translated = [&](std::string_view part) {
      std::string text;
      append_translated(text, part, platform.line_end);
      return text;
    };
    if (!platform.lock_each_line) {
      // Handed over in one piece, so that hosts appending at once cannot split it.
      std::string text = translated(line.prefix);
      for (std::string_view part : line.parts) text += translated(part);
      text.append(platform.line_end);
      const std::string_view whole = text;
      return platform.append(file.handle(), std::span<const std::string_view>(&whole, 1));
    }
    // Under the lock a line may go in several writes: a part without a line
    // feed (a request of many megabytes) is handed over as it is.
    std::vector<std::string> copies;
    std::vector<std::string_view> pieces;
    copies.reserve(line.parts.size() + 1);
    pieces.reserve(line.parts.size() + 2);
    pieces.push_back(line.prefix);
    for (std::string_view part : line.parts) {
      if (part.find('\n') == std::string_view::npos) {
        pieces.push_back(part);
      } else {
        copies.push_back(translated(part));
        pieces.push_back(copies.back());
      }
    }
    pieces.push_back(platform.line_end);
    return platform.append(file.handle(), pieces);
  }

  // The message of a source, a chunk at a time: the prefix goes with the
  // first chunk and the line end with the last, so that a message of one
  // chunk is one write. Each chunk's line feeds are made the system's line
  // end on their own: a line feed is one byte, which no chunk boundary splits.
  int append_streamed(const Line& line) {
    if (line.in_pieces() && platform.reserve != nullptr) return write_into_room(line);
    const MessageSource& message = *line.source;
    const bool translate = platform.line_end != "\n";
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(message.bytes, stream_chunk_size)));
    std::string text;
    std::uint64_t left = message.bytes;
    bool first = true;
    do {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      if (size > 0) message.fill(std::span<char>(buffer.data(), size));
      left -= size;
      std::array<std::string_view, 3> pieces;
      std::size_t count = 0;
      if (first) pieces[count++] = line.prefix;
      pieces[count++] = std::string_view(buffer.data(), size);
      if (left == 0) pieces[count++] = "\n";
      if (translate) {
        text.clear();
        for (std::size_t i = 0; i < count; ++i) append_translated(text, pieces[i], platform.line_end);
        pieces[0] = text;
        count = 1;
      }
      if (const int error = platform.append(file.handle(), std::span<const std::string_view>(pieces.data(), count));
          error != 0)
        return error;
      first = false;
    } while (left > 0);
    return 0;
  }

  // The line whole in one append, its message spaces, then the message
  // written over them a chunk at a time: another host's line can only come
  // before or after it. Until it is done, or if the host ends first, readers
  // find a whole line, with spaces where the message is still to come.
  int write_into_room(const Line& line) {
    const MessageSource& message = *line.source;
    const std::string_view line_end = platform.line_end;
    std::string head;
    append_translated(head, line.prefix, line_end);
    const std::uint64_t room = message.bytes + message.line_feeds * (line_end.size() - 1);
    std::uint64_t at = 0;
    if (const int error = platform.reserve(file.handle(), head, room, line_end, at); error != 0) return error;
    std::vector<char> buffer(stream_chunk_size);
    std::string text;
    for (std::uint64_t left = message.bytes; left > 0;) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      message.fill(std::span<char>(buffer.data(), size));
      left -= size;
      std::string_view chunk_text(buffer.data(), size);
      if (line_end != "\n") {
        text.clear();
        append_translated(text, chunk_text, line_end);
        chunk_text = text;
      }
      if (const int error = platform.write_at(file.handle(), at, chunk_text); error != 0) return error;
      at += chunk_text.size();
    }
    return 0;
  }

  // Runs `write` (the line's prefix, its lock and its write) and reports a
  // failure that throws: the caller never sees one.
  template <typename Write>
  void guarded(Write&& write) noexcept {
    try {
      write();
    } catch (const std::exception& e) {
      try {
        platform.report("rotating_log: cannot write to " + path + ": " + e.what() + "; line lost\n");
      } catch (...) {
        platform.report("rotating_log: cannot write a line to the log: out of memory; line lost\n");
      }
    } catch (...) {
      platform.report("rotating_log: cannot write a line to the log; line lost\n");
    }
  }
};

FileWriter::FileWriter(std::string path, std::uint64_t max_bytes, int backup_count, const Platform& platform)
    : state_(new State(std::move(path), max_bytes, backup_count, platform)) {
  if (const int error = state_->file.open(state_->path); error != 0)
    throw std::system_error(error, error_category(), "cannot open the log file " + state_->path);
  if (state_->platform.sweep_at_open) state_->sweep();
}

FileWriter::~FileWriter() = default;

void FileWriter::set_level(Level level) { state_->level.store(level, std::memory_order_relaxed); }

Level FileWriter::level() const { return state_->level.load(std::memory_order_relaxed); }

const std::string& FileWriter::path() const { return state_->path; }

void FileWriter::write(Level level, std::string_view logger_name, std::span<const std::string_view> parts) noexcept {
  if (static_cast<int>(level) < static_cast<int>(this->level())) return;
  state_->guarded([&] {
    const Prefix prefix(level, logger_name);
    const Line line{prefix.text(), parts};
    std::lock_guard lock(state_->mutex);
    state_->write_line(line);
  });
}

void FileWriter::write_streamed(Level level, std::string_view logger_name, const MessageSource& message) noexcept {
  if (static_cast<int>(level) < static_cast<int>(this->level())) return;
  state_->guarded([&] {
    const Prefix prefix(level, logger_name);
    const Line line{prefix.text(), {}, &message};
    std::lock_guard lock(state_->mutex);
    state_->write_line(line);
  });
}

}  // namespace rotating_log
