// The registration check: for each browser, in that browser's own lookup
// order, which host manifest it would use, whether the manifest is valid,
// whether the program it names is an executable host of this build, which
// extensions may start it, and where the host writes its log.
//
// Every decision is here; the system is reached only through a Platform
// table (posix/platform.cpp or windows/platform.cpp), so tests hand in fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace check {

enum class System { Linux, MacOS, Windows };

enum class Hive { current_user, local_machine };
// Which registry view a key is read in: a 32-bit program's HKLM\Software is
// HKLM\Software\WOW6432Node of the 64-bit view. `shared` is a key that both
// views see alike (HKCU\Software).
enum class View { shared, bits32, bits64 };

struct FileInfo {
  bool exists = false;
  bool regular = false;
  bool directory = false;
  bool executable = false;  // by the user running the check
  bool writable = false;    // by the user running the check
  // Where symbolic links led, in the checked system's own paths; empty when
  // the path names the file itself.
  std::string target;
  bool link_loop = false;  // the links never end in a file
};

// What reading a file came to. Only regular files are read, and only up to
// the reader's limit; nothing that could block (a FIFO, a device) is opened
// for reading.
struct ReadResult {
  enum class State { read, missing, not_regular, too_large, failed };
  State state = State::missing;
  std::string what;        // not_regular: "a FIFO", "a folder", ...; failed: the system's description
  std::uint64_t size = 0;  // the file's size, where known
};

// Takes the next piece of a file's bytes; false stops the reading early.
using Take = std::function<bool(std::string_view)>;

// The system calls of the check. A `root` is "" for the running system's own
// files or a folder that is read as if it were "/" (symbolic links included).
struct Platform {
  System system = System::Linux;
  // Hands a regular file's bytes to `take` in pieces, in order, without
  // blocking: a file larger than `limit` bytes, or one that grows past it
  // while it is read, is too_large, and no more than `limit` bytes are taken.
  std::function<ReadResult(const std::string& root, const std::string& path, std::uint64_t limit, const Take& take)>
      read_file;
  std::function<FileInfo(const std::string& root, const std::string& path)> stat;
  // The names in a folder; empty when there is no folder.
  std::function<std::vector<std::string>(const std::string& root, const std::string& folder)> list_folder;
  // A key's default value (a string); nullopt when the key or the value is missing.
  std::function<std::optional<std::string>(Hive, View, const std::string& key)> registry_default;
  std::function<std::optional<std::uint32_t>(Hive, View, const std::string& key, const std::string& name)>
      registry_dword;
  // Unset and empty variables are both nullopt.
  std::function<std::optional<std::string>(const std::string& name)> get_env;
  // The identity strings of a Windows executable's version resource, as the
  // host reads its own (ProductName, FileVersion, CompanyName; an empty one
  // kept); empty elsewhere or when it has none.
  std::function<std::map<std::string, std::string>(const std::string& path)> version_strings;
};

// The running system's table.
Platform native_platform();

// What this build registers: the manifest name, the allowed extension ids and
// the product identity the host is built with.
struct Build {
  std::string manifest_name;
  std::string app_name;
  std::string version;
  std::string company_name;
  std::vector<std::string> chrome_ids;   // bare ids, 32 letters a-p
  std::vector<std::string> firefox_ids;  // gecko ids
};

// The text that opens the identity marker a host of this build embeds; the
// JSON object {"name": ..., "app": ..., "version": ..., "company": ...} that
// check/CMakeLists.txt writes follows it, then a NUL. Any file may hold such
// text: the marker is a hint that a file is a host of this build, not a proof.
inline constexpr const char* marker_prefix = "native-host-identity:";
// The marker's object is at most this long: no character of a field, but its
// closing quote, lies further than this from the object's first byte.
inline constexpr std::size_t marker_object_limit = 4096;

// Real manifests and policy files are a few hundred bytes; larger ones are not
// read, so that the check's memory stays within a few times this limit.
inline constexpr std::uint64_t manifest_limit = 1024 * 1024;
// A host's file is searched for the marker up to this size, in pieces.
inline constexpr std::uint64_t host_limit = 256 * 1024 * 1024;

