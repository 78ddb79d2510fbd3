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

#include "discovery.h"
#include "logging.h"
#include "os.h"
#include "unicode.h"

namespace win {

// ---- Text ------------------------------------------------------------------

namespace {

bool is_word_character(char32_t cp) { return cp == '_' || unicode::is_letter(cp) || unicode::is_decimal_digit(cp); }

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
  return std::string(
      command.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1));
}

namespace {

// Hands `argument` to `emit` quoted by the rules quote_argument states, as
// runs of its own text and of the marks added around and inside it.
template <class Emit>
void emit_quoted(std::string_view argument, Emit&& emit) {
  emit("\"");
  std::size_t backslashes = 0;
  std::size_t run = 0;  // where the text not yet handed on begins
  for (std::size_t i = 0; i < argument.size(); ++i) {
    const char c = argument[i];
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quotation mark; there each one is doubled
    // and one more escapes the mark itself.
    if (c == '"') {
      emit(argument.substr(run, i - run));
      for (std::size_t n = 0; n <= backslashes; ++n) emit("\\");
      run = i;
    }
    backslashes = 0;
  }
  emit(argument.substr(run));
  for (std::size_t n = 0; n < backslashes; ++n) emit("\\");  // they stand before the closing mark
  emit("\"");
}

}  // namespace

std::string quote_argument(std::string_view argument) {
  std::string out;
  emit_quoted(argument, [&](std::string_view text) { out.append(text); });
  return out;
}

std::string opener_command_line(std::string_view opener_path, std::string_view url) {
  std::string line;
  line.reserve(opener_path.size() + url.size() + 8);
  line.append(1, '"').append(opener_path).append("\" ");
  emit_quoted(url, [&](std::string_view text) { line.append(text); });
  return line;
}

std::u16string opener_command_line_utf16(std::string_view opener_path, std::string_view url) {
  std::u16string line;
  // Never fewer units than bytes: enough unless marks or backslashes are escaped.
  line.reserve(opener_path.size() + url.size() + 8);
  line += u'"';
  unicode::append_utf16(line, opener_path);
  line += u"\" ";
  emit_quoted(url, [&](std::string_view text) { unicode::append_utf16(line, text); });
  return line;
}

