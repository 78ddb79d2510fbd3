// The Windows back end's portable half: every decision of the registry
// discovery and of the opener launch, over a small table of registry and
// process calls. It is built and tested on every host; the platform file
// windows/win.cpp binds the table to the real W functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "discovery.h"

namespace win {

// ---- Decisions -------------------------------------------------------------

// The version mark of a FriendlyAppName: the first lower-case "v" directly
// followed by digits "." digits "." digits, with an optional "." digits as a
// fourth run. Returns the runs and their dots without the "v", or nothing.
// Digits are Unicode decimal digits (Nd), as the registry's text may hold any.
std::optional<std::string> find_version_mark(std::string_view friendly_app_name);

// The scheme name of an opener sub-key: the run of letters, digits and "_"
// that directly follows the first `opener_mask` that the run and ".exe" follow.
std::optional<std::string> scheme_from_sub_key(std::string_view sub_key_name, std::string_view opener_mask);

// An ASCII letter followed by ASCII letters, digits, "+", "-" or ".".
bool is_well_formed_scheme(std::string_view name);

// The executable path of a registered command: the text after its first double
// quotation mark up to the next one (or the end). Empty for an empty command;
// throws std::runtime_error for a non-empty command without a quotation mark.
std::string opener_path_from_command(std::string_view command, std::string_view protocol_name);

// One argument quoted by the rules CommandLineToArgvW reads back: always in
// double quotation marks, an inner quotation mark after a backslash, and the
// backslashes before a quotation mark (or before the closing one) doubled.
std::string quote_argument(std::string_view argument);

// The opener's command line: its path in quotation marks, a blank, the URL.
std::string opener_command_line(std::string_view opener_path, std::string_view url);

// A path the system would run through the command interpreter, which expands
// "%...%" and ignores backslash escapes even inside quotation marks: its file
// name ends in ".bat" or ".cmd" in any letter case once the trailing dots and
// blanks that Windows drops from a name are dropped. A trailing "\" or "\."
// and the parts of the name around a ":" (drive, stream) are looked at too.
bool is_batch_file(std::string_view path);

// Why a program that runs what its arguments name (rundll32, cmd, the script
// hosts, ...) must not be an opener, or nothing when the path names no such
// program. Its file name is compared as is_batch_file looks at it, in any
// letter case, with or without ".exe".
std::optional<std::string_view> launcher_reason(std::string_view path);

// A drive letter, ":" and "\", or "\\server\share\": a path the system
// neither searches for nor takes relative to the working folder.
bool is_absolute_path(std::string_view path);

// The URL's place in a registered command: %1 or %L (%l), bare or in
// quotation marks, with the blanks around it.
bool is_url_place(std::string_view argument);

// Throws std::runtime_error with a description when the registered command
// does not name the program it is run with: an empty command, a program that
// is or holds a "%" placeholder, a command that does not begin with its
// program in quotation marks, a program that is not an absolute path, a
// launcher (launcher_reason), a batch file, or arguments other than the URL's
// place, which the launch would drop. `opener_path` is the command's
// opener_path_from_command.
void check_opener(std::string_view command, std::string_view opener_path);

// The longest command line the system takes, in UTF-16 units, its NUL included.
inline constexpr std::size_t max_command_line_units = 32767;

// Throws std::runtime_error when the URL alone is too long for any command
// line: with its quotation marks, a blank, the program's two and the NUL it
// is over the system's limit.
void check_url_length(std::string_view url);

// Throws std::runtime_error with a description when the launch must not be
// started: a URL with a NUL (the system would end the command line there), or
// a command line over the system's limit (it would be cut short).
void check_launch(std::string_view url, std::size_t command_line_units);

// The opener's command line as opener_command_line builds it, in UTF-16, for
// the system to read (and write: CreateProcessW may) in place.
std::u16string opener_command_line_utf16(std::string_view opener_path, std::string_view url);

// ---- The table of system calls ---------------------------------------------

// A failed system call: the system's error code and its description.
class SystemError : public std::runtime_error {
 public:
  SystemError(std::uint32_t code, const std::string& description) : std::runtime_error(description), code_(code) {}
  std::uint32_t code() const { return code_; }

