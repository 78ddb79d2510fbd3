#include "host.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "backend.h"
#include "failure.h"
#include "frames.h"
#include "os.h"

namespace host {

namespace {

State host_state;
utility::Logger host_logger{"native_host", utility::Level::warning, nullptr};

// Requests larger than the browsers send are refused before anything is read.
constexpr std::uint32_t max_request_bytes = 64u * 1024 * 1024;

// switch_actions for text that has been checked as UTF-8 already.
json::Value dispatch(std::string_view request);

bool is_string(const json::Field& value) { return !value.text.empty() && value.text.front() == '"'; }

// A request value as text, appended to `out`.
void append_value_text(std::string& out, const json::Field& value);

}  // namespace

State& state() { return host_state; }

utility::Logger& logger() { return host_logger; }

// ---- The loop -------------------------------------------------------------

void send_message(int out_fd, std::string_view message_text) { frames::write_frame(out_fd, message_text); }

void read_loop(int in_fd, int out_fd) {
  const utility::Logger& log = host_logger;
  frames::Input in(in_fd);
  frames::Bytes payload;
  for (std::uint64_t number = 1;; ++number) {
    const std::optional<std::uint32_t> length = frames::read_length(in);
    if (!length) {
      log.info("Exiting!");
      return;
    }
    try {
      if (*length > max_request_bytes)
        throw std::length_error("Request of " + std::to_string(*length) + " bytes is larger than the limit of " +
                                std::to_string(max_request_bytes) + " bytes");
      payload.size = 0;
      frames::read_payload(in, payload, *length);
      const std::string_view request = payload.view();
      json::check_utf8(request);
      log.info("Got request :", request);
      const json::Value response = dispatch(request);
      const std::string text = utility::to_json(response);
      send_message(out_fd, text);
      log.info("Sent response :", text);
    } catch (...) {
      std::throw_with_nested(
          failure::Step("request " + std::to_string(number) + " of " + std::to_string(*length) + " bytes"));
    }
  }
}

int main(int in_fd, int out_fd) {
  try {
    utility::configure_io();
    read_loop(in_fd, out_fd);
  } catch (const std::exception& e) {
    const failure::Described d = failure::describe(e);
    host_logger.log_lines(utility::Level::error, {d.description, d.details});
    os::write_error(d.description + "\n" + d.details + "\n");
    return 1;
  }
  return 0;
}

// ---- Dispatch -------------------------------------------------------------

namespace {
void append_value_text(std::string& out, const json::Field& value) {
  if (is_string(value)) json::string_value_to(out, value.text);
  else json::compact_to(out, value.text);
}
}  // namespace

std::string value_text(const json::Field& value) {
  std::string text;
  append_value_text(text, value);
  return text;
}

json::Value switch_actions(std::string_view request) {
  json::check_utf8(request);
  return dispatch(request);
}

namespace {

json::Value dispatch(std::string_view text) {
  Request request;
  const bool have_request = !text.empty();
  json::Value::Kind kind = json::Value::Kind::null;
  if (have_request) kind = json::scan_checked_utf8(text, request.fields);  // a parse failure ends the host
  try {
    if (!have_request) throw std::invalid_argument("Empty request");
    if (kind != json::Value::Kind::object) throw std::invalid_argument("Request is not a JSON object");
    const json::Field& act = request[Request::act];
    if (!act.present()) throw failure::MissingKey("act");
    const std::string name = value_text(act);
    if (is_string(act)) {
      if (name == "get_protocols") return get_protocols(&request);
      if (name == "open_protocol") return open_protocol(request);
      if (name == "init_anon") return init_anon(request);
      if (name == "get_host_info") return get_host_info();
    }
    throw failure::MissingKey(name);
  } catch (const std::exception& e) {
    host_logger.log(utility::Level::error, {"switch_actions error: ", e.what()});
  }
  return get_protocols(nullptr);
}

}  // namespace

void log_params(const Request* request) {
  if (request == nullptr) return;
  const json::Field* keys[] = {&(*request)[Request::b_name], &(*request)[Request::b_ver]};
  // In the order the keys stand in the request.
  if (keys[1]->first < keys[0]->first) std::swap(keys[0], keys[1]);
  std::string texts[2];
  std::size_t count = 0;
  for (const json::Field* key : keys)
    if (key->present()) texts[count++] = value_text(*key);
  // Logged in parts: a browser name of many megabytes is not copied again.
  if (count == 2) host_logger.log(utility::Level::info, {texts[0], " ", texts[1]});
  else if (count == 1) host_logger.info(texts[0]);
}

json::Value get_protocols(const Request* request) {
  log_params(request);
  json::Array schemes;
  for (std::string& scheme : utility::get_supported_schemes()) schemes.emplace_back(std::move(scheme));
  return json::Object{{"supportedSchemes", std::move(schemes)}, {"protocols", host_state.protocols_json}};
}

json::Value open_protocol(const Request& request) {
  const json::Field& url = request[Request::url];
  if (!url.present()) throw failure::MissingKey("url");
  if (!is_string(url)) throw std::invalid_argument("'url' is not text");
  const std::string text = json::string_value(url.text);
  const std::string scheme = text.substr(0, text.find(':'));
  return json::Object{{"cmd_result", utility::run_protocol(scheme, text)}};
}

json::Value init_anon(const Request& request) {
  try {
    const std::string protocol_name = utility::get_highest_protocol(host_state.protocols);
    const json::Field& act = request[Request::act];
    if (!act.present()) throw failure::MissingKey("act");
    const json::Field& params = request[Request::params];
    if (!params.present()) throw failure::MissingKey("params");
    // Built in one piece: the parameters may be most of a request of many megabytes.
    const std::string act_text = value_text(act);
    std::string url;
    url.reserve(protocol_name.size() + act_text.size() + params.text.size() + 32);
    url.append(protocol_name).append(":act=").append(act_text).append(";ItemUrl=NONE;");
    append_value_text(url, params);
    host_logger.log(utility::Level::debug, {"run_protocol('", protocol_name, "', '", url, "')"});
    return json::Object{{"cmd_result", utility::run_protocol(protocol_name, url)}};
  } catch (const std::exception& e) {
    host_logger.error(e.what());
    return json::Object{{"cmd_result", e.what()}};
  }
}

json::Value get_host_info() {
  const os::Machine machine = os::machine();
  json::Array arguments;
  for (const std::string& argument : host_state.arguments) arguments.emplace_back(argument);
  json::Object answer = {
      {"appName", host_state.app_name},
      {"version", host_state.version},
      {"companyName", host_state.company_name},
      {"system", os::system_name()},
      {"systemVersion", os::system_description()},
      {"architecture", machine.system},
      {"programArchitecture", machine.program},
      {"emulated", machine.emulated},
      {"backEnd", backend::native.serves.empty() ? std::string("none") : std::string(backend::native.serves)},
      {"logFile", host_state.log_file_default},
      {"arguments", std::move(arguments)},
  };
  // Chrome-family browsers pass the caller's origin (on Windows also
  // --parent-window=N); Firefox the manifest's path and the extension's id.
  const std::vector<std::string>& given = host_state.arguments;
  if (!given.empty() && given[0].rfind("chrome-extension://", 0) == 0) {
    answer.emplace_back("origin", given[0]);
    for (const std::string& argument : given)
      if (argument.rfind("--parent-window=", 0) == 0) answer.emplace_back("parentWindow", argument.substr(16));
  } else if (given.size() >= 2) {
    answer.emplace_back("manifestPath", given[0]);
    answer.emplace_back("extensionId", given[1]);
  }
  return answer;
}

}  // namespace host
