#include "host.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>
#include <vector>

#if defined(__GNUC__) || defined(__clang__)
#include <cxxabi.h>

#include <cstdlib>
#endif

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include "identity.h"

namespace host {

namespace {

State host_state;
utility::Logger host_logger{"native_host", utility::Level::warning, nullptr};

// Requests larger than the browsers send are refused before anything is read.
constexpr std::uint32_t max_request_bytes = 64u * 1024 * 1024;

constexpr std::string_view got_request = "Got request :";

// ---- Failure details ------------------------------------------------------

// A step of the loop, wrapped around a failure that passes through it.
class Context : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
#if defined(__GNUC__) || defined(__clang__)
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status == 0 && demangled != nullptr) {
    std::string name(demangled);
    std::free(demangled);
    return name;
  }
#endif
  return mangled;
}

struct Described {
  std::string description;
  std::string details;
};

// The innermost failure's description, and the steps that led to it. The
// texts are taken while each failure is at hand: a rethrown one may be a copy.
Described describe(const std::exception& outer) {
  std::vector<std::string> steps{outer.what()};
  std::string kind = type_name(outer);
  std::exception_ptr next;
  try {
    std::rethrow_if_nested(outer);
  } catch (...) {
    next = std::current_exception();
  }
  while (next) {
    std::exception_ptr inner;
    try {
      std::rethrow_exception(next);
    } catch (const std::exception& e) {
      steps.emplace_back(e.what());
      kind = type_name(e);
      try {
        std::rethrow_if_nested(e);
      } catch (...) {
        inner = std::current_exception();
      }
    } catch (...) {
      steps.emplace_back("unknown failure");
      kind = "unknown";
    }
    next = inner;
  }
  Described d;
  d.description = steps.back();
  d.details = "Traceback (outermost first):";
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) d.details += "\n  " + steps[i];
  d.details += "\n" + kind + ": " + d.description;
  return d;
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// ---- Frames ---------------------------------------------------------------

#ifdef _WIN32
using ssize_type = int;
ssize_type read_fd(int fd, char* buffer, std::size_t size) {
  return _read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
ssize_type write_fd(int fd, const char* buffer, std::size_t size) {
  return _write(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}
#else
using ssize_type = ssize_t;
ssize_type read_fd(int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); }
ssize_type write_fd(int fd, const char* buffer, std::size_t size) { return ::write(fd, buffer, size); }
#endif

// Standard input, read in large blocks so that pipelined frames cost one
// system call for many requests.
struct Input {
  int fd;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
  std::size_t pos = 0;
  std::size_t end = 0;
  bool ended = false;

  // Reads more into the empty buffer; false at end of input.
  bool refill() {
    pos = end = 0;
    while (!ended) {
      const ssize_type n = read_fd(fd, buffer.data(), buffer.size());
      if (n > 0) {
        end = static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) ended = true;
      else if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Can't read standard input");
    }
    return false;
  }
};

// Bytes that grow without being cleared first: a request of many megabytes
// is written once, by the read that fills it.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::size_t capacity = 0;

  void reserve(std::size_t wanted) {
    if (wanted <= capacity) return;
    auto grown = std::make_unique_for_overwrite<char[]>(wanted);
    if (size > 0) std::memcpy(grown.get(), data.get(), size);
    data = std::move(grown);
    capacity = wanted;
  }
  void assign(std::string_view text) {
    size = 0;
    reserve(text.size());
    std::memcpy(data.get(), text.data(), text.size());
    size = text.size();
  }
  std::string_view view() const { return {data.get(), size}; }
};

// Appends up to `count` bytes to `out`, fewer when the input ends first.
void read_into(Input& in, Bytes& out, std::size_t count) {
  const std::size_t target = out.size + count;
  // The buffer grows as the bytes arrive, never to an announced length up front.
  auto make_room = [&](std::size_t need) {
    if (out.capacity < need) out.reserve(std::min(target, std::max(need, out.capacity * 2)));
  };
  while (out.size < target) {
    if (in.pos < in.end) {
      const std::size_t take = std::min(in.end - in.pos, target - out.size);
      make_room(out.size + take);
      std::memcpy(out.data.get() + out.size, in.buffer.data() + in.pos, take);
      in.pos += take;
      out.size += take;
    } else if (target - out.size >= in.buffer.size() && !in.ended) {
      // Large payloads go straight into their own buffer, not through ours.
      make_room(out.size + in.buffer.size());
      const std::size_t room = std::min(out.capacity, target) - out.size;
      const ssize_type n = read_fd(in.fd, out.data.get() + out.size, room);
      if (n > 0) out.size += static_cast<std::size_t>(n);
      else if (n == 0) in.ended = true;
      else if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "Can't read standard input");
    } else if (!in.refill()) {
      break;
    }
  }
}

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_type n = write_fd(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "Can't write to standard output");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// ---- Start-up -------------------------------------------------------------

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;  // an empty folder is the working folder
#ifdef _WIN32
  const bool has_separator = !folder.empty() && (folder.back() == '\\' || folder.back() == '/');
  return has_separator ? folder + name : folder + "\\" + name;