 private:
  std::uint32_t code_;
};

inline constexpr std::uint32_t error_access_denied = 5;
inline constexpr std::uint32_t file_attribute_directory = 0x10;
inline constexpr std::uint32_t detached_process = 0x00000008;
inline constexpr std::uint32_t create_breakaway_from_job = 0x01000000;

// A registry value as stored: its type (REG_SZ = 1, REG_EXPAND_SZ = 2, ...)
// and its raw data.
struct RegistryValue {
  std::uint32_t type = 0;
  std::string data;
};
inline constexpr std::uint32_t reg_sz = 1;
inline constexpr std::uint32_t reg_expand_sz = 2;

// The text of a string value, plain or expandable, taken as stored (no
// environment references expanded) up to its first NUL; nothing for a value
// of another type.
std::optional<std::u16string> registry_string(const RegistryValue& value);

using KeyHandle = void*;
using ProcessHandle = void*;

// Every call throws SystemError when the system reports a failure.
struct SystemCalls {
  // Opens <parent>\<path> for reading; a null parent is HKEY_CLASSES_ROOT.
  KeyHandle (*open_key)(KeyHandle parent, const std::u16string& path);
  void (*close_key)(KeyHandle key);
  std::uint32_t (*count_sub_keys)(KeyHandle key);
  std::u16string (*sub_key_name)(KeyHandle key, std::uint32_t index);
  // The empty name reads the key's unnamed value.
  RegistryValue (*query_value)(KeyHandle key, const std::u16string& name);
  // CreateProcessW without application name, without inherited handles; it
  // reads the command line in place and may write to it while it does.
  ProcessHandle (*create_process)(std::u16string& command_line, std::uint32_t creation_flags);
  // Waits without a time limit and returns the exit code.
  std::uint32_t (*wait_for_exit)(ProcessHandle process);
  void (*close_process)(ProcessHandle process);
  // GetFileAttributesW: the attributes of what the path names (FILE_ATTRIBUTE_*).
  std::uint32_t (*file_attributes)(const std::u16string& path);
};

// ---- Discovery and launch over a table -------------------------------------

std::vector<std::string> get_supported_schemes_from_registry(const SystemCalls& calls);
discovery::ProtocolList get_protocols_from_registry(const SystemCalls& calls, const std::string& major_version,
                                                    const std::string& opener_mask);
std::string get_opener_path_from_registry(const SystemCalls& calls, const std::string& protocol_name);

// What the registry holds for a launch of a scheme.
struct Registration {
  bool well_formed = false;   // the name is a URI scheme's, so it was looked up
  bool url_protocol = false;  // HKCR\<scheme> carries a "URL Protocol" value, of any type
  std::string command;        // its shell\open\command as stored; empty when there is none
};
// Throws std::runtime_error for a command value that is not a string.
Registration get_registration(const SystemCalls& calls, const std::string& protocol_name);

// Starts the opener so that it outlives a job that the browser kills with the
// host; a job that forbids breakaway gets the opener inside it instead.
ProcessHandle start_opener(const SystemCalls& calls, std::u16string& command_line);

// The body of a launch thread: look-up, DEBUG command line, the checks of
// check_opener and check_launch, the program's file, start, wait, "Opener
// returned, %s". A failure goes to standard error and ends only this.
void open_protocol_thread(const SystemCalls& calls, const std::string& protocol_name, std::string url);

// Starts a launch thread, which the URL is moved into, and answers "Success"
// at once. A URL too long for any command line (check_url_length) starts no
// thread: it is refused on standard error at once.
std::string open_protocol(const SystemCalls& calls, const std::string& protocol_name, std::string&& url);
// Blocks until every launch thread has ended.
void wait_for_launch_threads();

}  // namespace win
