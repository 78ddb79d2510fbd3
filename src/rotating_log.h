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
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// The errors of an open that found the log somewhere another user could have
// made it or could read it. Something other than a plain file at the path (a
// symbolic link, a FIFO, a device, a folder link):
inline constexpr int not_regular_file = -2;
// A file of another user:
inline constexpr int file_of_another_user = -3;
// A file with more than one name (a hard link), which lines would reach too:
inline constexpr int file_with_more_names = -4;
// A folder that is a symbolic link, another user's, or one that others may
// write into (and so plant or swap the file):
inline constexpr int folder_is_a_link = -5;
inline constexpr int folder_of_another_user = -6;
inline constexpr int folder_open_to_others = -7;

// The texts of the errors the calls return: errno values and the ones above.
const std::error_category& error_category();

// A file that fails to roll over still takes lines, up to this many times the
// limit; past it lines are dropped until a rollover succeeds.
inline constexpr std::uint64_t ceiling_factor = 2;
// A rollover that failed is tried again at most this often.
inline constexpr std::chrono::milliseconds rollover_retry_interval{1000};
// The longest a line waits for the lock between the hosts. Past it the line
// goes on without the lock, and so do the next ones, each trying the lock
// once, until one gets it: a program that holds the lock must not hold up
// the host's answers. No rollover is made without the lock.
inline constexpr std::chrono::milliseconds lock_wait_limit{1000};

// The clock, the pause and the report that every system's platform takes
// unless a test hands in others.
std::chrono::steady_clock::time_point steady_now();
// Sleeps for `pause`; a pause of 0 only lets other threads run.
void sleep_for(std::chrono::microseconds pause);
void report_to_standard_error(std::string_view text) noexcept;

// What the writer needs of a system. Every int is 0 for success, else an
// errno value or not_regular_file.
struct Platform {
  // ---- How the system's files behave ----
  // What a line feed becomes in the file: the system's line end.
  std::string_view line_end;
  // Several hosts share the log: rollovers are taken one at a time under a
  // lock on the log file, and only by a writer that holds the file the path
  // names; the others follow the path to the new file.
  bool shared_rollovers;
  // Appends of several processes are not atomic (an append is a seek, then a
  // write): the lock is taken around every line, its size check and its write.
  bool lock_each_line;
  // An existing target that someone holds open cannot be replaced by a move,
  // even when shared for deletion; it can be renamed away and deleted. Before
  // a move onto an existing name, that name is renamed to a unique leftover
  // name and deleted.
  bool discard_before_move;
  // A leftover of such a discard (a process that ended between the rename and
  // the delete, or a delete that failed) is deleted when a writer opens the log.
  bool sweep_at_open;

  // ---- The calls ----
  // Opens for appending, creating the file (not its folder) readable and
  // writable by its owner only; an existing file of the user is made so too.
  // Follows no link at the path and refuses anything but a plain file
  // (not_regular_file), a file of another user or with more than one name,
  // and, where the system tells owners apart, a folder that is a link, is
  // another user's, or that others may write into. Not inherited by programs
  // the process starts; other processes may write, rename and delete the
  // file while it is open.
  int (*open)(const std::string& path, Handle& file);
  void (*close)(Handle file);
  // The size in bytes, other hosts' appends included.
  int (*size)(Handle file, std::uint64_t& size);
  // The parts one after the other, handed to the system in one call; a
  // short write is ENOSPC.
  int (*append)(Handle file, std::span<const std::string_view> parts);
  // Where lines do not take the lock (lock_each_line false), another host's
  // line could land between two writes of one line; such a line is written
  // into room made for it. `reserve` appends `head`, `room` spaces and
  // `tail` in one call, as append does, and tells where the spaces begin;
  // `write_at` writes `data` over the file's bytes from `at` on. Null where
  // every line takes the lock: a line in several writes holds it then.
  int (*reserve)(Handle file, std::string_view head, std::uint64_t room, std::string_view tail,
                 std::uint64_t& at) = nullptr;
  int (*write_at)(Handle file, std::uint64_t at, std::string_view data) = nullptr;
  bool (*exists)(const std::string& path);
  // Moves `from` to `to`, replacing `to`; a missing `from` is no failure.
  int (*move)(const std::string& from, const std::string& to);
  // Deletes a file; one still held open may stay listed until it is closed.
  int (*remove)(const std::string& path);
  // The paths in the folder of `prefix` that begin with `prefix`.
  std::vector<std::string> (*list)(const std::string& prefix);
  // The lock between the hosts that share the log (shared_rollovers): on one
  // byte far beyond any data, so that it never stands in a write's way.
  // Takes it when it is free, without waiting; the writer paces the retries.
  bool (*try_lock)(Handle file);
  void (*unlock)(Handle file);
  // Whether `path` still names the file held, or another host moved it away.
  bool (*names_file)(const std::string& path, Handle file);
  // A number that tells this process from the others running now.
  std::uint64_t (*process_id)();
  // A clock that only goes forward, for the pace of rollover retries and the
  // limit of a wait for the lock.
  std::chrono::steady_clock::time_point (*now)() = steady_now;
  // The pause between two tries of the lock.
  void (*sleep)(std::chrono::microseconds pause) = sleep_for;
  // Standard error. Never throws.
  void (*report)(std::string_view text) = report_to_standard_error;
};