#else
  const bool has_separator = !folder.empty() && folder.back() == '/';
  return has_separator ? folder + name : folder + "/" + name;
#endif
}

std::string company_word(const std::string& company_name) {
  std::string word = company_name.substr(0, company_name.find(','));
  for (char& c : word) {
    if (c == ' ') c = '_';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

std::string required_env(const char* name) {
  std::optional<std::string> value = utility::get_env(name);
  if (!value) throw utility::KeyError(name);
  return *value;
}

std::string log_file_path(const std::string& system, const std::string& default_log_file_name) {
  if (system == "Windows") return join_path(required_env("TEMP"), default_log_file_name);
  if (system == "Linux" || system == "Darwin") {
    const std::string folder = join_path(required_env("HOME"), "." + company_word(host_state.company_name));
    return join_path(utility::create_folder_if_not_exist(folder + "/"), default_log_file_name);
  }
  return default_log_file_name;
}

// The product identity from the executable's own version resource; the first
// missing property ends the takeover, keeping what was taken before it.
void take_identity_from_resource() {
  std::map<std::string, std::string> info;
  try {
    info = utility::get_product_info(utility::own_program_path());
  } catch (const std::exception&) {
    return;
  }
  const std::array<std::pair<const char*, std::string*>, 3> takeover = {{
      {"ProductName", &host_state.app_name},
      {"FileVersion", &host_state.version},
      {"CompanyName", &host_state.company_name},
  }};
  for (const auto& [property, field] : takeover) {
    auto it = info.find(property);
    if (it == info.end()) return;
    *field = it->second;
  }
}

std::string os_description() {
#ifdef _WIN32
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get_version = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                                 reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                           : nullptr;
  if (get_version == nullptr || get_version(&info) != 0) return "Windows";
  return "Windows " + std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
         std::to_string(info.dwBuildNumber);
#else
  struct utsname name {};
  if (uname(&name) != 0) return utility::running_system_name();
  return std::string(name.sysname) + " " + name.release + " " + name.version + " " + name.machine;
#endif
}

std::string runtime_description() {
  std::string text = "C++ " + std::to_string(__cplusplus);
#if defined(__clang__)
  text += ", clang " __clang_version__;
#elif defined(__GNUC__)
  text += ", GCC " __VERSION__;
#elif defined(_MSC_VER)
  text += ", MSVC " + std::to_string(_MSC_VER);
#endif
  return text;
}

}  // namespace

State& state() { return host_state; }

// ---- The loop -------------------------------------------------------------

namespace {
// switch_actions for text that has been checked as UTF-8 already.
json::Value dispatch(std::string_view request);
}  // namespace

void send_message(int out_fd, std::string_view message_text) {
  const auto length = static_cast<std::uint32_t>(message_text.size());
  std::string frame(4 + message_text.size(), '\0');
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, message_text.data(), message_text.size());
  write_all(out_fd, frame.data(), frame.size());
}

void read_loop(int in_fd, int out_fd) {
  const utility::Logger& logger = host_logger;
  Input in{in_fd};
  // The request is read behind the log line's prefix, so that logging it
  // copies nothing, even for requests of many megabytes.
  Bytes line, length_bytes;
  for (std::uint64_t number = 1;; ++number) {
    length_bytes.size = 0;
    read_into(in, length_bytes, 4);
    if (length_bytes.size < 4) {
      logger.info("Exiting!");
      return;
    }
    std::uint32_t length;
    std::memcpy(&length, length_bytes.data.get(), 4);
    try {
      if (length > max_request_bytes)
        throw std::length_error("Request of " + std::to_string(length) + " bytes is larger than the limit of " +
                                std::to_string(max_request_bytes) + " bytes");
      line.assign(got_request);
      read_into(in, line, length);
      const std::string_view request = line.view().substr(got_request.size());
      json::check_utf8(request);
      logger.info(line.view());
      const json::Value response = dispatch(request);
      const std::string text = utility::to_json(response);
      send_message(out_fd, text);
      logger.info("Sent response :" + text);
    } catch (...) {
      std::throw_with_nested(
          Context("read_loop: request " + std::to_string(number) + " of " + std::to_string(length) + " bytes"));
    }
  }
}