namespace {

// The parts of a path's file name that the system may take for the program's
// name, as they compare: the last part of the path (a trailing "\" or "\."
// still names the one before it), split at each ":" (a drive, a stream), each
// without the trailing dots and blanks that Windows drops and in lower case.
std::vector<std::string> comparable_names(std::string_view path) {
  std::vector<std::string> names;
  const std::size_t end = path.find_last_not_of(". \\/");
  if (end == std::string_view::npos) return names;
  path = path.substr(0, end + 1);
  const std::size_t separator = path.find_last_of("\\/");
  std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
  while (true) {
    const std::size_t colon = name.find(':');
    const std::string_view part = name.substr(0, colon);
    const std::size_t last = part.find_last_not_of(". ");
    std::string comparable(part.substr(0, last == std::string_view::npos ? 0 : last + 1));
    for (char& c : comparable)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    names.push_back(std::move(comparable));
    if (colon == std::string_view::npos) return names;
    name.remove_prefix(colon + 1);
  }
}

// Programs that run what their arguments name. Started with the URL as their
// one argument, or with the registered arguments dropped, they would let the
// URL choose what runs. The one list of them.
struct Launcher {
  std::string_view name;  // the file name without ".exe", in lower case
  std::string_view why;
};
constexpr Launcher launchers[] = {
    {"cmd", "cmd, the command interpreter, runs the commands its arguments hold"},
    {"command", "command, the old command interpreter, runs the commands its arguments hold"},
    {"powershell", "powershell runs the commands or the script its arguments name"},
    {"powershell_ise", "powershell_ise opens and runs the scripts its arguments name"},
    {"pwsh", "pwsh runs the commands or the script its arguments name"},
    {"wscript", "wscript, the script host, runs the script its arguments name"},
    {"cscript", "cscript, the script host, runs the script its arguments name"},
    {"mshta", "mshta runs the HTML application, scripts and all, that its arguments name or hold"},
    {"rundll32", "rundll32 loads the DLL its arguments name and calls the function they name"},
    {"rundll", "rundll loads the DLL its arguments name and calls the function they name"},
    {"regsvr32", "regsvr32 loads the DLL its arguments name and runs its registration code, or a scriptlet with /i"},
    {"msiexec", "msiexec installs the package its arguments name and runs the package's actions"},
    {"explorer", "explorer opens what its argument names as a double click does, programs included"},
    {"conhost", "conhost starts the command line its arguments hold"},
    {"runas", "runas starts the program its arguments name"},
    {"pcalua", "pcalua starts the program its arguments name"},
    {"forfiles", "forfiles runs the command its arguments hold"},
    {"wmic", "wmic runs the commands its arguments hold, process creation among them"},
    {"msdt", "msdt runs troubleshooters whose parameters, taken from its arguments, can run commands"},
    {"hh", "hh shows the compiled help its argument names, whose pages run scripts"},
    {"cmstp", "cmstp installs the connection profile its arguments name, whose entries run commands"},
    {"msbuild", "msbuild builds the project its arguments name, running the code written in it"},
    {"installutil", "installutil loads the assembly its arguments name and runs its installer code"},
    {"regasm", "regasm loads the assembly its arguments name and runs its registration code"},
    {"regsvcs", "regsvcs loads the assembly its arguments name and runs its registration code"},
    {"bash", "bash runs the commands its arguments hold, in the Linux subsystem"},
    {"wsl", "wsl runs the commands its arguments hold, in the Linux subsystem"},
    {"wt", "wt, the terminal, starts the command line its arguments hold"},
    {"python", "python runs the script its arguments name"},
    {"pythonw", "pythonw runs the script its arguments name"},
    {"py", "py, the Python launcher, runs the script its arguments name"},
    {"pyw", "pyw, the Python launcher, runs the script its arguments name"},
    {"node", "node runs the script its arguments name"},
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool is_batch_file(std::string_view path) {
  // Whichever part of the name the system takes the extension from, none may
  // be a batch name ("C:x.bat", "x.bat::$DATA", "x.exe:y.cmd").
  for (const std::string& name : comparable_names(path))
    if (name.ends_with(".bat") || name.ends_with(".cmd")) return true;
  return false;
}

std::optional<std::string_view> launcher_reason(std::string_view path) {
  const std::vector<std::string> names = comparable_names(path);
  for (const Launcher& launcher : launchers)
    for (const std::string_view name : names)
      if (name == launcher.name ||
          (name.size() == launcher.name.size() + 4 && name.starts_with(launcher.name) && name.ends_with(".exe")))
        return launcher.why;
  return std::nullopt;
}

bool is_absolute_path(std::string_view path) {
  const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 3 && is_alpha(path[0]) && path[1] == ':' && path[2] == '\\') return true;
  if (!path.starts_with("\\\\")) return false;
  const std::size_t server_end = path.find('\\', 2);
  if (server_end == std::string_view::npos || server_end == 2) return false;
  const std::size_t share_end = path.find('\\', server_end + 1);
  return share_end != std::string_view::npos && share_end > server_end + 1;
}

bool is_url_place(std::string_view argument) {
  argument = trim_blanks(argument);
  if (argument.size() == 4 && argument.front() == '"' && argument.back() == '"') argument = argument.substr(1, 2);
  return argument == "%1" || argument == "%L" || argument == "%l";
}

void check_opener(std::string_view command, std::string_view opener_path) {
  if (trim_blanks(command).empty()) throw std::runtime_error("No command is registered for the scheme");
  const std::string path(opener_path);
  // Unquoted paths yield the quoted "%1" of their argument, which the system
  // would look for as "%1.exe" in the host's folder or the working folder.
  if (path.find('%') != std::string::npos)
    throw std::runtime_error("The opener '" + path +
                             "' is or holds a '%' placeholder or environment reference, not the registered "
                             "program's path");
  if (command[command.find_first_not_of(" \t")] != '"')
    throw std::runtime_error("The registered command does not begin with its program in quotation marks: " +
                             std::string(command));
  if (!is_absolute_path(path))
    throw std::runtime_error("The opener '" + path +
                             "' is not an absolute path (a drive letter and \":\\\", or \"\\\\server\\share\\\"), "
                             "so the system would search for it");
  if (const std::optional<std::string_view> why = launcher_reason(path))
    throw std::runtime_error("The opener '" + path + "' is not started: " + std::string(*why) +
                             ", so the URL would choose what runs");
  if (is_batch_file(path))
    throw std::runtime_error("The opener '" + path +
                             "' is a batch file and is not started: the command interpreter that would run it "
                             "expands and splits the URL even inside quotation marks");
  const std::size_t open = command.find('"');
  const std::size_t close = command.find('"', open + 1);
  const std::string_view arguments =
      trim_blanks(close == std::string_view::npos ? std::string_view() : command.substr(close + 1));
  if (!arguments.empty() && !is_url_place(arguments))
    throw std::runtime_error(
        "The registered command holds arguments other than the URL's place, which the launch "
        "would drop: " +
        std::string(command));
}

void check_url_length(std::string_view url) {
  // The shortest command line around it: "" "<url>" and the NUL.
  const std::size_t units = unicode::utf16_length(url);
  if (units + 6 > max_command_line_units)
    throw std::runtime_error("The URL is " + std::to_string(units) +
                             " UTF-16 units long: in quotation marks after a program's path and a blank it is over "
                             "the system's command-line limit of " +
                             std::to_string(max_command_line_units));
}

void check_launch(std::string_view url, std::size_t command_line_units) {
  if (url.find('\0') != std::string_view::npos)
    throw std::runtime_error("The URL holds a NUL character, which would end the opener's command line there");
  if (command_line_units > max_command_line_units)
    throw std::runtime_error("The opener's command line is " + std::to_string(command_line_units) +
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
  for (const std::string_view scheme : discovery::OFFICE_URI_SCHEMES) {
    try {
      const std::optional<std::u16string> command = registry_string(read_command(calls, scheme));
      if (command && !command->empty()) supported.emplace_back(scheme);
    } catch (const SystemError&) {
      // A scheme whose key or value cannot be read is simply not supported.
    }
  }
  return supported;
}

discovery::ProtocolList get_protocols_from_registry(const SystemCalls& calls, const std::string& major_version,
                                                    const std::string& opener_mask) {
  const OpenKey applications(calls, nullptr, u"Applications");
  const std::uint32_t count = calls.count_sub_keys(applications.get());
  discovery::ProtocolList protocols;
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

namespace {

// The unnamed value of "<scheme>\shell\open\command" as text; empty when the
// key or the value is missing or cannot be read.
std::string registered_command(const SystemCalls& calls, const std::string& protocol_name) {
  RegistryValue value;
  try {
    value = read_command(calls, protocol_name);
  } catch (const SystemError&) {
    return {};
  }
  const std::optional<std::u16string> command = registry_string(value);
  if (!command) throw std::runtime_error("The command registered for '" + protocol_name + "' is not a string value");
  return unicode::from_utf16(*command);
}

// The longest key name the registry takes: a scheme that is longer (a URL
// without a ":" of many megabytes) is named by its first characters only.
constexpr std::size_t max_key_name = 255;

void report_failure(std::string_view protocol_name, std::string_view what) {
  std::string_view name = protocol_name;
  if (name.size() > max_key_name) {
    std::size_t end = max_key_name;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;  // a whole character
    name = name.substr(0, end);
  }
  std::string line;
  line.reserve(name.size() + what.size() + 32);
  line.append("Launch of '").append(name).append(name.size() < protocol_name.size() ? "...' failed: " : "' failed: ");
  line.append(what).append("\n");
  os::write_error(line);
}

// The command line as opener_command_line writes it, logged from its parts
// where the URL stands in it as it is, so that no copy of the URL is made.
void log_command_line(const logging::Logger& logger, std::string_view opener_path, std::string_view url) {
  if (!logger.is_enabled_for(logging::Level::debug)) return;
  if (url.find('"') == std::string_view::npos && !url.ends_with('\\'))
    logger.log(logging::Level::debug, {"\"", opener_path, "\" \"", url, "\""});
  else logger.log(logging::Level::debug, {"\"", opener_path, "\" ", quote_argument(url)});
}

// What the look-up found must be a URL scheme's registration.
void check_registration(const std::string& protocol_name, const Registration& registration) {
  if (!registration.well_formed)
    throw std::runtime_error("'" + protocol_name +
                             "' is not a URL scheme's name (a letter, then letters, digits, '+', '-' or '.'), so "
                             "nothing is looked up for it");
  if (!registration.url_protocol)
    throw std::runtime_error("HKEY_CLASSES_ROOT\\" + protocol_name +
                             " has no \"URL Protocol\" value, so it is no URL scheme's registration");
}

// The program must be a file that is there, not a folder.
void check_program_file(const SystemCalls& calls, const std::string& opener_path) {
  std::uint32_t attributes = 0;
  try {
    attributes = calls.file_attributes(unicode::to_utf16(opener_path));
  } catch (const SystemError& failure) {
    throw std::runtime_error("The opener '" + opener_path + "' cannot be found: " + failure.what());
  }
  if (attributes & file_attribute_directory) throw std::runtime_error("The opener '" + opener_path + "' is a folder");
}

}  // namespace

std::string get_opener_path_from_registry(const SystemCalls& calls, const std::string& protocol_name) {
  if (!is_well_formed_scheme(protocol_name)) return {};
  return opener_path_from_command(registered_command(calls, protocol_name), protocol_name);
}

Registration get_registration(const SystemCalls& calls, const std::string& protocol_name) {
  Registration registration;
  if (!is_well_formed_scheme(protocol_name)) return registration;
  registration.well_formed = true;
  try {
    const OpenKey key(calls, nullptr, unicode::to_utf16(protocol_name));
    calls.query_value(key.get(), u"URL Protocol");
    registration.url_protocol = true;
  } catch (const SystemError&) {
    // Missing or unreadable: the key is no URL scheme's.
  }
  registration.command = registered_command(calls, protocol_name);
  return registration;
}

ProcessHandle start_opener(const SystemCalls& calls, std::u16string& command_line) {
  try {
    return calls.create_process(command_line, detached_process | create_breakaway_from_job);
  } catch (const SystemError& failure) {
    if (failure.code() != error_access_denied) throw;
  }
  // The job forbids breakaway: the opener then lives and dies with the job.
  // The same line again: what CreateProcessW writes into it while it reads
  // it, it puts back.
  return calls.create_process(command_line, detached_process);
}

// A command the look-up cannot read fails before the DEBUG line. What it
// found is refused after it, as a start that fails is, so that the log shows
// the command line that was not started; only a URL too long for any command
// line was refused before the look-up (open_protocol), unlogged.
void open_protocol_thread(const SystemCalls& calls, const std::string& protocol_name, std::string url) {
  try {
    const logging::Logger& logger = logging::get_logger();
    const Registration registration = get_registration(calls, protocol_name);
    const std::string opener_path = opener_path_from_command(registration.command, protocol_name);
    std::u16string command_line = opener_command_line_utf16(opener_path, url);
    log_command_line(logger, opener_path, url);
    check_registration(protocol_name, registration);
    check_opener(registration.command, opener_path);
    check_launch(url, command_line.size() + 1);
    std::string().swap(url);  // from here on the URL is held in the command line only
    check_program_file(calls, opener_path);
    const StartedProcess opener(calls, start_opener(calls, command_line));
    std::u16string().swap(command_line);  // not kept while the opener runs
    const std::uint32_t exit_code = calls.wait_for_exit(opener.get());
    logger.info("Opener returned, " + std::to_string(exit_code));
  } catch (const std::exception& failure) {
    report_failure(protocol_name, failure.what());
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
  // Refused before a thread holds it: a launch could only fail, and its DEBUG
  // line alone would copy the URL.
  try {
    check_url_length(url);
  } catch (const std::runtime_error& refusal) {
    report_failure(protocol_name, refusal.what());
    return "Success";
  }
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
