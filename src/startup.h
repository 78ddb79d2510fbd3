// The host's start-up: the product identity, the log file, the five identity
// lines, the one-time discovery and the lines after it; then the loop.
#pragma once

#include <string>

namespace startup {

// Start-up, then host::main(); returns the process exit status. A start-up
// failure is not logged (the log may be what failed): its description and
// the step that failed go to standard error, and the status is 1.
int run(int argc, char** argv);

}  // namespace startup
