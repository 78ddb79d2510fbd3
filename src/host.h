// The native messaging host: the framed message loop on standard input and
// output, the dispatcher and its three actions. Start-up is in startup.h.
#pragma once

#include <string>
#include <string_view>

#include "json.h"
#include "utility.h"

namespace host {

inline constexpr std::string_view OPENER_MASK = "Kestrix.Lumbrook.";

// Values fixed during start-up and only read afterwards.
struct State {
  std::string app_name;
  std::string version;
  std::string company_name;
  std::string opener_mask;
  std::string log_file_default;
  std::string major_version;
  utility::ProtocolList protocols;
  std::string protocols_json;  // to_json(protocols), rendered once
};
State& state();

// The logger "native_host" that the host logs through.
utility::Logger& logger();

// configure_io() and read_loop() under one guard: 0 at end of input; a failure
// is logged with its details, written to standard error and answered with 1.
int main(int in_fd = 0, int out_fd = 1);

// Serves frames from `in_fd` until fewer than four length bytes arrive.
// Throws on undecodable or unparsable requests and on write failures.
void read_loop(int in_fd, int out_fd);

// Writes one answer as a frame: 4-byte native-order length, then the text.
void send_message(int out_fd, std::string_view message_text);

json::Value switch_actions(std::string_view request);
json::Value get_protocols(const json::Value* request);
json::Value open_protocol(const json::Value& request);
json::Value init_anon(const json::Value& request);
void log_params(const json::Value* request);

// A request value as text: a string as it stands, anything else as JSON text.
std::string value_text(const json::Value& value);

}  // namespace host
