// The Windows back end's portable half. Keep this file free of system headers:
// it is compiled and tested on every host; windows/win.cpp only binds SystemCalls.
#include "win.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "os.h"
#include "settings.h"
#include "unicode.h"
#include "utility_log.h"

namespace win {

// ---- Text ------------------------------------------------------------------

namespace {

bool is_word_character(char32_t cp) {
  return cp == '_' || unicode::is_letter(cp) || unicode::is_decimal_digit(cp);
}

// The end of the run of decimal digits that starts at `i` (i itself when none).
std::size_t digit_run_end(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    std::size_t next = i;
    if (!unicode::is_decimal_digit(unicode::next_code_point(text, next))) break;
    i = next;
  }
  return i;
}

// The end of "digits" "." "digits" starting at `i` after a dot, or npos.
std::size_t dotted_run_end(std::string_view text, std::size_t i) {
  if (i >= text.size() || text[i] != '.') return std::string_view::npos;
  const std::size_t end = digit_run_end(text, i + 1);
  return end == i + 1 ? std::string_view::npos : end;
}

}  // namespace

// ---- Decisions -------------------------------------------------------------

std::optional<std::string> find_version_mark(std::string_view value) {
  for (std::size_t v = value.find('v'); v != std::string_view::npos; v = value.find('v', v + 1)) {
    const std::size_t start = v + 1;
    const std::size_t first = digit_run_end(value, start);
    if (first == start) continue;
    const std::size_t second = dotted_run_end(value, first);
    if (second == std::string_view::npos) continue;
    const std::size_t third = dotted_run_end(value, second);
    if (third == std::string_view::npos) continue;
    const std::size_t fourth = dotted_run_end(value, third);
    const std::size_t end = fourth == std::string_view::npos ? third : fourth;
    return std::string(value.substr(start, end - start));
  }
  return std::nullopt;
}

std::optional<std::string> scheme_from_sub_key(std::string_view name, std::string_view opener_mask) {
  for (std::size_t at = name.find(opener_mask); at != std::string_view::npos; at = name.find(opener_mask, at + 1)) {
    const std::size_t start = at + opener_mask.size();
    std::size_t end = start;
    while (end < name.size()) {
      std::size_t next = end;
      if (!is_word_character(unicode::next_code_point(name, next))) break;
      end = next;
    }
    if (name.substr(end, 4) == ".exe") return std::string(name.substr(start, end - start));
  }
  return std::nullopt;
}

