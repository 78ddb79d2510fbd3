// Where the host's log lies, as names and rules that need no system: the
// host's start-up and the registration check both follow them.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace log_location {

// APP_NAME with every blank replaced by "_", followed by ".log".
std::string file_name(const std::string& app_name);

// "." and the company word: COMPANY_NAME up to (not including) its first ",",
// every blank replaced by "_", in ASCII lower case. The log's folder under HOME.
std::string folder_name(const std::string& company_name);

// Whether a path stands on its own on `system` rather than beside the working
// folder: "/..." on POSIX; "C:\..." or "\\server\..." on Windows. A HOME or
// TEMP that is not would put the log wherever the host was started.
bool is_absolute(const std::string& system, const std::string& path);

// `name` in `folder` with `system`'s separator ("\\" on Windows, which takes
// "/" too; "/" elsewhere), unless the folder already ends in one.
std::string join(const std::string& system, const std::string& folder, const std::string& name);

// A variable of the environment by its name; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The log's place on a system, as the host takes it at start-up.
struct Place {
  // The variable its folder comes from: "TEMP" on Windows, "HOME" on Linux
  // and Darwin; empty on any other system, where the log is a file name alone
  // and lies in the working folder.
  std::string variable;
  // Why there is no place: the variable is not set, or names no absolute
  // folder (an empty one included). The host stops at start-up then.
  enum class Missing { no, unset, not_absolute };
  Missing missing = Missing::no;
  // TEMP itself, which the host never makes; or the company's folder under
  // HOME, which the host makes when it is not there. Empty when missing.
  std::string folder;
  // The log file's path: the file name in that folder, joined by a separator
  // unless the folder ends in one. Empty when missing.
  std::string file;
};
// `system` as the host names it: "Windows", "Linux", "Darwin" or another.
Place place(const std::string& system, const std::string& app_name, const std::string& company_name,
            const Environment& environment);

}  // namespace log_location