struct Options {
  std::vector<std::string> browsers;  // empty: every browser known on the system
  std::string root;                   // Linux and macOS: system folders read inside it
  std::string name;                   // the manifest name looked for; empty: the build's
  bool json = false;                  // the report as one JSON document
  bool help = false;
  bool version = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws UsageError for an unknown option, a missing value or an unknown browser.
Options parse_arguments(const std::vector<std::string>& arguments);
std::string usage();

// The browsers checked by default on a system (those whose places there are
// known), in report order.
std::vector<std::string> browsers_of(System system);
// Every browser the check knows, in report order.
std::vector<std::string> all_browsers();

// One place a browser looks: a manifest file or a registry key.
struct Place {
  bool per_user = false;
  bool registry = false;
  std::string path;  // the manifest file, or the key below its hive
  Hive hive = Hive::current_user;
  View view = View::shared;
};
std::string describe(const Place& place);

// The places in the order the browser reads them. Per-user folders follow
// HOME, XDG_CONFIG_HOME and CHROME_CONFIG_HOME from `get_env`; with HOME
// unset there is no per-user folder on Linux and macOS.
std::vector<Place> lookup_order(System system, const std::string& browser, const std::string& name,
                                const std::function<std::optional<std::string>(const std::string&)>& get_env);

// The verdicts, in the order a browser runs into them. not_installed (a
// browser this installation does not register, not found on the system) and
// sandboxed (a sandbox that can reach the host only through a helper the
// check cannot see) do not fail the check; blocked (a sandbox that cannot
// start a host outside it) does.
enum class Verdict {
  ok,
  not_found,
  bad_manifest,
  forbidden,
  bad_host,
  bad_log,
  not_checked,
  not_installed,
  sandboxed,
  blocked
};
// "OK", "NOT FOUND", "BAD MANIFEST", ...
std::string verdict_word(Verdict verdict);
// Whether the verdict makes the check fail (exit status 1).
bool fails(Verdict verdict);

struct Looked {
  std::string place;    // describe() of the place
  std::string outcome;  // "no file", "found", "skipped: ...", ...
  // "none" (nothing there), "used" (the manifest the browser uses), "skipped"
  // (the browser passes over it and goes on), "shadowed" (a manifest the
  // browser does not reach)
  std::string state;
};

struct BrowserReport {
  std::string browser;
  std::string title;
  Verdict verdict = Verdict::not_checked;
  std::string reason;                  // one line: why the verdict
  std::vector<std::string> installed;  // what shows the browser is installed; empty: nothing
  std::string sandbox;                 // the sandbox the browser runs in; empty: none
  std::vector<Looked> looked;          // every place, in lookup order
  std::string manifest;                // the manifest used; empty when none
  std::vector<std::string> details;    // "name: ...", "path: ...", "allowed: ...", "log: ..."
  std::string host;                    // the host's path as the browser resolves it
  std::string log;                     // the host's log file
};

BrowserReport check_browser(const Platform& platform, const Build& build, const Options& options,
                            const std::string& browser);

// The report's text: one block per browser, ending in its verdict line
// ("verdict: chrome: OK"), then a summary line. Every control character of
// the text that comes from outside is escaped.
std::string render(const std::vector<BrowserReport>& reports, const Build& build, const Options& options);
// The same report as one JSON document (README: "The report as JSON").
std::string render_json(const std::vector<BrowserReport>& reports, const Build& build, const Options& options);

// Text as the check prints it: C0 and C1 controls, DEL, U+2028 and U+2029 as
// \n, \r, \t, \xNN or \uNNNN, and bytes that are not UTF-8 as \xNN.
std::string printable(std::string_view text);

// 0 when no checked browser fails, 1 otherwise.
int exit_status(const std::vector<BrowserReport>& reports);

// The whole program: 0 and 1 as exit_status(), 2 for a usage error.
int run(const Platform& platform, const Build& build, const std::vector<std::string>& arguments, std::ostream& out,
        std::ostream& err);

}  // namespace check