bool is_well_formed_scheme(std::string_view name) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.empty() || !is_alpha(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

std::string opener_path_from_command(std::string_view command, std::string_view protocol_name) {
  if (command.empty()) return {};
  const std::size_t open = command.find('"');
  if (open == std::string_view::npos)
    throw std::runtime_error("The command registered for '" + std::string(protocol_name) +
                             "' names no executable in quotation marks: " + std::string(command));
  const std::size_t close = command.find('"', open + 1);
  return std::string(command.substr(open + 1, close == std::string_view::npos ? std::string_view::npos
                                                                                : close - open - 1));
}

namespace {

void append_quoted(std::string& out, std::string_view argument) {
  out += '"';
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quotation mark; there each one is doubled
    // and one more escapes the mark itself.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');  // they stand before the closing mark
  out += '"';
}

}  // namespace

std::string quote_argument(std::string_view argument) {
  std::string out;
  append_quoted(out, argument);
  return out;
}

std::string opener_command_line(std::string_view opener_path, std::string_view url) {
  std::string line;
  line.reserve(opener_path.size() + url.size() + 8);
  line.append(1, '"').append(opener_path).append("\" ");
  append_quoted(line, url);
  return line;
}

namespace {

bool ends_with_batch_extension(std::string_view name) {
  const std::size_t end = name.find_last_not_of(". ");
  if (end == std::string_view::npos || end < 3) return false;
  std::string extension(name.substr(end - 3, 4));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return extension == ".bat" || extension == ".cmd";
}

}  // namespace

bool is_batch_file(std::string_view path) {
  // A trailing "\" or "\." still names the file before it.
  const std::size_t end = path.find_last_not_of(". \\/");
  if (end == std::string_view::npos) return false;
  path = path.substr(0, end + 1);
  const std::size_t separator = path.find_last_of("\\/");
  std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  // A drive ("C:x.bat") or a stream ("x.bat::$DATA", "x.exe:y.cmd"): whichever
  // part the system takes the extension from, none may be a batch name.
  while (true) {
    const std::size_t colon = name.find(':');
    if (ends_with_batch_extension(name.substr(0, colon))) return true;
    if (colon == std::string_view::npos) return false;
    name.remove_prefix(colon + 1);
  }
}

void check_launch(std::string_view opener_path, std::string_view url, std::string_view command_line) {
  if (is_batch_file(opener_path))
    throw std::runtime_error("The opener '" + std::string(opener_path) +
                             "' is a batch file and is not started: the command interpreter that would run it "
                             "expands and splits the URL even inside quotation marks");
  if (url.find('\0') != std::string_view::npos)
    throw std::runtime_error("The URL holds a NUL character, which would end the opener's command line there");
  const std::size_t units = unicode::utf16_length(command_line) + 1;
  if (units > max_command_line_units)
    throw std::runtime_error("The opener's command line is " + std::to_string(units) +
                             " UTF-16 units long with its terminating NUL, over the system's limit of " +
                             std::to_string(max_command_line_units));
}

std::optional<std::u16string> registry_string(const RegistryValue& value) {
  if (value.type != reg_sz && value.type != reg_expand_sz) return std::nullopt;
  std::u16string text;
  text.reserve(value.data.size() / 2);
  for (std::size_t i = 0; i + 1 < value.data.size(); i += 2) {
    const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                                (static_cast<unsigned char>(value.data[i + 1]) << 8));
    if (unit == 0) break;
    text += unit;
  }
  return text;
}

// ---- Discovery and launch over a table -------------------------------------

