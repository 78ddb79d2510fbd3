// The host's start-up: the product identity, the log file, the five identity
// lines, the one-time discovery and the lines after it; then the loop.
#pragma once

#include <string>

namespace startup {

// Start-up, then host::main(); returns the process exit status. A start-up
// failure is not logged (the log may be what failed): its description and
// the step that failed go to standard error, and the status is 1.
int run(int argc, char** argv);

// The folder part of `path` ("~" expanded), created with its parents if
// missing, each made the user's alone; returns the folder.
std::string create_folder_if_not_exist(const std::string& path);

}  // namespace startup
