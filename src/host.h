// The native messaging host: the framed message loop on standard input and
// output, the dispatcher and its actions. Start-up is in startup.h.
#pragma once

#include <string>
#include <vector>

#include "discovery.h"
#include "logging.h"

namespace host {

// Values fixed during start-up and only read afterwards.
struct State {
  std::string app_name;
  std::string version;
  std::string company_name;
  std::string opener_mask;
  std::string log_file_default;
  std::string major_version;
  discovery::ProtocolList protocols;
  std::string protocols_json;          // discovery::to_json(protocols), rendered once
  std::vector<std::string> arguments;  // what the browser passed on the command line
};
State& state();

// The logger "native_host" that the host logs through.
logging::Logger& logger();

// Binary standard streams and read_loop() under one guard: 0 at end of input;
// a failure is logged with its details, written to standard error and
// answered with 1.
int main(int in_fd = 0, int out_fd = 1);

// Serves frames from `in_fd` until fewer than four length bytes arrive.
// Throws on undecodable or unparsable requests and on write failures.
void read_loop(int in_fd, int out_fd);

}  // namespace host