// This system's platform: posix/rotating_log.cpp or windows/rotating_log.cpp.
const Platform& native_platform();

// The longest message write_streamed() hands over in one piece, and the most
// of it held at once.
inline constexpr std::size_t stream_chunk_size = 64 * 1024;

// A message that the writer takes piece by piece, for a line whose message is
// too long to be held whole (a request that its escapes make six times longer).
struct MessageSource {
  // The message's length in bytes and in characters (code points, which the
  // size rule counts), and its line feeds (each the system's line end in the
  // file).
  std::uint64_t bytes = 0;
  std::uint64_t characters = 0;
  std::uint64_t line_feeds = 0;
  // Writes the message's next buffer.size() bytes into `buffer`: called in
  // order for `bytes` in all, never for more, and not at all for a line that
  // is not written. It runs under the writer's lock (and where lines take it,
  // the lock between the hosts), and must not throw.
  std::function<void(std::span<char> buffer)> fill;
};

class FileWriter {
 public:
  // Opens `path` for appending at once (creating the file, not its folder).
  // Throws std::system_error whose what() names the path and the reason
  // (error_category()).
  // A max_bytes of 0 or a backup_count below 1 turns rollover off.
  FileWriter(std::string path, std::uint64_t max_bytes = default_max_bytes, int backup_count = default_backup_count,
             const Platform& platform = native_platform());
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
  // caused it is not written and the failure is reported; later lines go to
  // the file held, the rollover being tried again at most once per
  // rollover_retry_interval (each failed retry reported), until the file
  // would pass ceiling_factor times max_bytes: from then on lines are dropped,
  // reported once, until a rollover succeeds. A lock that another process
  // holds past lock_wait_limit is reported once; the lines go on without it
  // and no rollover is made until the lock is had again.
  void write(Level level, std::string_view logger_name, std::span<const std::string_view> parts) noexcept;
  void write(Level level, std::string_view logger_name, std::initializer_list<std::string_view> parts) noexcept {
    write(level, logger_name, std::span<const std::string_view>(parts.begin(), parts.size()));
  }
  void write(Level level, std::string_view logger_name, std::string_view message) noexcept {
    write(level, logger_name, {message});
  }

  // As write(), for a message that `message` produces stream_chunk_size bytes
  // at a time: the same line, whose rollover is decided by the lengths the
  // message tells before a byte of it is asked for. A message of one chunk
  // goes to the system in one write, as write() hands over its line. A
  // longer one takes several, and no other host's line may land between
  // them: where appends make room (Platform::reserve) the line is appended
  // whole with spaces for its message, which is then written over them;
  // elsewhere every line takes the lock between the hosts, and this one
  // holds it for all its writes (past a wait for a program that keeps it,
  // the line goes on without it, as every line does then).
  void write_streamed(Level level, std::string_view logger_name, const MessageSource& message) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rotating_log
