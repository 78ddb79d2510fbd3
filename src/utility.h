// What the host and the back ends share: the log, the platform routing and the
// version arithmetic, plus the start-up helpers of the host.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "rotating_log.h"

namespace utility {

// One discovered opener scheme.
struct ProtocolRecord {
  std::string version;   // such as "5.21.6001.0"
  std::string protocol;  // such as "dav10"
  friend bool operator==(const ProtocolRecord&, const ProtocolRecord&) = default;
};
using ProtocolList = std::vector<ProtocolRecord>;

// A failure whose description is a missing key in single quotes ('url').
class KeyError : public std::runtime_error {
 public:
  explicit KeyError(std::string_view key);
};

// ---- Log -------------------------------------------------------------------

using rotating_log::Level;

// A named logger: its own threshold and the file writer attached to it.
struct Logger {
  std::string name;
  Level level = Level::warning;
  std::unique_ptr<rotating_log::FileWriter> file;

  bool is_enabled_for(Level at) const;
  void log(Level at, std::string_view message) const;
  void debug(std::string_view message) const { log(Level::debug, message); }
  void info(std::string_view message) const { log(Level::info, message); }
  void warning(std::string_view message) const { log(Level::warning, message); }
  void error(std::string_view message) const { log(Level::error, message); }
  void critical(std::string_view message) const { log(Level::critical, message); }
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

// ---- Platform routing ------------------------------------------------------

// "Windows", "Darwin", "Linux", or the kernel's name for another system.
std::string running_system_name();
// The build's platform identifier for "Not implemented for {0}".
std::string platform_identifier();

std::vector<std::string> get_supported_schemes();
ProtocolList get_protocols_internal(const std::string& major_version, const std::string& opener_mask);
std::string run_protocol(const std::string& protocol_name, const std::string& url);
// Blocks until every launch started by run_protocol has ended (Windows).
void wait_for_launches();

// ---- Version arithmetic ----------------------------------------------------

std::string get_major_version(std::string_view version);
// 1, 0 or -1 as `a` is higher than, equal to or lower than `b`; throws
// std::invalid_argument when a part is not a whole number.
int version_compare(std::string_view a, std::string_view b);
// The name of the highest opener scheme ("dav0" for an empty list); throws
// std::invalid_argument for a name whose text after three characters is not
// a whole number.
std::string get_highest_protocol(const ProtocolList& protocols);

// A whole number as written in a version part: optional white space, an
// optional sign, decimal digits with single underscores between them,
// optional white space. Returns the canonical decimal text ("-"? digits
// without leading zeros), or an empty text when `text` is not such a number.
std::string parse_whole_number(std::string_view text);
// Orders two canonical decimal texts numerically.
int compare_whole_numbers(std::string_view a, std::string_view b);

// ---- JSON ------------------------------------------------------------------

std::string to_json(const json::Value& value);
std::string to_json(const ProtocolList& protocols);
json::Value to_value(const ProtocolList& protocols);

// ---- Start-up helpers of the host -----------------------------------------

// The version-resource strings of an executable (Windows; empty elsewhere).
std::map<std::string, std::string> get_product_info(const std::string& file_name);
// Binary mode for standard input and output (Windows; nothing elsewhere).
void configure_io();
// The folder part of `path` ("~" expanded), created with its parents if missing.
std::string create_folder_if_not_exist(const std::string& path);
// An environment variable as UTF-8, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);
// The program name that heads the host's own command line (Windows; empty elsewhere).
std::string own_program_path();

}  // namespace utility
