#include "host.h"

#include <array>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "failure.h"
#include "frames.h"
#include "json.h"
#include "logging.h"
#include "os.h"
#include "routing.h"
#include "unicode.h"
#include "versions.h"

namespace host {

namespace {

State host_state;
logging::Logger host_logger{"native_host", logging::Level::warning, nullptr};

// Requests larger than the browsers send are refused before anything is read.
constexpr std::uint32_t max_request_bytes = 64u * 1024 * 1024;

// A request as the host reads it: the members it uses, each as the request
// wrote it. The request is read whole (a parse failure ends the host), but
// nothing else of it is kept, so that memory stays within a small multiple of
// the request's size whatever its shape.
struct Request {
  enum Key { act, url, params, b_name, b_ver };
  std::array<json::Field, 5> fields{{{"act"}, {"url"}, {"params"}, {"b_name"}, {"b_ver"}}};
  const json::Field& operator[](Key key) const { return fields[key]; }
};

// The dispatcher, for a request whose members have been read; `request` is
// null when the text was empty, and `kind` is that of its top-level value.
json::Value dispatch(const Request* request, json::Value::Kind kind);

bool is_string(const json::Field& value) { return !value.text.empty() && value.text.front() == '"'; }

// A request value as text, appended to `out`.
void append_value_text(std::string& out, const json::Field& value);

json::Value get_protocols(const Request* request);
json::Value open_protocol(const Request& request);
json::Value init_anon(const Request& request);
// The host's identity, system, back end, log file and command line.
json::Value get_host_info();

}  // namespace

State& state() { return host_state; }

logging::Logger& logger() { return host_logger; }

// ---- The loop -------------------------------------------------------------

void read_loop(int in_fd, int out_fd) {
  const logging::Logger& log = host_logger;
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
      const std::string_view text = payload.view();
      Request request;
      json::Scanned scanned{json::Value::Kind::null, true};
      if (!text.empty()) {
        try {
          scanned = json::scan(text, request.fields);  // checks the text as UTF-8 on the way
        } catch (const json::ParseError&) {
          json::check_utf8(text);  // a text that is not UTF-8 is not logged
          log.info("Got request :", text);
          throw;
        }
      }
      // Printable ASCII needs no escape: the log is spared a search through it.
      if (scanned.printable) log.log_printable(logging::Level::info, {"Got request :", text});
      else log.info("Got request :", text);
      const json::Value response = dispatch(text.empty() ? nullptr : &request, scanned.kind);
      const std::string answer = json::dump(response);
      frames::write_frame(out_fd, answer);
      // The writer's text is printable ASCII.
      log.log_printable(logging::Level::info, {"Sent response :", answer});
    } catch (...) {
      std::throw_with_nested(
          failure::Step("request " + std::to_string(number) + " of " + std::to_string(*length) + " bytes"));
    }
  }
}

