// The part of the utility unit that whoever logs uses: the shared logger.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "rotating_log.h"

namespace utility {

using rotating_log::Level;

// A named logger: its own threshold and the file writer attached to it.
struct Logger {
  std::string name;
  Level level = Level::warning;
  std::unique_ptr<rotating_log::FileWriter> file;

  bool is_enabled_for(Level at) const;
  // One line whose message is the parts one after the other: a request of
  // many megabytes is logged behind its prefix without being copied.
  void log(Level at, std::initializer_list<std::string_view> parts) const;
  void debug(std::string_view message) const { log(Level::debug, {message}); }
  void info(std::string_view message) const { log(Level::info, {message}); }
  void info(std::string_view prefix, std::string_view message) const { log(Level::info, {prefix, message}); }
  void warning(std::string_view message) const { log(Level::warning, {message}); }
  void error(std::string_view message) const { log(Level::error, {message}); }
  void critical(std::string_view message) const { log(Level::critical, {message}); }
};

// The shared logger; throws std::logic_error before configure_logger.
Logger& get_logger();

}  // namespace utility
