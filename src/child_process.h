// Child processes on POSIX systems: run a shell command and read what it prints.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace child_process {

// Runs `command` through "/bin/sh -c" and waits for it to end. The child reads
// /dev/null as its standard input, its standard error is merged into its
// standard output, and it inherits no descriptor of ours beyond those three.
// `on_output` receives the output in chunks as it arrives. Returns the exit
// status (128 + the signal number when a signal ended the shell). Throws
// std::system_error when the shell cannot be started.
int run_shell(const std::string& command, const std::function<void(std::string_view)>& on_output);

struct Captured {
  int exit_status = 0;
  std::string output;
};

// run_shell with the whole output collected.
Captured run_shell_capture(const std::string& command);

}  // namespace child_process
