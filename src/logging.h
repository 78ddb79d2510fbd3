// The log front end: the named logger that the host, its start-up and the back
// ends log through, the escaping of text from outside, and the set-up of the
// shared logger from the environment. Below it only the file writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "rotating_log.h"

namespace logging {

using rotating_log::Level;

// Text from outside (requests, URLs, names the system hands us) can neither
// end its log line nor make the log invalid UTF-8: CR, LF and the other C0
// controls but TAB are written as escapes (\r, \n, \u001b), and so are DEL,
// the C1 controls, U+2028 and U+2029 (\u007f, \u0085, \u2028), which some
// readers take for line ends too; a lone surrogate as its \udxxx escape, and a
// byte that starts no character as \xNN. Appends the escaped text to `out`
// and returns true, or returns false and leaves `out` alone when the text
// needs no escape (as a request a browser sends).
bool escape_for_log(std::string_view text, std::string& out);

// The size of what the log shows for `text` (escape_for_log's output, or the
// text itself where it needs no escape), measured without building it.
struct EscapedSize {
  std::uint64_t bytes = 0;
  std::uint64_t characters = 0;  // code points
};
EscapedSize escaped_size(std::string_view text);

// What the log shows for `text`, as escaped_size measures it, written a piece
// at a time into buffers of any size: a text of many megabytes is logged
// without its escaped form held whole. An escape cut by the end of a buffer
// goes on at the start of the next. The text must outlive the stream.
class LogEscapeStream {
 public:
  explicit LogEscapeStream(std::string_view text) : text_(text) {}
  // Writes the next bytes at `out`, `room` of them unless the text ends
  // first; returns how many.
  std::size_t fill(char* out, std::size_t room);
  bool done() const { return at_ == text_.size() && held_at_ == held_size_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  // The start of the text needs no escape up to here (known once asked).
  std::size_t verbatim_end_ = 0;
  bool verbatim_known_ = false;
  // What an escape had left over when the last buffer ended inside it.
  char held_[8] = {};
  std::size_t held_at_ = 0, held_size_ = 0;
};

// A named logger: its own threshold and the file writer attached to it.
struct Logger {
  std::string name;
  Level level = Level::warning;
  std::unique_ptr<rotating_log::FileWriter> file;

  bool is_enabled_for(Level at) const;
  // One line whose message is the parts one after the other, each escaped
  // as escape_for_log says: a request of many megabytes is logged behind its
  // prefix without being copied when it needs no escape.
  void log(Level at, std::initializer_list<std::string_view> parts) const;
  // As log(), for parts known to hold printable ASCII (U+0020..U+007E) and
  // TAB only, which need no escape: they are not searched for one.
  void log_printable(Level at, std::initializer_list<std::string_view> parts) const;
  // One entry over several lines: each line escaped, joined by line feeds.
  void log_lines(Level at, std::initializer_list<std::string_view> lines) const;
  void debug(std::string_view message) const { log(Level::debug, {message}); }
  void info(std::string_view message) const { log(Level::info, {message}); }
  void info(std::string_view prefix, std::string_view message) const { log(Level::info, {prefix, message}); }
  void warning(std::string_view message) const { log(Level::warning, {message}); }
  void error(std::string_view message) const { log(Level::error, {message}); }
  void critical(std::string_view message) const { log(Level::critical, {message}); }
};

// Threshold of the logger and of its file writer for a value of
// "KESTRIX_LOGLEVEL" (nullptr when the variable is not set).
struct Thresholds {
  Level logger;
  Level writer;
};
Thresholds thresholds_for(const char* env_value);

// Sets the logger's threshold from "KESTRIX_LOGLEVEL", attaches the rotating
// file writer for `log_file_path` (opened at once; throws when it cannot be)
// and keeps the logger as the shared one.
void configure_logger(Logger& logger, const std::string& log_file_path);

// The shared logger; throws std::logic_error before configure_logger.
Logger& get_logger();

}  // namespace logging
