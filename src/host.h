// The native messaging host: the framed message loop on standard input and
// output, the dispatcher and its three actions. Start-up is in startup.h.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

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
  std::vector<std::string> arguments;  // what the browser passed on the command line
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

// A request as the host reads it: the members it uses, each as the request
// wrote it. The request is read whole (a parse failure ends the host), but
// nothing else of it is kept, so that memory stays within a small multiple of
// the request's size whatever its shape.
struct Request {
  enum Key { act, url, params, b_name, b_ver };
  std::array<json::Field, 5> fields{{{"act"}, {"url"}, {"params"}, {"b_name"}, {"b_ver"}}};
  const json::Field& operator[](Key key) const { return fields[key]; }
};

json::Value switch_actions(std::string_view request);
json::Value get_protocols(const Request* request);
json::Value open_protocol(const Request& request);
json::Value init_anon(const Request& request);
// The host's identity, system, back end, log file and command line.
json::Value get_host_info();
void log_params(const Request* request);

// A request value as text: a string as it stands, anything else as its JSON
// text as the request wrote it, without the blanks between its tokens.
std::string value_text(const json::Field& value);

}  // namespace host
