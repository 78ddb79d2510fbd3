// A size-rotated log file shared by every running host of the product.
// Lines read "YYYY-MM-DD HH:MM:SS,mmm - <name> - <LEVEL> - <message>"; the file
// rolls over to path.1 .. path.N before a line that would reach the size limit.
//
// The writer holds every decision; what differs between systems (the file
// calls, and how the system's files behave) comes in a Platform, which the
// platform files define for their system and tests replace with fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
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

// An open file of the platform (a descriptor, or a handle as a number).
using Handle = std::intptr_t;
inline constexpr Handle no_handle = -1;

// What the writer needs of a system. Every int is an errno value, 0 for success.
struct Platform {
  // ---- How the system's files behave ----
  // What a line feed becomes in the file: the system's line end.
  std::string_view line_end;
  // Several hosts share the log: rollovers are taken one at a time under a
  // lock on the log file, and only by a writer that holds the file the path
  // names; the others follow the path to the new file.
  bool shared_rollovers;
  // The system renames no open file, not even for the process that holds it.
  bool close_before_rename;

  // ---- The calls ----
  // Opens for appending, creating the file (not its folder); not inherited by
  // programs the process starts.
  int (*open)(const std::string& path, Handle& file);
  void (*close)(Handle file);
  // The size in bytes, other hosts' appends included.
  int (*size)(Handle file, std::uint64_t& size);
  // The parts one after the other, handed to the system in one call; a
  // short write is ENOSPC.
  int (*append)(Handle file, std::span<const std::string_view> parts);
  bool (*exists)(const std::string& path);
  // Moves `from` to `to`, replacing `to`; a missing `from` is no failure.
  int (*move)(const std::string& from, const std::string& to);
  // The lock between the hosts that share the log (shared_rollovers).
  void (*lock)(Handle file);
  void (*unlock)(Handle file);
  // Whether `path` still names the file held, or another host moved it away.
  bool (*names_file)(const std::string& path, Handle file);
  std::string (*error_text)(int error);
  // Standard error. Never throws.
  void (*report)(std::string_view text);
};

// This system's platform: posix/rotating_log.cpp or windows/rotating_log.cpp.
const Platform& native_platform();

class FileWriter {
 public:
  // Opens `path` for appending at once (creating the file, not its folder).
  // Throws std::system_error whose what() names the path and the reason.
  // A max_bytes of 0 or a backup_count below 1 turns rollover off.
  FileWriter(std::string path, std::uint64_t max_bytes = default_max_bytes,
             int backup_count = default_backup_count, const Platform& platform = native_platform());
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Lines below this level are dropped by write(); notset (the default) lets
  // everything through.
  void set_level(Level level);
  Level level() const;
  const std::string& path() const;

  // Formats one line with the local time, rolls the file over first when it
  // is due, and hands the line to the system in one write. The message is
  // the parts one after the other. Safe to call from several threads. Never
  // throws: a line that cannot be written is reported on standard error and
  // the caller goes on.
  //
  // A rollover is due when the file is not empty and its size in bytes plus
  // the line's length in characters (code points; the line end counts as one)
  // reaches max_bytes. When a rollover cannot move a file, the line that
  // caused it is not written; the writer keeps appending to the file it holds
  // and tries the rollover again before each later line, writing that line to
  // the file it holds whenever the retry fails too (each failure is reported).
  void write(Level level, std::string_view logger_name, std::span<const std::string_view> parts) noexcept;
  void write(Level level, std::string_view logger_name, std::initializer_list<std::string_view> parts) noexcept {
    write(level, logger_name, std::span<const std::string_view>(parts.begin(), parts.size()));
  }
  void write(Level level, std::string_view logger_name, std::string_view message) noexcept {
    write(level, logger_name, {message});
  }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rotating_log