int main(int in_fd, int out_fd) {
  try {
    utility::configure_io();
    read_loop(in_fd, out_fd);
  } catch (const std::exception& failure) {
    const Described d = describe(failure);
    host_logger.error(d.description + "\n" + d.details);
    write_stderr(d.description + "\n" + d.details + "\n");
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
    if (act == nullptr) throw utility::KeyError("act");
    const std::string name = value_text(*act);
    if (act->is_string()) {
      if (name == "get_protocols") return get_protocols(&parsed);
      if (name == "open_protocol") return open_protocol(parsed);
      if (name == "init_anon") return init_anon(parsed);
    }
    throw utility::KeyError(name);
  } catch (const std::exception& failure) {
    host_logger.error(std::string("switch_actions error: ") + failure.what());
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
  if (url == nullptr) throw utility::KeyError("url");
  if (!url->is_string()) throw std::invalid_argument("'url' is not text");
  const std::string& text = url->as_string();
  const std::string scheme = text.substr(0, text.find(':'));
  return json::Object{{"cmd_result", utility::run_protocol(scheme, text)}};
}

json::Value init_anon(const json::Value& request) {
  try {
    const std::string protocol_name = utility::get_highest_protocol(host_state.protocols);
    const json::Value* act = request.find("act");
    if (act == nullptr) throw utility::KeyError("act");
    const json::Value* params = request.find("params");
    if (params == nullptr) throw utility::KeyError("params");
    const std::string url = protocol_name + ":act=" + value_text(*act) + ";ItemUrl=NONE;" + value_text(*params);
    host_logger.debug("run_protocol('" + protocol_name + "', '" + url + "')");
    return json::Object{{"cmd_result", utility::run_protocol(protocol_name, url)}};
  } catch (const std::exception& failure) {
    host_logger.error(failure.what());
    return json::Object{{"cmd_result", failure.what()}};
  }
}

// ---- Start-up -------------------------------------------------------------

int run(int /*argc*/, char** /*argv*/) {
#ifndef _WIN32
  // A browser that went away must end in the failure path, not in SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const utility::Logger& logger = host_logger;
  const char* step = "setting the product identity";
  try {
    host_state.app_name = identity::APP_NAME;
    host_state.version = identity::VERSION;
    host_state.company_name = identity::COMPANY_NAME;
    host_state.opener_mask = std::string(OPENER_MASK);

    const std::string system = utility::running_system_name();
    if (system == "Windows") take_identity_from_resource();

    std::string default_log_file_name = host_state.app_name;
    std::replace(default_log_file_name.begin(), default_log_file_name.end(), ' ', '_');
    default_log_file_name += ".log";
    step = "finding the log folder";
    host_state.log_file_default = log_file_path(system, default_log_file_name);

    step = "opening the log file";
    utility::configure_logger(host_logger, host_state.log_file_default);
    logger.info("Product Info:");
    logger.info("\tApp Name: " + host_state.app_name);
    logger.info("\tVersion: " + host_state.version);
    logger.info("\tCompany Name: " + host_state.company_name);
    logger.info("\tOpener Mask: " + host_state.opener_mask);

    step = "discovering the opener schemes";
    host_state.major_version = utility::get_major_version(host_state.version);
    host_state.protocols = utility::get_protocols_internal(host_state.major_version, host_state.opener_mask);
    host_state.protocols_json = utility::to_json(host_state.protocols);

    logger.info("\tMajor Version: " + host_state.major_version);
    logger.info("\tProtocol Names: " + host_state.protocols_json);
    logger.info("\tOS: " + os_description());
    logger.info("\tRuntime: " + runtime_description());
  } catch (const std::exception& failure) {
    // Start-up failures are not logged: the log may be what failed.
    const Described d = describe(failure);
    write_stderr(d.description + "\nTraceback (outermost first):\n  start-up: " + step + "\n" +
                 d.details.substr(d.details.find('\n') + 1) + "\n");
    utility::wait_for_launches();
    return 1;
  }
  const int status = main();
  utility::wait_for_launches();
  return status;
}

}  // namespace host

#ifndef NATIVE_HOST_NO_ENTRY
int main(int argc, char** argv) { return host::run(argc, argv); }
#endif