namespace {

// An open registry key, closed when it goes out of scope.
class OpenKey {
 public:
  OpenKey(const SystemCalls& calls, KeyHandle parent, const std::u16string& path)
      : calls_(calls), key_(calls.open_key(parent, path)) {}
  ~OpenKey() { calls_.close_key(key_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  KeyHandle get() const { return key_; }

 private:
  const SystemCalls& calls_;
  KeyHandle key_;
};

// A started process, its handle closed when it goes out of scope.
class StartedProcess {
 public:
  StartedProcess(const SystemCalls& calls, ProcessHandle process) : calls_(calls), process_(process) {}
  ~StartedProcess() { calls_.close_process(process_); }
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ProcessHandle get() const { return process_; }

 private:
  const SystemCalls& calls_;
  ProcessHandle process_;
};

std::u16string command_key_path(std::string_view scheme) {
  return unicode::to_utf16(std::string(scheme) + "\\shell\\open\\command");
}

// The unnamed value of "<scheme>\shell\open\command"; a registry failure
// propagates as SystemError.
RegistryValue read_command(const SystemCalls& calls, std::string_view scheme) {
  const OpenKey key(calls, nullptr, command_key_path(scheme));
  return calls.query_value(key.get(), u"");
}

}  // namespace

std::vector<std::string> get_supported_schemes_from_registry(const SystemCalls& calls) {
  std::vector<std::string> supported;
  for (const std::string_view scheme : settings::OFFICE_URI_SCHEMES) {
    try {
      const std::optional<std::u16string> command = registry_string(read_command(calls, scheme));
      if (command && !command->empty()) supported.emplace_back(scheme);
    } catch (const SystemError&) {
      // A scheme whose key or value cannot be read is simply not supported.
    }
  }
  return supported;
}

utility::ProtocolList get_protocols_from_registry(const SystemCalls& calls, const std::string& major_version,
                                                  const std::string& opener_mask) {
  const OpenKey applications(calls, nullptr, u"Applications");
  const std::uint32_t count = calls.count_sub_keys(applications.get());
  utility::ProtocolList protocols;
  for (std::uint32_t index = 0; index < count; ++index) {
    std::u16string name16;
    std::optional<std::u16string> friendly;
    try {
      name16 = calls.sub_key_name(applications.get(), index);
      if (!unicode::from_utf16(name16).starts_with(opener_mask)) continue;
      const OpenKey sub_key(calls, applications.get(), name16);
      friendly = registry_string(calls.query_value(sub_key.get(), u"FriendlyAppName"));
    } catch (const SystemError&) {
      continue;  // registry failures skip this index only
    }
    // A FriendlyAppName that is no string holds no version to search.
    if (!friendly) continue;
    const std::string friendly_app_name = unicode::from_utf16(*friendly);
    const std::optional<std::string> version = find_version_mark(friendly_app_name);
    if (!version) throw std::runtime_error("Can't get version from: " + friendly_app_name + " ");
    if (version->substr(0, version->find('.')) != major_version) continue;
    // A name without a scheme before ".exe" cannot complete the record.
    const std::optional<std::string> scheme = scheme_from_sub_key(unicode::from_utf16(name16), opener_mask);
    if (!scheme) continue;
    protocols.push_back({*version, *scheme});
  }
  return protocols;
}

std::string get_opener_path_from_registry(const SystemCalls& calls, const std::string& protocol_name) {
  if (!is_well_formed_scheme(protocol_name)) return {};
  RegistryValue value;
  try {
    value = read_command(calls, protocol_name);
  } catch (const SystemError&) {
    return {};
  }
  const std::optional<std::u16string> command = registry_string(value);
  if (!command)
    throw std::runtime_error("The command registered for '" + protocol_name + "' is not a string value");
  return opener_path_from_command(unicode::from_utf16(*command), protocol_name);
}

ProcessHandle start_opener(const SystemCalls& calls, const std::string& command_line) {
  const std::u16string command = unicode::to_utf16(command_line);
  try {
    return calls.create_process(command, detached_process | create_breakaway_from_job);
  } catch (const SystemError& failure) {
    if (failure.code() != error_access_denied) throw;
  }
  // The job forbids breakaway: the opener then lives and dies with the job.
  return calls.create_process(command, detached_process);
}

void open_protocol_thread(const SystemCalls& calls, const std::string& protocol_name, std::string url) {
  try {
    const utility::Logger& logger = utility::get_logger();
    const std::string opener_path = get_opener_path_from_registry(calls, protocol_name);
    const std::string command_line = opener_command_line(opener_path, url);
    logger.debug(command_line);
    check_launch(opener_path, url, command_line);
    const StartedProcess opener(calls, start_opener(calls, command_line));
    const std::uint32_t exit_code = calls.wait_for_exit(opener.get());
    logger.info("Opener returned, " + std::to_string(exit_code));
  } catch (const std::exception& failure) {
    const std::string line = "Launch of '" + protocol_name + "' failed: " + failure.what() + "\n";
    os::write_error(line);
  }
}

namespace {

struct Launch {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

std::mutex launches_mutex;
std::vector<Launch> launches;

// Joins the launches that have ended, so that a long-lived host does not
// collect finished threads.
void reap_finished_launches() {
  auto finished = std::stable_partition(launches.begin(), launches.end(),
                                        [](const Launch& launch) { return !launch.done->load(); });
  for (auto it = finished; it != launches.end(); ++it) it->thread.join();
  launches.erase(finished, launches.end());
}

}  // namespace

std::string open_protocol(const SystemCalls& calls, const std::string& protocol_name, std::string&& url) {
  const std::lock_guard<std::mutex> lock(launches_mutex);
  reap_finished_launches();
  launches.reserve(launches.size() + 1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([&calls, protocol_name, url = std::move(url), done]() mutable {
    open_protocol_thread(calls, protocol_name, std::move(url));
    done->store(true);
  });
  launches.push_back({std::move(thread), std::move(done)});
  return "Success";
}

void wait_for_launch_threads() {
  while (true) {
    std::vector<Launch> running;
    {
      const std::lock_guard<std::mutex> lock(launches_mutex);
      running.swap(launches);
    }
    if (running.empty()) return;
    for (Launch& launch : running) launch.thread.join();
  }
}

}  // namespace win
