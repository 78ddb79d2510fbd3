// The host's start-up: the product identity, the log file, the five identity
// lines, the one-time discovery and the lines after it; then the loop.
#pragma once

#include <string>

namespace startup {

// Start-up, then host::main(); returns the process exit status. A start-up
// failure is not logged (the log may be what failed): its description and
// the step that failed go to standard error, and the status is 1.
int run(int argc, char** argv);

// The log file's path as the host derives it on `system` from the product
// name and company name: `TEMP` on Windows, a dot-folder of the company under
// `HOME` on Linux and macOS (created if missing), the working folder on any
// other system. Throws when the environment lacks what the system needs; an
// empty or relative folder is taken for a missing one.
std::string log_file_path(const std::string& system, const std::string& app_name, const std::string& company_name);

}  // namespace startup