int main(int in_fd, int out_fd) {
  try {
    os::binary_standard_streams();
    read_loop(in_fd, out_fd);
  } catch (const std::exception& e) {
    const failure::Described d = failure::describe(e);
    host_logger.log_lines(logging::Level::error, {d.description, d.details});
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

// The first `limit` bytes of the value's text, appended; returns the size of the whole text.
std::size_t append_value_prefix(std::string& out, const json::Field& value, std::size_t limit) {
  if (is_string(value)) return json::string_value_prefix_to(out, value.text, limit);
  return json::compact_prefix_to(out, value.text, limit);
}

std::string value_text(const json::Field& value) {
  std::string text;
  append_value_text(text, value);
  return text;
}

// An act longer than this many characters is shown by its beginning alone.
constexpr std::size_t act_shown_characters = 64;

// Fails for an act that names no action, showing it in single quotes as a
// missing key is shown; an act of more characters is cut after them and
// marked, with its whole size ('abc...' (67108864 bytes)), so that an act of
// many megabytes is neither copied nor logged whole. `head` holds the
// beginning of its text, `size` the size of all of it.
[[noreturn]] void unknown_act(std::string_view head, std::size_t size) {
  std::size_t cut = 0;
  for (std::size_t count = 0; cut < head.size() && count < act_shown_characters; ++count)
    unicode::next_code_point(head, cut);
  if (cut == size) throw failure::MissingKey(head);
  throw std::invalid_argument(failure::quoted_key(std::string(head.substr(0, cut)) + "...") + " (" +
                              std::to_string(size) + " bytes)");
}

json::Value dispatch(const Request* request, json::Value::Kind kind) {
  try {
    if (request == nullptr) throw std::invalid_argument("Empty request");
    if (kind != json::Value::Kind::object) throw std::invalid_argument("Request is not a JSON object");
    const json::Field& act = (*request)[Request::act];
    if (!act.present()) throw failure::MissingKey("act");
    // Enough of the act's text for its first characters (four bytes each at
    // most); only an act that short can name an action.
    std::string head;
    const std::size_t size = append_value_prefix(head, act, 4 * act_shown_characters);
    if (is_string(act) && size == head.size()) {
      if (head == "get_protocols") return get_protocols(request);
      if (head == "open_protocol") return open_protocol(*request);
      if (head == "init_anon") return init_anon(*request);
      if (head == "get_host_info") return get_host_info();
    }
    unknown_act(head, size);
  } catch (const std::exception& e) {
    host_logger.log(logging::Level::error, {"switch_actions error: ", e.what()});
  }
  return get_protocols(nullptr);
}

void log_params(const Request* request) {
  if (request == nullptr) return;
  const json::Field* keys[] = {&(*request)[Request::b_name], &(*request)[Request::b_ver]};
  // In the order the keys stand in the request.
  if (keys[1]->first < keys[0]->first) std::swap(keys[0], keys[1]);
  std::string decoded[2];
  std::string_view texts[2];
  std::size_t count = 0;
  for (const json::Field* key : keys) {
    if (!key->present()) continue;
    // A string without escapes is logged where it stands in the request.
    if (is_string(*key) && key->text.find('\\') == std::string_view::npos) {
      texts[count] = key->text.substr(1, key->text.size() - 2);
    } else {
      decoded[count] = value_text(*key);
      texts[count] = decoded[count];
    }
    ++count;
  }
  // Logged in parts: a browser name of many megabytes is not copied again.
  if (count == 2) host_logger.log(logging::Level::info, {texts[0], " ", texts[1]});
  else if (count == 1) host_logger.info(texts[0]);
}

json::Value get_protocols(const Request* request) {
  log_params(request);
  json::Array schemes;
  for (std::string& scheme : routing::get_supported_schemes()) schemes.emplace_back(std::move(scheme));
  return json::Object{{"supportedSchemes", std::move(schemes)}, {"protocols", host_state.protocols_json}};
}

json::Value open_protocol(const Request& request) {
  const json::Field& url = request[Request::url];
  if (!url.present()) throw failure::MissingKey("url");
  if (!is_string(url)) throw std::invalid_argument("'url' is not text");
  // Decoded once and moved into the launch, which keeps no other copy.
  std::string text = json::string_value(url.text);
  const std::string scheme = text.substr(0, text.find(':'));
  return json::Object{{"cmd_result", routing::open_protocol(scheme, std::move(text))}};
}

json::Value init_anon(const Request& request) {
  try {
    const std::string protocol_name = versions::get_highest_protocol(host_state.protocols);
    const json::Field& params = request[Request::params];
    if (!params.present()) throw failure::MissingKey("params");
    // Built in one piece: the parameters may be most of a request of many megabytes.
    // Dispatch comes here only for an act that reads "init_anon".
    constexpr std::string_view act_part = ":act=init_anon;ItemUrl=NONE;";
    std::string url;
    url.reserve(protocol_name.size() + act_part.size() + params.text.size() + 8);
    url.append(protocol_name).append(act_part);
    append_value_text(url, params);
    host_logger.log(logging::Level::debug, {"run_protocol('", protocol_name, "', '", url, "')"});
    return json::Object{{"cmd_result", routing::open_protocol(protocol_name, std::move(url))}};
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
      {"backEnd", routing::back_end_name()},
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

}  // namespace

}  // namespace host
