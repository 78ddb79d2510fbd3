// Where the host's log lies, as names and rules that need no system: the
// host's start-up and the registration check both follow them.
#pragma once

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

}  // namespace log_location
