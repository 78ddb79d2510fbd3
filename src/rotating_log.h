// A size-rotated log file shared by every running host of the product.
// Lines read "YYYY-MM-DD HH:MM:SS,mmm - <name> - <LEVEL> - <message>"; the file
// rolls over to path.1 .. path.N before a line that would reach the size limit.
#pragma once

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
std::string_view level_name(Level level);

inline constexpr std::uint64_t default_max_bytes = 5'242'880;
inline constexpr int default_backup_count = 3;

class FileWriter {
 public:
  // Opens `path` for appending at once (creating the file, not its folder).
  // Throws std::system_error whose what() names the path and the reason.
  FileWriter(std::string path, std::uint64_t max_bytes = default_max_bytes,
             int backup_count = default_backup_count);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Lines below this level are dropped by write().
  void set_level(Level level);
  Level level() const;
  const std::string& path() const;

  // Formats one line with the local time, rolls the file over first when it
  // is due, and hands the line to the system in one write. Safe to call from
  // several threads. Never throws: a line that cannot be written is reported
  // on standard error and the caller goes on.
  void write(Level level, std::string_view logger_name, std::string_view message) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rotating_log
