// A size-rotated log file shared by every running host of the product.
// Lines read "YYYY-MM-DD HH:MM:SS,mmm - <name> - <LEVEL> - <message>"; the file
// rolls over to path.1 .. path.N before a line that would reach the size limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rotating_log {

enum class Level : int {
  notset = 0,
  debug = 10,
  info = 20,
  warning = 30,
  error = 40,
  critical = 50,
};

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" ("NOTSET" for notset).
// A value between the named ones reads "UNKNOWN".
std::string_view level_name(Level level);

// The local time of `when` as "YYYY-MM-DD HH:MM:SS,mmm", milliseconds cut.
std::string format_time(std::chrono::system_clock::time_point when);

inline constexpr std::uint64_t default_max_bytes = 5'242'880;
inline constexpr int default_backup_count = 3;

class FileWriter {
 public:
  // Opens `path` for appending at once (creating the file, not its folder).
  // Throws std::system_error whose what() names the path and the reason.
  // A max_bytes of 0 or a backup_count below 1 turns rollover off.
  FileWriter(std::string path, std::uint64_t max_bytes = default_max_bytes,
             int backup_count = default_backup_count);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Lines below this level are dropped by write(); notset (the default) lets
  // everything through.
  void set_level(Level level);
  Level level() const;
  const std::string& path() const;

  // Formats one line with the local time, rolls the file over first when it
  // is due, and hands the line to the system in one write. Safe to call from
  // several threads. Never throws: a line that cannot be written is reported
  // on standard error and the caller goes on.
  //
  // A rollover is due when the file is not empty and its size in bytes plus
  // the line's length in characters (code points; the line end counts as one)
  // reaches max_bytes. When a rollover cannot move a file, the line that
  // caused it is not written; the writer keeps appending to the file it holds
  // and tries the rollover again before each later line, writing that line to
  // the file it holds whenever the retry fails too (each failure is reported).
  //
  // Several processes may write to the same path. Outside Windows they take
  // rollovers one at a time under an advisory lock (flock) on the log file,
  // and a writer whose file another process has already rolled over opens the
  // path anew instead of rolling over again.
  void write(Level level, std::string_view logger_name, std::string_view message) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rotating_log
