#include "host.h"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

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

std::string value_text(const json::Value& value) {
  return value.is_string() ? value.as_string() : json::dump(value);
}

json::Value switch_actions(std::string_view request) {
  json::check_utf8(request);
  return dispatch(request);
}

namespace {
json::Value dispatch(std::string_view request) {
  json::Value parsed;
  const bool have_request = !request.empty();
  if (have_request) parsed = json::parse_checked_utf8(request);  // a parse failure ends the host
  try {
    if (!have_request) throw std::invalid_argument("Empty request");
    if (!parsed.is_object()) throw std::invalid_argument("Request is not a JSON object");
    const json::Value* act = parsed.find("act");
    if (act == nullptr) throw failure::MissingKey("act");
    const std::string name = value_text(*act);
    if (act->is_string()) {
      if (name == "get_protocols") return get_protocols(&parsed);
      if (name == "open_protocol") return open_protocol(parsed);
      if (name == "init_anon") return init_anon(parsed);
    }
    throw failure::MissingKey(name);
  } catch (const std::exception& e) {
    host_logger.error(std::string("switch_actions error: ") + e.what());
  }
  return get_protocols(nullptr);
}
}  // namespace

void log_params(const json::Value* request) {
  if (request == nullptr || !request->is_object()) return;
  std::string text;
  for (const auto& [key, value] : request->as_object()) {
    if (key == "b_name" || key == "b_ver") {
      text += value_text(value);
      text += ' ';
    }
  }
  if (!text.empty()) {
    text.pop_back();
    host_logger.info(text);
  }
}

json::Value get_protocols(const json::Value* request) {
  log_params(request);
  json::Array schemes;
  for (std::string& scheme : utility::get_supported_schemes()) schemes.emplace_back(std::move(scheme));
  return json::Object{{"supportedSchemes", std::move(schemes)}, {"protocols", host_state.protocols_json}};
}

json::Value open_protocol(const json::Value& request) {
  const json::Value* url = request.find("url");
  if (url == nullptr) throw failure::MissingKey("url");
  if (!url->is_string()) throw std::invalid_argument("'url' is not text");
  const std::string& text = url->as_string();
  const std::string scheme = text.substr(0, text.find(':'));
  return json::Object{{"cmd_result", utility::run_protocol(scheme, text)}};
}

json::Value init_anon(const json::Value& request) {
  try {
    const std::string protocol_name = utility::get_highest_protocol(host_state.protocols);
    const json::Value* act = request.find("act");
    if (act == nullptr) throw failure::MissingKey("act");
    const json::Value* params = request.find("params");
    if (params == nullptr) throw failure::MissingKey("params");
    const std::string url = protocol_name + ":act=" + value_text(*act) + ";ItemUrl=NONE;" + value_text(*params);
    host_logger.debug("run_protocol('" + protocol_name + "', '" + url + "')");
    return json::Object{{"cmd_result", utility::run_protocol(protocol_name, url)}};
  } catch (const std::exception& e) {
    host_logger.error(e.what());
    return json::Object{{"cmd_result", e.what()}};
  }
}

}  // namespace host
