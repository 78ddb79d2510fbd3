// The registration check's decisions: lookup orders, manifest and host
// verdicts, the log's path and the report. Portable: the system is reached
// through the Platform table only.
#include "check.h"

#include "log_location.h"

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "json.h"
#include "unicode.h"

namespace check {

namespace {

using EnvGetter = std::function<std::optional<std::string>(const std::string&)>;

// ---- What the browsers read -------------------------------------------------------
//
// One table, plain data: for each browser, on each system, where it looks for
// host manifests (per user, then system-wide; on Windows its registry keys),
// where its policy may switch per-user hosts off, whether this product's
// packages and installer register it, what shows it is installed, and the
// sandboxes it may run in. A place that is not known is left out. The table
// is packaging/browsers.json, made into C++ by cmake/browsers.cmake
// (check_browser_table.inc); the packages, the installers and install-host
// are made from the same file.

// The two families read manifests by different rules (see search()).
enum class Family { chromium, mozilla };

// Where a path of the table starts.
enum class Base {
  absolute,        // a system path, read inside --root on Linux and macOS
  home,            // $HOME
  config,          // $XDG_CONFIG_HOME when it is a full path, else ~/.config
  chrome_config,   // $CHROME_CONFIG_HOME when it is a full path, else as `config`
  on_path,         // a program's name, looked for in the folders of $PATH
  local_app_data,  // %LOCALAPPDATA%
  app_data,        // %APPDATA%
  program_files,   // %ProgramFiles%, then %ProgramFiles(x86)%
};

// Where the path starts decides how it is used: expand() takes an absolute path as it stands,
// joins one with a folder base to that folder, and joins an on_path name to each full-path folder
// of $PATH in turn. One entry can therefore yield no path, one, or several.
struct Where {
  Base base;
  const char* path;
};

// Each member has a default, so a table entry names just the facts it has. Order inside the
// vectors matters: lookup_order() turns it into the order in which search() picks a manifest.
struct SystemFacts {
  std::vector<Where> user{};          // per-user manifest folders, in lookup order
  std::vector<const char*> system{};  // system-wide manifest folders, in lookup order
  std::vector<const char*> keys{};    // Windows: the keys below HKCU and HKLM, in lookup order
  // When null, read_policy() reads nothing and per-user hosts count as allowed.
  const char* policy = nullptr;       // Linux: the managed policy folder; Windows: the policy key
  bool registers = false;             // the packages and the installer register the host for it
  std::vector<Where> programs{};      // the browser's program (a file, or a macOS bundle)
  std::vector<Where> profiles{};      // the folders the browser keeps for its user
  // Only places for manifests count. An entry with programs or profiles but no user, system or
  // keys gives a browser that can be detected but not checked, and check() reports it as not
  // checked.
  bool known() const { return !user.empty() || !system.empty() || !keys.empty(); }
};

// check_sandboxed() goes through these facts in steps: without reaches_hosts the verdict is
// blocked, with `needs` as the reason; with empty places it is sandboxed without a search;
// otherwise the places are searched like a browser's own.
struct SandboxFacts {
  const char* kind;  // "Flatpak" (an app id) or "Snap" (a snap's name)
  const char* id;
  bool reaches_hosts;         // whether the sandbox can start a host outside it at all
  const char* helper;         // what starts the host for it
  const char* needs;          // what that takes, or why it cannot
  std::vector<Where> places;  // the folders its helper reads, in order; empty: not known
};

// What a family reads in the registry: the hives and views, in order (within a
// hive, every key of the browser in each of that hive's views before the next
// key), and where a policy is read (the first value found wins).
struct FamilyFacts {
  Family family;
  // Pairs of the same hive must stand next to each other: lookup_order() groups neighbouring pairs
  // by hive and tries each key in the whole group before it goes on to the next key.
  std::vector<std::pair<Hive, View>> registry;
  std::vector<std::pair<Hive, View>> policy_registry;
};

// The entries are read through references and pointers (facts_of(), Installation::sandbox), so the
// table behind facts() must outlive a check.
struct BrowserFacts {
  const char* id;
  const char* title;
  Family family;
  SystemFacts on_linux{}, on_macos{}, on_windows{};
  std::vector<SandboxFacts> sandboxes{};  // Linux
};

#include "check_browser_table.inc"

// The comparison is exact, letter case included, so a name typed by the user has to be lowered
// first, as parse_arguments() does. The result refers into the table and is not a copy.
const BrowserFacts& facts_of(const std::string& browser) {
  for (const auto& entry : facts())
    if (browser == entry.id) return entry;
  // parse_arguments() relies on this throw to refuse a bad --browser value before a check starts;
  // run() catches UsageError only around the parsing.
  throw UsageError("unknown browser '" + browser + "'");
}

// There is no default case on purpose of coverage: a compiler that warns about unhandled
// enumerators can then point here when System gains a value. Windows leaves the switch and takes
// the final return, so the function returns on each path.
const SystemFacts& on(const BrowserFacts& browser, System system) {
  switch (system) {
    case System::Linux: return browser.on_linux;
    case System::MacOS: return browser.on_macos;
    case System::Windows: break;
  }
  return browser.on_windows;
}

// ---- Small helpers ----------------------------------------------------------------

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Changes the ASCII letters A to Z alone and ignores the locale, so the bytes of a UTF-8 sequence
// pass through untouched and the length stays the same.
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The separator goes in front of an item once `out` holds text, so there is none at the end, and
// an empty list gives an empty string. An empty first item leaves no separator either: {"", "a"}
// joined with ", " gives "a".
std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// The host's name for a system, as its start-up and log_location take it.
std::string host_system_name(System system) {
  // These strings are an interface: is_absolute(), join() and log_path() pass them to
  // log_location, which picks its path rules by them. A changed spelling here must be matched
  // there.
  switch (system) {
    case System::Windows: return "Windows";
    case System::MacOS: return "Darwin";
    case System::Linux: break;
  }
  return "Linux";
}

// Goes through log_location, so that manifest paths, environment variables and the log's place are
// judged by one rule for full paths.
bool is_absolute(System system, const std::string& path) {
  return log_location::is_absolute(host_system_name(system), path);
}

// Shares its name with the list join above; the System as first argument selects this one. It
// joins one folder and one name by the path rules of that system.
std::string join(System system, const std::string& folder, const std::string& name) {
  return log_location::join(host_system_name(system), folder, name);
}

// A variable that names an absolute folder; the XDG rules ignore relative
// ones, and a relative Windows folder would depend on the working folder.
std::optional<std::string> absolute_env(System system, const EnvGetter& get_env, const std::string& name) {
  // An unset variable and one with a relative value give the same nullopt, so a caller falls
  // through to its next choice in both cases.
  auto value = get_env(name);
  if (value && is_absolute(system, *value)) return value;
  return std::nullopt;
}

// A manifest's relative `path` is relative to the manifest's own folder.
std::string windows_beside(const std::string& manifest, const std::string& relative) {
  // Windows accepts both separators, so the last of either kind ends the folder, and slash + 1
  // keeps that separator. With the manifest C:\App\host.json and the path bin\host.exe the result
  // is C:\App\bin\host.exe. A manifest path without a separator returns the relative path
  // unchanged.
  const std::size_t slash = manifest.find_last_of("\\/");
  return slash == std::string::npos ? relative : manifest.substr(0, slash + 1) + relative;
}

std::string byte_count(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// The division rounds down, so 1,572,864 bytes show as 1 MiB. It suits the limits; the size of a
// file that is over a limit is printed next to it in exact bytes.
std::string mib(std::uint64_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; }

// The paths a Where of the table stands for; none when its variable is unset.
std::vector<std::string> expand(System system, const Where& where, const EnvGetter& get_env) {
  // The order of the paths is part of the result, since callers append them to a lookup order. The
  // root is not applied here: callers pair a path with options.root when system_wide() says so.
  std::vector<std::string> paths;
  // Read by the Linux rules whatever `system` is; the bases that use it are those of Linux and
  // macOS.
  const auto home = absolute_env(System::Linux, get_env, "HOME");
  const auto windows_env = [&](const char* name) { return absolute_env(System::Windows, get_env, name); };
  switch (where.base) {
    case Base::absolute: paths.push_back(where.path); break;
    case Base::home:
      if (home) paths.push_back(join(System::Linux, *home, where.path));
      break;
    case Base::config:
    case Base::chrome_config: {
      // Three choices in turn, each used only when the one before is unset or relative:
      // CHROME_CONFIG_HOME (for chrome_config alone), XDG_CONFIG_HOME, then .config in HOME. With
      // just HOME=/home/u set, a path p becomes /home/u/.config/p. With none of them usable the
      // list stays empty.
      std::optional<std::string> config =
          where.base == Base::chrome_config ? absolute_env(System::Linux, get_env, "CHROME_CONFIG_HOME") : std::nullopt;
      if (!config) config = absolute_env(System::Linux, get_env, "XDG_CONFIG_HOME");
      if (!config && home) config = join(System::Linux, *home, ".config");
      if (config) paths.push_back(join(System::Linux, *config, where.path));
      break;
    }
    case Base::on_path: {
      const auto path = get_env("PATH");
      if (!path) break;
      // Windows paths contain a colon after the drive letter, so PATH is split at semicolons
      // there.
      const char separator = system == System::Windows ? ';' : ':';
      std::size_t at = 0;
      // Each turn cuts one folder out of PATH, and std::min turns the npos of the last search into
      // the end of the text. For "/bin:/usr/bin" (13 characters) `at` goes 0, 5, 14 and the loop
      // ends, having seen "/bin" and "/usr/bin".
      while (at <= path->size()) {
        const std::size_t end = std::min(path->find(separator, at), path->size());
        const std::string folder = path->substr(at, end - at);
        // A relative folder of PATH depends on where the browser is started from.
        if (is_absolute(system, folder)) paths.push_back(join(system, folder, where.path));
        at = end + 1;
      }
      break;
    }
    case Base::local_app_data:
    case Base::app_data:
      if (const auto folder = windows_env(where.base == Base::app_data ? "APPDATA" : "LOCALAPPDATA"))
        paths.push_back(join(System::Windows, *folder, where.path));
      break;
    case Base::program_files:
      // Both folders are tried, in this order, and a variable that is unset is passed over, so a
      // system without the second one still yields the first.
      for (const char* name : {"ProgramFiles", "ProgramFiles(x86)"})
        if (const auto folder = windows_env(name)) paths.push_back(join(System::Windows, *folder, where.path));
      break;
  }
  return paths;
}

// Whether a Where names a system path (read inside --root) rather than the user's.
bool system_wide(const Where& where) { return where.base == Base::absolute || where.base == Base::on_path; }

// ---- Reading files ----------------------------------------------------------------

struct Text {
  // `bytes` is complete only when the state is `read`. For too_large it may hold the part that
  // came before the limit was passed.
  ReadResult result;
  std::string bytes;
};

// Collects the pieces and keeps its own count besides the limit it passes on, so memory stays
// bounded even if a file turns out longer while it is read. A file of exactly `limit` bytes is
// still accepted.
Text read_text(const Platform& platform, const std::string& root, const std::string& path, std::uint64_t limit) {
  Text text;
  bool over = false;
  text.result = platform.read_file(root, path, limit, [&](std::string_view piece) {
    // The assignment inside notes the overflow, and its negation hands back false, which asks the
    // reader to stop. The piece that would pass the limit is not stored.
    if (text.bytes.size() + piece.size() > limit) return !(over = true);
    text.bytes.append(piece);
    return true;
  });
  // The reader stopped because the callback asked it to, so its own state does not tell about the
  // limit; the flag overrides it.
  if (over) text.result.state = ReadResult::State::too_large;
  return text;
}

// Both families skip a UTF-8 byte-order mark before the JSON.
std::string_view without_bom(std::string_view text) {
  return starts_with(text, "\xEF\xBB\xBF") ? text.substr(3) : text;
}

// Chrome-family browsers read manifests with // and /* */ comments; the
// comments become blanks, their line ends stay, so that a parse error still
// names the right line.
std::string without_comments(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      // A backslash also skips the character after it, so an escaped quote does not end the
      // string. In "a\"//b" the slashes are still inside the string and stay.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
      // Stops on the line end without blanking it; the outer loop then steps over that character.
      for (; i < out.size() && out[i] != '\n' && out[i] != '\r'; ++i) out[i] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const std::size_t end = out.find("*/", i + 2);
      if (end == std::string::npos) break;  // left for the parser to refuse
      for (; i < end + 2; ++i)
        if (out[i] != '\n' && out[i] != '\r') out[i] = ' ';
      // `i` now stands on the first character after the comment, and the outer loop will add one.
      // Without this step back that character would be skipped, and a quote there would leave the
      // string state wrong for the rest of the text.
      --i;
    }
  }
  return out;
}

// Also true for text of no characters. examine() calls it after the comments are blanked, so for
// the Chrome family a manifest made of comments alone counts as empty rather than as bad JSON.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// ---- Policy -----------------------------------------------------------------------

struct Policy {
  // The default is the permissive answer, used when there is no policy, when none can be read, and
  // for browsers whose policy is not consulted.
  bool user_level_allowed = true;
  std::string source;  // where the switch-off was read
};

// Gives back a switch-off together with the place it was read from, which search() shows for each
// per-user place it skips. There is no branch for macOS, so the default is returned there.
Policy read_policy(const Platform& platform, Family family, const SystemFacts& browser, const std::string& root) {
  Policy policy;
  if (browser.policy == nullptr) return policy;
  if (platform.system == System::Linux) {
    std::vector<std::string> names = platform.list_folder(root, browser.policy);
    // The folder's listing comes in no order that this code relies on; sorting makes the file
    // named in the reason the same from run to run.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      // The length test comes first because size() - 5 would wrap around for a shorter name. The
      // ending is matched with its letter case.
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      const std::string file = join(System::Linux, browser.policy, name);
      // The browser ignores a policy file it cannot read, and so do we.
      const Text text = read_text(platform, root, file, manifest_limit);
      // Missing, unreadable and oversized files are passed over alike, as is one that does not
      // parse as JSON below. None of them can switch per-user hosts off.
      if (text.result.state != ReadResult::State::read) continue;
      try {
        const json::Value value = json::parse(text.bytes);
        const json::Value* setting = value.find("NativeMessagingUserLevelHosts");
        // Only the boolean false counts; a setting of another type, such as 0 or "false", changes
        // nothing.
        if (setting != nullptr && setting->kind() == json::Value::Kind::boolean && !setting->as_bool())
          return {false, "policy NativeMessagingUserLevelHosts is false in " + file};
      } catch (const json::ParseError&) {
      }
    }
  }
  if (platform.system == System::Windows) {
    // Machine policy wins over the user's.
    for (const auto& [hive, view] : family_facts(family).policy_registry) {
      const auto value = platform.registry_dword(hive, view, browser.policy, "NativeMessagingUserLevelHosts");
      // An absent value moves on to the next hive or view, while a present one decides at once: 0
      // switches per-user hosts off, and another number returns the permissive default without
      // looking further. The order of policy_registry is therefore the precedence.
      if (!value) continue;
      if (*value == 0) {
        // Built only so that describe() names the key in the same form as the lookup lines; it is
        // not searched.
        Place place{hive == Hive::current_user, true, browser.policy, hive, view};
        return {false, "policy NativeMessagingUserLevelHosts is 0 in " + describe(place)};
      }
      return policy;
    }
  }
  return policy;
}

// ---- Identity marker --------------------------------------------------------------

struct Marker {
  // Filled field by field in the order of the text, so the fields can be trusted to be complete
  // only when parse_marker() returned `marker`.
  std::string name, app, version, company;
};

// `need_more` means that the bytes so far fit but the text ended too early. MarkerSearch waits for
// more on it, while `not_marker` sends it on to the next prefix.
enum class Parsed { marker, not_marker, need_more };

// The marker as check/CMakeLists.txt writes it, read from the text after the
// prefix: {"name": S, "app": S, "version": S, "company": S} and a NUL, each S
// a JSON string. A try that fails stops at the first unescaped quote that
// does not fit, so tries at neighbouring prefixes do not read the same bytes
// over and over.
Parsed parse_marker(std::string_view text, Marker& out) {
  // The two lambdas below share this cursor and move it only on success. It stays within
  // text.size(), so the subtraction in `literal` cannot wrap.
  std::size_t at = 0;
  const auto literal = [&](std::string_view word) {
    // Compares as much of the word as the text still holds. With the text {"na and the 9-character
    // word {"name": only 4 characters are compared; they fit, 4 is less than 9, and the answer is
    // need_more. With {"xa the same comparison fails and the answer is not_marker.
    const std::size_t n = std::min(word.size(), text.size() - at);
    if (text.substr(at, n) != word.substr(0, n)) return Parsed::not_marker;
    if (n < word.size()) return Parsed::need_more;
    at += n;
    return Parsed::marker;
  };
  const auto string = [&](std::string& field) {
    if (at >= text.size()) return Parsed::need_more;
    if (text[at] != '"') return Parsed::not_marker;
    std::size_t end = at + 1;
    for (; end < text.size() && text[end] != '"'; ++end) {
      // `end` counts from the start of the object and not of the field, so the limit holds for the
      // object as a whole. Raw control characters are not legal in a JSON string, and refusing
      // them ends a false try in binary data early.
      if (end > marker_object_limit || static_cast<unsigned char>(text[end]) < 0x20) return Parsed::not_marker;
      // Together with the loop's own step this passes the escaped character, so \" does not end
      // the field. A backslash as the last byte takes `end` beyond the text, which is why the test
      // below is >= and not ==.
      if (text[end] == '\\') ++end;
    }
    if (end >= text.size()) return end > marker_object_limit ? Parsed::not_marker : Parsed::need_more;
    try {
      // The slice includes both quotes, which makes it a JSON document of its own; the parser then
      // decodes the escapes and refuses bad ones.
      const json::Value value = json::parse(text.substr(at, end + 1 - at));
      field = value.as_string();
    } catch (const json::ParseError&) {
      return Parsed::not_marker;
    }
    at = end + 1;
    return Parsed::marker;
  };
  const std::vector<std::pair<const char*, std::string*>> steps = {{"{\"name\": ", &out.name},
                                                                   {", \"app\": ", &out.app},
                                                                   {", \"version\": ", &out.version},
                                                                   {", \"company\": ", &out.company}};
  // The key order and the spacing are fixed by these words. A marker with the same fields in
  // another order, or with other blanks, is not recognised, so the side that writes it must keep
  // this form exactly.
  for (const auto& [word, field] : steps) {
    if (const Parsed p = literal(word); p != Parsed::marker) return p;
    if (const Parsed p = string(*field); p != Parsed::marker) return p;
  }
  if (const Parsed p = literal("}"); p != Parsed::marker) return p;
  // The closing NUL is part of the marker. If the text ends at the brace, one more byte is needed
  // before the try can be decided.
  if (at >= text.size()) return Parsed::need_more;
  return text[at] == '\0' ? Parsed::marker : Parsed::not_marker;
}

// Searches a file read in pieces for the marker in one pass: the prefix is
// looked for once through the whole text, and only what a marker could still
// need is kept between pieces.
struct MarkerSearch {
  // Callers append a piece to `window` and call scan(false) after each one, then scan(true) once
  // at the end if nothing was found. `from` and `wait_for` refer to the present window, so they
  // are set again whenever its front is erased.
  std::string window;
  std::size_t from = 0;      // where in `window` the next prefix may start
  std::size_t wait_for = 0;  // the window length that a cut-off try needs
  std::optional<Marker> found;

  void scan(bool last) {
    // While a cut-off try waits, small pieces only collect here; without this the same start would
    // be parsed again for each piece. The last call ignores the wait, because no more bytes will
    // come.
    if (!last && window.size() < wait_for) return;
    const std::string_view prefix = marker_prefix;
    const std::boyer_moore_horspool_searcher searcher(prefix.begin(), prefix.end());
    const std::string_view text = window;
    for (;;) {
      const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), searcher);
      if (it == text.end()) {
        // A prefix may begin in the last bytes and end in the next piece.
        const std::size_t keep = std::max(from, text.size() >= prefix.size() ? text.size() - prefix.size() + 1 : 0);
        // One byte less than a prefix is kept, the longest start of a prefix that can be cut off.
        // With a 10-byte prefix and a 100-byte window, 91 bytes go and 9 stay. `from` wins when it
        // is larger, so a prefix already tried is not kept. The view `text` is invalid after this,
        // hence the return.
        window.erase(0, keep);
        from = 0;
        wait_for = 0;
        return;
      }
      const std::size_t hit = static_cast<std::size_t>(it - text.begin());
      Marker marker;
      // The text runs to the end of the window, so a result of need_more means that the window
      // ended and not that the marker did.
      const Parsed parsed = parse_marker(text.substr(hit + prefix.size()), marker);
      if (parsed == Parsed::marker) {
        found = marker;
        return;
      }
      // Everything before the prefix is dropped and the try is repeated from its start later. On
      // the last call a cut-off marker counts as a failed try instead, and the search goes on
      // behind it.
      if (parsed == Parsed::need_more && !last) {
        window.erase(0, hit);
        from = 0;
        // The prefix, the longest object and two bytes more. In a window of that length a string
        // that is still open has passed marker_object_limit, so parse_marker() refuses it rather
        // than asking to wait again.
        wait_for = prefix.size() + marker_object_limit + 2;
        return;
      }
      // Skips the prefix alone and not the bytes that were parsed after it, since a real marker
      // may begin among them.
      from = hit + prefix.size();
    }
  }
};

// ---- Origins ----------------------------------------------------------------------

// An allowed_origins item as Chromium reads it: a pattern
// chrome-extension://ID/PATH, the id in any letter case, the path a pattern in
// which * stands for any text. Anything else makes Chromium refuse the whole
// manifest; the text says why.
struct Origin {
  // `id` is in lower case, ready to be compared with lowered build ids. A non-empty `refused`
  // makes the other two fields meaningless.
  std::string id;
  bool allows_extension = false;  // its path pattern matches the origin's "/"
  std::string refused;
};

Origin read_origin(const std::string& item) {
  const std::string scheme = "chrome-extension://";
  Origin origin;
  const std::size_t slash = item.find('/', scheme.size());
  // Refuses a wrong scheme, an item without a slash after the id, and an empty id, where the slash
  // follows the scheme at once. The checks run before the id is cut out, so the lengths below
  // cannot go wrong.
  if (lower(item.substr(0, scheme.size())) != scheme || slash == std::string::npos || slash == scheme.size()) {
    origin.refused = "the origin '" + item + "' is not of the form chrome-extension://ID/";
    return origin;
  }
  origin.id = lower(item.substr(scheme.size(), slash - scheme.size()));
  if (origin.id.find('*') != std::string::npos) {
    origin.refused = "the origin '" + item + "' stands for more than one extension";
    return origin;
  }
  std::string path = item.substr(slash);
  path.erase(std::remove(path.begin(), path.end(), '*'), path.end());
  origin.allows_extension = path == "/";
  return origin;
}

// ---- One browser ------------------------------------------------------------------

struct Failure {
  // A verdict with the sentence the user sees for it. An empty optional of this type means that
  // nothing has gone wrong so far.
  Verdict verdict;
  std::string reason;
};

// Relies on the order of the enumerators in Verdict: a smaller one replaces the failure held, a
// larger or equal one is dropped. Of two reasons with the same verdict the first recorded stays,
// so the order of the calls matters too. Moving an enumerator changes which reason is reported.
void keep_first(std::optional<Failure>& failure, Verdict verdict, const std::string& reason) {
  // The verdicts are ordered by what the browser runs into first.
  if (!failure || verdict < failure->verdict) failure = Failure{verdict, reason};
}

// A manifest as the browser reads it, before it starts the host.
struct Examined {
  std::optional<Failure> failure;    // why the browser refuses it, if it does
  std::vector<std::string> details;  // name, type, path, allowed
  std::size_t path_at = 0;           // where among the details the host's line goes
  std::string host;                  // the host as the browser resolves the path; empty: none
  bool parsed = false;               // a JSON object: the host's log is checked too
};

// What find_installation() learned. `evidence` is the text for the report; `sandbox` points into
// the browser table and is the first sandbox found, with the path it was seen at. Its presence
// alone does not route a browser to check_sandboxed(): `unsandboxed` must be false as well.
struct Installation {
  std::vector<std::string> evidence;
  bool unsandboxed = false;  // the browser's own program lies outside any sandbox
  const SandboxFacts* sandbox = nullptr;
  std::string sandbox_where;
};

// The state of one check of one browser; a second browser needs a new one. Methods add lines to
// the caller's report in the order in which they run and collect problems through fail(), and
// check() turns what is left in `failure` into the verdict at the end.
struct Checker {
  const Platform& platform;
  const Build& build;
  const Options& options;
  BrowserReport& report;
  std::optional<Failure> failure;
  // The root that the chosen manifest was read under. search() sets it before use(), because
  // check_host() must look for the host under the same root.
  std::string current_root;
  // This and host_resource pass from check_host() to check_log(). If no host was examined they
  // stay empty, and the log's path is worked out from this build's own names.
  std::optional<Marker> host_marker;
  std::map<std::string, std::string> host_resource;

  // The way to record a problem: the reason kept is the one keep_first() prefers and not the
  // latest one.
  void fail(Verdict verdict, const std::string& reason) { keep_first(failure, verdict, reason); }
  void detail(const std::string& line) { report.details.push_back(line); }

  // --root moves the system-wide places only; a per-user place already contains the user's real
  // home folder.
  std::string root_of(const Place& place) const { return place.per_user ? "" : options.root; }
  // The name that manifests are looked for and expected to carry. check_host() compares the
  // identity marker with build.manifest_name instead, so --name does not change which host counts
  // as this build's.
  std::string name() const { return options.name.empty() ? build.manifest_name : options.name; }

  // Works out where the host would log from the names found in the host itself, and falls back to
  // this build's names. Returns an empty string when no path can be formed; the failure is
  // recorded by then.
  std::string log_path(const std::optional<Marker>& marker, const std::map<std::string, std::string>& resource) {
    std::string app = marker ? marker->app : build.app_name;
    const std::string company = marker ? marker->company : build.company_name;
    if (platform.system == System::Windows) {
      // The Windows host takes its name from its own version resource.
      const auto product = resource.find("ProductName");
      // The resource overrides the app name from the marker. The company name still comes from the
      // marker or the build.
      if (product != resource.end()) app = product->second;
    }
    const log_location::Place place =
        log_location::place(host_system_name(platform.system), app, company, platform.get_env);
    // The system names the variable and tells an unset one from a relative one, so the reason can
    // say which it was.
    if (place.missing != log_location::Place::Missing::no) {
      fail(Verdict::bad_log,
           place.variable +
               (place.missing == log_location::Place::Missing::unset ? " is not set" : " is not a full path") +
               ": the host stops at start-up");
      return "";
    }
    // A missing folder is a failure here already, as the host does not create it on Windows; the
    // path is still returned so that the report can show it.
    if (platform.system == System::Windows && !platform.stat("", place.folder).directory)
      fail(Verdict::bad_log, "TEMP " + place.folder + " is not a folder: the host stops at start-up");
    return place.file;
  }

  // Returns the words for the report and, when the host could not write there, also records
  // bad_log. It only looks at files and folders and creates nothing, so a log that does not exist
  // yet is judged by its folder.
  std::string log_state(const std::string& file) {
    const std::size_t slash = file.find_last_of(platform.system == System::Windows ? "\\/" : "/");
    const std::string folder = file.substr(0, slash);
    const FileInfo info = platform.stat("", file);
    // An existing log is decided here alone: its folder is not looked at, because appending to a
    // file needs no right to make one.
    if (info.exists) {
      if (info.regular && info.writable) return "exists, writable";
      fail(Verdict::bad_log, "the host cannot write its log " + file + " and stops at start-up");
      return info.regular ? "exists, NOT writable" : "NOT a file";
    }
    const FileInfo parent = platform.stat("", folder);
    // No log yet, but the host can create it, so this is not a failure.
    if (parent.directory && parent.writable) return "not written yet";
    // The parent is there but is no folder or cannot be written to. Making folders would not help,
    // so the fallback for a missing one is not tried.
    if (parent.exists) {
      fail(Verdict::bad_log, "the host cannot make its log in " + folder + " and stops at start-up");
      return parent.directory ? "not written yet; its folder is NOT writable"
                              : "not written yet; NOT a folder above it";
    }
    // No failure is added here, since log_path() has already tested the log's folder on Windows.
    if (platform.system == System::Windows) return "not written yet; its folder is missing";
    // The host makes the log's folder in HOME.
    const FileInfo home = platform.stat("", folder.substr(0, folder.find_last_of('/')));
    // Looks one level up and no further: for a log in /home/u/logs the folder tested is /home/u.
    // If that one is missing too, the log counts as impossible to make.
    if (home.directory && home.writable) return "not written yet; the host makes its folder";
    fail(Verdict::bad_log, "the host cannot make its log folder " + folder + " and stops at start-up");
    return "not written yet; its folder cannot be made";
  }

  // Tests the host from the cheapest question to the dearest and stops at the first that fails, so
  // the file is read only when it is a regular, executable one. In each case a path line is
  // written, and the marker and the resource are stored for check_log().
  void check_host(const std::string& host) {
    report.host = host;
    const std::string& root = current_root;
    const FileInfo info = platform.stat(root, host);
    std::string state;
    std::optional<Marker> marker;
    std::map<std::string, std::string> resource;
    const bool windows = platform.system == System::Windows;
    if (!info.exists) {
      // A link loop is kept apart from a missing file, because the path does exist as a link and
      // "names no file" would mislead.
      state = info.link_loop ? "NO file (a link loop)" : "NO file";
      fail(Verdict::bad_host, "the manifest's path " + host + (info.link_loop ? " is a link loop" : " names no file"));
    } else if (!info.regular) {
      state = "NOT a regular file";
      fail(Verdict::bad_host, "the manifest's path " + host + " is not a regular file");
    } else if (windows && lower(host.substr(host.size() >= 4 ? host.size() - 4 : 0)) != ".exe") {
      state = "NOT an .exe";
      fail(Verdict::bad_host, "the manifest's path " + host + " is not an .exe");
    } else if (!info.executable) {
      state = "NOT executable";
      fail(Verdict::bad_host, "the manifest's path " + host + " is not executable");
    } else {
      state = "executable";
      // The file goes through the search piece by piece, so a large host is not held in memory
      // whole.
      MarkerSearch search;
      const ReadResult read = platform.read_file(root, host, host_limit, [&](std::string_view piece) {
        search.window.append(piece);
        search.scan(false);
        // Once the marker is found the rest of the file is of no interest, and false asks the
        // reader to stop. The tests below accept the state `read` alone, so a reader stopped this
        // way has to report that state.
        return !search.found;
      });
      // Gives the bytes that are left one final try: a marker at the very end may still be waiting
      // for more input.
      if (!search.found) search.scan(true);
      marker = search.found;
      if (windows) resource = platform.version_strings(host);
      // The state of the read is judged before the marker, so a host that was not read as it
      // should be is not called a host of another build or one without a marker.
      if (read.state == ReadResult::State::too_large) {
        state += "; NOT searched for the identity marker: larger than " + mib(host_limit) + " (" +
                 byte_count(read.size) + ")";
        fail(Verdict::bad_host, host + " is larger than the check's limit of " + mib(host_limit) +
                                    " for a host, so it was not searched for the identity marker");
      } else if (read.state != ReadResult::State::read) {
        state += "; cannot be read: " + (read.what.empty() ? std::string("no file") : read.what);
        fail(Verdict::bad_host, host + " cannot be read to tell whether it is a native host of this build");
      } else if (!marker) {
        state += "; NOT a host of this build (no identity marker)";
        fail(Verdict::bad_host, host + " is not a native host of this build (it has no identity marker)");
      } else if (marker->name != build.manifest_name || marker->company != build.company_name) {
        state += "; a host of ANOTHER build: " + marker->name + ", " + marker->company;
        fail(Verdict::bad_host, host + " is a host of another build (" + marker->name + ", " + marker->company + ")");
        // The names of another build must not shape the log's path, so check_log() falls back to
        // this build's names.
        marker.reset();
      } else {
        // The version is shown but not compared, so an older or newer host with the same name and
        // company passes.
        state += "; a host of this build: " + marker->app + " " + marker->version;
      }
    }
    // One line holds the path, the target if the path is a link, and the state worked out above.
    detail("path: " + host + (info.target.empty() ? "" : " -> " + info.target) + " (" + state + ")");
    if (windows && !resource.empty()) {
      std::vector<std::string> shown;
      // A fixed list, so that the strings come in the same order each time and the rest of the
      // resource is left out. An absent string is passed over.
      for (const char* key : {"ProductName", "FileVersion", "CompanyName"}) {
        const auto it = resource.find(key);
        if (it != resource.end()) shown.push_back(std::string(key) + " " + it->second);
      }
      detail("version resource: " + join(shown, ", "));
    }
    // Stored even when empty, which is what makes check_log() use the build's own names.
    host_marker = marker;
    host_resource = resource;
  }

  // Must run after check_host(), whose marker and resource decide the path. The order inside
  // matters too: log_path() can fail and return nothing, and log_state() is then not asked.
  void check_log() {
    const std::string log = log_path(host_marker, host_resource);
    if (!log.empty()) {
      report.log = log;
      detail("log: " + log + " (" + log_state(log) + ")");
    }
  }

  // Static, and it writes to `e` instead of the report, because the manifest may yet be one that
  // the browser skips. Records bad_manifest for a list the browser refuses and forbidden for a
  // well-formed list without this build's ids.
  static void check_allowed(Examined& e, const json::Value& manifest, Family family,
                            const std::vector<std::string>& ids) {
    const bool chromium = family == Family::chromium;
    const char* key = chromium ? "allowed_origins" : "allowed_extensions";
    const json::Value* list = manifest.find(key);
    if (list == nullptr || !list->is_array()) {
      keep_first(e.failure, Verdict::bad_manifest, std::string("the manifest has no ") + key + " list");
      e.details.push_back(std::string("allowed: NO ") + key + " list");
      return;
    }
    std::vector<std::string> allowed;
    std::vector<std::string> allowed_ids;  // Chrome family: the ids whose origin the patterns allow
    for (const auto& item : list->as_array()) {
      // Goes on after a bad item, so that the report still shows the rest of the list.
      if (!item.is_string()) {
        keep_first(e.failure, Verdict::bad_manifest, std::string("an item of ") + key + " is not a string");
        continue;
      }
      // Kept as written, refused items included: this list is what the report shows, and for
      // Firefox also what the ids are compared with.
      allowed.push_back(item.as_string());
      if (!chromium) continue;
      const Origin origin = read_origin(item.as_string());
      if (!origin.refused.empty())
        keep_first(e.failure, Verdict::bad_manifest,
                   origin.refused + ", and Chrome-family browsers refuse the manifest");
      else if (origin.allows_extension) allowed_ids.push_back(origin.id);
    }
    std::vector<std::string> missing;
    // Each id of the build has to be allowed, not just one. Chrome-family ids are compared in
    // lower case on both sides; Firefox ids must match character for character.
    for (const auto& id : ids) {
      const bool found = chromium ? std::find(allowed_ids.begin(), allowed_ids.end(), lower(id)) != allowed_ids.end()
                                  : std::find(allowed.begin(), allowed.end(), id) != allowed.end();
      // Shown in the form the manifest would need, so the user can copy it: a full origin for the
      // Chrome family, the plain id for Firefox.
      if (!found) missing.push_back(chromium ? "chrome-extension://" + id + "/" : id);
    }
    if (!missing.empty())
      keep_first(e.failure, Verdict::forbidden,
                 "the manifest does not allow this build's extension " + join(missing, ", "));
    e.details.push_back(
        "allowed: " + (allowed.empty() ? std::string("(none)") : join(allowed, ", ")) +
        (missing.empty() ? " (includes this build's ids)" : " (MISSING this build's " + join(missing, ", ") + ")"));
  }

  // Reads a manifest by the family's rules, up to the host it names.
  Examined examine(const std::string& manifest_path, const std::string& root, Family family,
                   const std::vector<std::string>& ids) const {
    // Touches neither the report nor `failure`: the result is returned whole, so search() can try
    // a manifest, drop it and go on. The host is named but not looked at, and so a missing host is
    // no reason to skip a manifest.
    Examined e;
    // All these problems share one verdict, so of several the first recorded gives the reason;
    // later ones still show in the details.
    const auto refuse = [&](const std::string& reason) { keep_first(e.failure, Verdict::bad_manifest, reason); };
    const Text text = read_text(platform, root, manifest_path, manifest_limit);
    // Without readable text there is nothing more to say, so each of these cases returns with
    // `parsed` false, and use() then leaves the log unchecked.
    switch (text.result.state) {
      case ReadResult::State::read: break;
      case ReadResult::State::missing: refuse("no manifest file at " + manifest_path); return e;
      case ReadResult::State::not_regular:
        refuse("the manifest is not a regular file (" + text.result.what + ")");
        return e;
      case ReadResult::State::failed: refuse("the manifest cannot be read: " + text.result.what); return e;
      case ReadResult::State::too_large:
        refuse("the manifest is larger than the check's limit of " + mib(manifest_limit) + " (" +
               byte_count(text.result.size) + "); a real manifest is a few hundred bytes");
        return e;
    }
    // A view into text.bytes, valid while `text` lives.
    const std::string_view body = without_bom(text.bytes);
    // Only the Chrome family gets its comments blanked; for Firefox a comment reaches the parser
    // and counts as bad JSON.
    const std::string json_text = family == Family::chromium ? without_comments(body) : std::string(body);
    if (blank(json_text)) {
      refuse("the manifest is empty");
      return e;
    }
    json::Value manifest;
    try {
      manifest = json::parse(json_text);
    } catch (const json::ParseError& error) {
      refuse("the manifest is not JSON: " + std::string(error.what()));
      return e;
    }
    if (!manifest.is_object()) {
      refuse("the manifest is not a JSON object");
      return e;
    }
    // From here on a problem is recorded and the reading goes on, so that one run shows everything
    // that is wrong with the manifest.
    e.parsed = true;
    const std::string wanted = name();
    const json::Value* found_name = manifest.find("name");
    if (found_name == nullptr || !found_name->is_string()) {
      refuse("the manifest has no name");
      e.details.push_back("name: NONE");
    } else if (found_name->as_string() != wanted) {
      refuse("the manifest's name is '" + found_name->as_string() + "', not '" + wanted + "'");
      e.details.push_back("name: " + found_name->as_string() + " (NOT " + wanted + ")");
    } else {
      e.details.push_back("name: " + wanted);
    }
    // Both families require a description; the Chrome family refuses an empty one too.
    const json::Value* description = manifest.find("description");
    if (description == nullptr || !description->is_string() ||
        (family == Family::chromium && description->as_string().empty())) {
      refuse(family == Family::chromium ? "the manifest has no description, which Chrome-family browsers require "
                                          "(\"Invalid value for description.\")"
                                        : "the manifest has no description, which Firefox requires");
      e.details.push_back("description: NONE (required)");
    }
    const json::Value* type = manifest.find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "stdio") {
      // A type that is not a string is shown as JSON, so that a number or a list there can be
      // recognised in the report.
      const std::string shown = type == nullptr     ? "none"
                                : type->is_string() ? "'" + type->as_string() + "'"
                                                    : json::dump(*type);
      refuse("the manifest's type is " + shown + ", not 'stdio'");
      e.details.push_back("type: " + shown + " (NOT stdio)");
    }
    const json::Value* path = manifest.find("path");
    // A missing path, one that is not a string and an empty one are all treated as no path.
    std::string host = path != nullptr && path->is_string() ? path->as_string() : "";
    if (host.empty()) {
      refuse("the manifest has no path");
      e.details.push_back("path: NONE");
    } else if (!is_absolute(platform.system, host)) {
      // A relative path is an error on Linux and macOS, and clearing `host` keeps check_host()
      // from looking it up in the check's own working folder. On Windows it is completed with the
      // manifest's folder.
      if (platform.system != System::Windows) {
        refuse("the manifest's path " + host + " is not absolute");
        e.details.push_back("path: " + host + " (NOT absolute)");
        host.clear();
      } else {
        host = windows_beside(manifest_path, host);
      }
    }
    // Taken before check_allowed() adds its line, so the host's lines appear between the type and
    // the allowed extensions.
    e.path_at = e.details.size();
    e.host = host;
    check_allowed(e, manifest, family, ids);
    return e;
  }

  // The manifest the browser uses: its details, its host and the log.
  void use(const std::string& manifest_path, const Examined& e) {
    detail("manifest: " + manifest_path);
    if (e.failure) fail(e.failure->verdict, e.failure->reason);
    // The bound is <= so that path_at may equal the number of lines, which means after the last
    // one. check_host() writes its own lines, and so they land in the middle of these.
    for (std::size_t i = 0; i <= e.details.size(); ++i) {
      if (i == e.path_at && !e.host.empty()) check_host(e.host);
      if (i < e.details.size()) detail(e.details[i]);
    }
    // Comes after the loop, because the log's path depends on what check_host() stored.
    if (e.parsed) check_log();
  }

  // Follows the browser's lookup order to a verdict. The Chrome family (and
  // Firefox in the registry) uses the first manifest it finds, whatever it
  // holds; Firefox on Linux and macOS passes over a manifest it cannot use
  // and goes on, but stops at one it can, even when its host is missing. A
  // link that leads nowhere is passed over by both.
  void search(const std::vector<Place>& places, const BrowserFacts& browser, const Policy& policy,
              const std::vector<std::string>& ids) {
    // Windows is left out because Firefox finds its manifest through the registry there, where the
    // first key decides.
    const bool skips_unusable = browser.family == Family::mozilla && platform.system != System::Windows;
    // An index into `places`; once set, later places are only described. The loop does not stop
    // there, so the report can show which other manifests are shadowed.
    std::optional<std::size_t> chosen;
    std::string manifest_path;
    std::optional<Examined> examined;
    // The first manifest passed over, kept whole with its details. It explains the verdict if no
    // later place holds a usable one.
    std::optional<std::pair<std::string, Examined>> first_skipped;
    for (std::size_t i = 0; i < places.size(); ++i) {
      const Place& place = places[i];
      // Starts out as "none". check() reads these states afterwards to tell a browser with nothing
      // registered from one whose places held something.
      Looked looked{describe(place), "", "none"};
      const auto set = [&](std::string outcome, const char* state) {
        looked.outcome = std::move(outcome);
        looked.state = state;
      };
      // Comes first, so a per-user place that is switched off is neither read nor chosen. Its
      // state is "skipped" and not "none", which keeps check() from calling the browser not
      // installed.
      if (place.per_user && !policy.user_level_allowed) {
        set("skipped: " + policy.source, "skipped");
      } else if (place.registry) {
        // The presence of the key decides, not its content: a key with an empty value is still
        // chosen, and is reported below as naming no manifest.
        const auto value = platform.registry_default(place.hive, place.view, place.path);
        if (!value) set("no key", "none");
        else if (chosen) set("not reached; names " + *value + " (shadowed)", "shadowed");
        else set("found: " + *value, "used"), chosen = i, manifest_path = *value;
      } else {
        // A missing file with a link target is a link that leads nowhere; a loop has its own flag.
        // Both are passed over without being chosen.
        const FileInfo info = platform.stat(root_of(place), place.path);
        const std::string link = info.target.empty() ? "" : " -> " + info.target;
        if (info.link_loop) {
          set("skipped: a link loop", "skipped");
        } else if (!info.exists) {
          set(info.target.empty() ? "no file" : "no file (a link to " + info.target + ")", "none");
        } else if (chosen) {
          set("not reached; holds a manifest too" + link + " (shadowed)", "shadowed");
        } else if (skips_unusable) {
          // Read now, because whether this place is used depends on the content. The result is
          // kept in `examined`, so the file is not read a second time.
          Examined e = examine(place.path, root_of(place), browser.family, ids);
          if (e.failure) {
            set("skipped" + link + ": " + e.failure->reason, "skipped");
            if (!first_skipped) first_skipped.emplace(place.path, std::move(e));
          } else {
            set("found" + link, "used");
            chosen = i, manifest_path = place.path, examined = std::move(e);
          }
        } else {
          set("found" + link, "used");
          // The family takes what it finds first, so the content is read only after the loop, in
          // the call to use().
          chosen = i, manifest_path = place.path;
        }
      }
      report.looked.push_back(looked);
    }
    if (!chosen && first_skipped) {
      // Every manifest found was passed over: the first one says why.
      const auto& [path, e] = *first_skipped;
      detail("manifest: " + path + " (skipped)");
      // The details are copied without check_host() or check_log(): the browser does not get as
      // far as starting a host from a manifest it skips.
      for (const auto& line : e.details) detail(line);
      fail(e.failure->verdict, e.failure->reason + "; " + browser.title + " skips it and finds no other manifest");
      return;
    }
    if (!chosen) {
      fail(Verdict::not_found, std::string("no manifest in any place ") + browser.title + " looks" +
                                   (policy.user_level_allowed ? "" : " (per-user places are switched off by policy)"));
      return;
    }
    const Place& place = places[*chosen];
    // Must be set before use(), which reaches check_host() and its lookup of the host.
    current_root = root_of(place);
    report.manifest = manifest_path;
    // Only a registry key can give a manifest path that is empty or relative; a file place
    // supplies its own path.
    if (place.registry && manifest_path.empty()) {
      fail(Verdict::bad_manifest, "the key " + describe(place) + " names no manifest");
    } else if (place.registry && !is_absolute(System::Windows, manifest_path)) {
      fail(Verdict::bad_manifest, "the key " + describe(place) + " names a relative path");
    } else {
      // Uses the result from the loop if there is one; otherwise the manifest is read here for the
      // first time.
      use(manifest_path, examined ? *examined : examine(manifest_path, current_root, browser.family, ids));
    }
  }

  // Gathers signs that the browser is there: programs, profile folders and, on Linux, sandbox
  // folders. It only looks, and an empty result is no failure by itself; check() weighs it later.
  Installation find_installation(const BrowserFacts& browser, const SystemFacts& on_system) const {
    Installation found;
    const System system = platform.system;
    // Holds the resolved files across the whole list of programs, so a file reached by two paths
    // is reported once.
    std::set<std::string> seen;
    for (const Where& where : on_system.programs) {
      const std::string root = system_wide(where) ? options.root : "";
      for (const std::string& path : expand(system, where, platform.get_env)) {
        // The snaps' own folder on PATH is the sandbox's, seen below.
        if (where.base == Base::on_path && starts_with(path, "/snap/")) continue;
        const FileInfo info = platform.stat(root, path);
        // A name on PATH must be an executable file. A known install place may also be a folder,
        // as a macOS bundle is one.
        const bool program = where.base == Base::on_path ? info.regular && info.executable
                                                         : info.directory || (info.regular && info.executable);
        if (!program) continue;
        // /bin and /usr/bin may be one folder.
        const std::string& file = info.target.empty() ? path : info.target;
        if (!seen.insert(file).second) continue;
        found.evidence.push_back("program " + file + (where.base == Base::on_path ? " (on PATH)" : ""));
        // A program on PATH may be a sandbox's launcher; a known install folder is not.
        if (where.base != Base::on_path) found.unsandboxed = true;
      }
    }
    for (const Where& where : on_system.profiles)
      for (const std::string& path : expand(system, where, platform.get_env))
        if (platform.stat("", path).directory) found.evidence.push_back("profile folder " + path);
    // The sandboxes in the table are those of Linux, so other systems are done here.
    if (system != System::Linux) return found;
    const auto home = absolute_env(System::Linux, platform.get_env, "HOME");
    for (const SandboxFacts& sandbox : browser.sandboxes) {
      // The places where this sandbox would be installed, the preferred one first. A Flatpak may
      // belong to the user or to the system, and the user's folder is tried only when HOME is
      // usable.
      std::vector<std::pair<std::string, std::string>> where;  // root, path
      if (std::string(sandbox.kind) == "Flatpak") {
        if (home) where.emplace_back("", join(System::Linux, *home, ".local/share/flatpak/app/") + sandbox.id);
        where.emplace_back(options.root, std::string("/var/lib/flatpak/app/") + sandbox.id);
      } else {
        where.emplace_back(options.root, std::string("/snap/bin/") + sandbox.id);
        where.emplace_back(options.root, std::string("/snap/") + sandbox.id);
      }
      for (const auto& [root, path] : where) {
        const FileInfo info = platform.stat(root, path);
        if (!info.exists) continue;
        found.evidence.push_back(std::string(sandbox.kind) + " " + sandbox.id + " in " + path);
        // The first sandbox in the table's order is the one that is checked; others add their line
        // of evidence only.
        if (found.sandbox == nullptr) found.sandbox = &sandbox, found.sandbox_where = path;
        // One hit is enough for a sandbox, so it is not listed twice when both of its places
        // exist.
        break;
      }
    }
    return found;
  }

  // A browser that runs in a sandbox: what the sandbox needs, and where its
  // helper looks when that is known.
  void check_sandboxed(const BrowserFacts& browser, const Installation& installation,
                       const std::vector<std::string>& ids) {
    // check() calls this only when a sandbox was found, so the pointer is not null here.
    const SandboxFacts& sandbox = *installation.sandbox;
    const std::string is = std::string(browser.title) + " is a " + sandbox.kind + " (" + sandbox.id + ")";
    report.sandbox = std::string(sandbox.kind) + " " + sandbox.id + " (" + installation.sandbox_where + ")";
    // Blocked is a failing verdict, unlike sandboxed: this sandbox has no way to the host, so no
    // manifest could help and none is looked for.
    if (!sandbox.reaches_hosts) {
      fail(Verdict::blocked, is + ": " + sandbox.needs);
      return;
    }
    const std::string through = std::string(" only through ") + sandbox.helper + ", which needs " + sandbox.needs;
    if (sandbox.places.empty()) {
      fail(Verdict::sandboxed, is + ": it starts a host" + through + "; the check cannot see that");
      return;
    }
    // Built like the file places of lookup_order(). The hive and the view only fill the fields, as
    // `registry` is false.
    std::vector<Place> places;
    for (const Where& where : sandbox.places)
      for (const std::string& folder : expand(platform.system, where, platform.get_env))
        places.push_back(Place{!system_wide(where), false, join(System::Linux, folder, name() + ".json"),
                               Hive::current_user, View::shared});
    // An empty Policy, so per-user places are not switched off in this search.
    search(places, browser, Policy{}, ids);
    // Even a search without a fault ends as sandboxed and not as ok, since what the helper needs
    // is outside what the check can see. A failure keeps its verdict and gets the helper's name in
    // front of its reason.
    if (failure) failure->reason = "through " + std::string(sandbox.helper) + ": " + failure->reason;
    else fail(Verdict::sandboxed, is + ": it starts " + report.host + through);
  }

  // The whole check of one browser, from the table to the verdict. The two early returns set the
  // verdict themselves; after them it comes from `failure` alone.
  void check(const std::string& browser_id) {
    report.browser = browser_id;
    const BrowserFacts& browser = facts_of(browser_id);
    report.title = browser.title;
    const SystemFacts& on_system = on(browser, platform.system);
    if (!on_system.known()) {
      report.verdict = Verdict::not_checked;
      report.reason = std::string("where ") + browser.title + " looks on this system is not known";
      return;
    }
    const bool chromium = browser.family == Family::chromium;
    const std::vector<std::string>& ids = chromium ? build.chrome_ids : build.firefox_ids;
    // With no ids there is nothing a manifest could be measured against, and each one would pass
    // as allowing them.
    if (ids.empty()) {
      report.verdict = Verdict::not_checked;
      report.reason = std::string("this build allows no ") + (chromium ? "Chrome-family" : "Firefox") + " extension";
      return;
    }
    const Installation installation = find_installation(browser, on_system);
    report.installed = installation.evidence;
    // The sandbox's rules apply only if no program was found in a known install place. A browser
    // installed both ways is checked as an ordinary one.
    if (installation.sandbox != nullptr && !installation.unsandboxed) {
      check_sandboxed(browser, installation, ids);
    } else {
      // The policy is read for the Chrome family only; Firefox gets the default, which allows
      // per-user hosts.
      const Policy policy = chromium ? read_policy(platform, browser.family, on_system, options.root) : Policy{};
      search(lookup_order(platform.system, browser_id, name(), platform.get_env), browser, policy, ids);
      // A place that was skipped, used or shadowed held something or was switched off, and so
      // counts against this.
      const bool nothing_there = std::all_of(report.looked.begin(), report.looked.end(),
                                             [](const Looked& looked) { return looked.state == "none"; });
      // Softens "not found" to "not installed", which does not fail, only if four things agree: no
      // manifest chosen, each place empty, a browser that this product does not register itself,
      // and no trace of it on the system. If `registers` is true, the missing manifest stays a
      // failure.
      if (failure && failure->verdict == Verdict::not_found && nothing_there && !on_system.registers &&
          installation.evidence.empty())
        failure = Failure{Verdict::not_installed, std::string("not installed, not registered: no ") + browser.title +
                                                      " program or profile folder was found, and this installation "
                                                      "does not register " +
                                                      browser.title};
    }
    if (failure) {
      report.verdict = failure->verdict;
      report.reason = failure->reason;
    } else {
      report.verdict = Verdict::ok;
      report.reason = std::string(browser.title) + " starts " + report.host + " for this build's extensions";
    }
  }
};

// ---- Printing ---------------------------------------------------------------------

json::Value strings(const std::vector<std::string>& items) {
  // An empty list becomes an empty array and not null, so a reader of the JSON can loop over it
  // without a test.
  json::Array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// An empty text means that the value was not found out, which the JSON shows as null.
json::Value text_or_null(const std::string& text) { return text.empty() ? json::Value() : json::Value(text); }

// One result shared by render() and render_json(), so that text and JSON agree. `line` is the
// sentence, and the lists hold items such as a browser id followed by its verdict word.
struct Summary {
  std::string line;
  std::vector<std::string> failed;
  std::vector<std::string> not_counted;
};

// Sorts the reports into failed, not counted and the rest. A browser that was not checked is in
// neither list but is part of the total: with one failed, one OK and one not checked the line says
// 1 of 3.
Summary summarize(const std::vector<BrowserReport>& reports) {
  Summary summary;
  for (const auto& report : reports) {
    const std::string item = report.browser + " " + verdict_word(report.verdict);
    if (fails(report.verdict)) summary.failed.push_back(item);
    else if (report.verdict == Verdict::not_installed || report.verdict == Verdict::sandboxed)
      summary.not_counted.push_back(item);
  }
  if (!summary.failed.empty())
    summary.line = "FAILED: " + std::to_string(summary.failed.size()) + " of " + std::to_string(reports.size()) +
                   " browsers would not find or start the host: " + join(summary.failed, ", ");
  else if (summary.not_counted.empty()) summary.line = "OK: every browser checked finds the host";
  else
    summary.line = "OK: every browser that should find the host does; not counted: " + join(summary.not_counted, ", ");
  return summary;
}

void append_escape(std::string& out, char32_t cp) {
  static const char digits[] = "0123456789abcdef";
  if (cp == '\n') out += "\\n";
  else if (cp == '\r') out += "\\r";
  else if (cp == '\t') out += "\\t";
  else if (cp < 0x80) out += {'\\', 'x', digits[cp >> 4], digits[cp & 15]};
  else out += {'\\', 'u', digits[(cp >> 12) & 15], digits[(cp >> 8) & 15], digits[(cp >> 4) & 15], digits[cp & 15]};
}

}  // namespace

// Makes text from files, the registry and the environment fit for one line of a terminal. Ordinary
// characters pass unchanged, non-ASCII letters included; control characters and broken UTF-8
// become visible escapes, so a name in a manifest can neither start a new line nor send terminal
// codes.
std::string printable(std::string_view text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += text[i++];
      continue;
    }
    // An ASCII control character is a sequence of one byte; other bytes are measured by the
    // decoder, where 0 stands for an invalid sequence.
    const std::size_t length = byte < 0x80 ? 1 : unicode::sequence_length(text, i, false);
    if (length == 0) {
      // Escapes a single byte and tries again at the next one, so one broken byte does not swallow
      // the valid text behind it.
      out += {'\\', 'x', digits[byte >> 4], digits[byte & 15]};
      ++i;
      continue;
    }
    const char32_t cp = byte < 0x80 ? byte : unicode::decode_sequence(text, i, length);
    // Besides the ASCII controls these are DEL, the C1 range from 0x80 to 0x9F, which terminals
    // may obey, and the line and paragraph separators U+2028 and U+2029.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) append_escape(out, cp);
    else out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

// The text for one place in the lookup lines and the reasons. A file place is its path alone; a
// key gets the short name of its hive in front and its view behind. A shared view adds nothing.
std::string describe(const Place& place) {
  if (!place.registry) return place.path;
  std::string text = (place.hive == Hive::current_user ? "HKCU\\" : "HKLM\\") + place.path;
  if (place.view == View::bits32)
    text += place.hive == Hive::local_machine ? " (32-bit view: WOW6432Node)" : " (32-bit view)";
  if (place.view == View::bits64) text += " (64-bit view)";
  return text;
}

// In the table's order; usage() prints it.
std::vector<std::string> all_browsers() {
  std::vector<std::string> ids;
  for (const auto& entry : facts()) ids.emplace_back(entry.id);
  return ids;
}

// The default list for run(). Browsers whose places on this system are not known are left out, so
// they are reported only when --browser asks for them.
std::vector<std::string> browsers_of(System system) {
  std::vector<std::string> ids;
  for (const auto& entry : facts())
    if (on(entry, system).known()) ids.emplace_back(entry.id);
  return ids;
}

// Turns the table into concrete places in the browser's order, for search() to walk through. It
// reads the environment but neither files nor the registry. A base whose variable is unusable adds
// no place.
std::vector<Place> lookup_order(System system, const std::string& browser_id, const std::string& name,
                                const EnvGetter& get_env) {
  const BrowserFacts& browser = facts_of(browser_id);
  const SystemFacts& on_system = on(browser, system);
  std::vector<Place> places;
  const std::string file = name + ".json";
  if (system != System::Windows) {
    // Per-user folders come before the system-wide ones, so a user's manifest shadows the
    // system's. The hive and the view mean nothing for a file place.
    for (const Where& where : on_system.user)
      for (const std::string& folder : expand(system, where, get_env))
        places.push_back(Place{true, false, join(System::Linux, folder, file), Hive::current_user, View::shared});
    // These are plain system paths and are not expanded; root_of() adds --root when a place is
    // read.
    for (const char* folder : on_system.system)
      places.push_back(Place{false, false, join(System::Linux, folder, file), Hive::current_user, View::shared});
    return places;
  }
  const auto add_key = [&](Hive hive, View view, const char* key) {
    // The host's name is the last part of the key, and the key's default value names the manifest
    // file.
    places.push_back(Place{hive == Hive::current_user, true, std::string(key) + "\\" + name, hive, view});
  };
  // Hive by hive in the family's order (HKCU, then HKLM); in each the
  // browser's own key and its fall-backs, each key in the views the family
  // reads there (the Chrome family: the 32-bit view first, which in
  // HKCU\Software is the same key as the 64-bit one).
  const auto& registry = family_facts(browser.family).registry;
  // Each turn handles one run of equal hives. With the pairs HKCU 32, HKCU 64, HKLM 32, HKLM 64
  // and the keys A and B, `at` goes 0, 2, 4, and the places are HKCU A 32, A 64, B 32, B 64, then
  // the same four in HKLM.
  for (std::size_t at = 0; at < registry.size();) {
    std::size_t end = at;
    while (end < registry.size() && registry[end].first == registry[at].first) ++end;
    for (const char* key : on_system.keys)
      for (std::size_t i = at; i < end; ++i) add_key(registry[i].first, registry[i].second, key);
    // `end` is at least one past `at`, since a pair equals itself, so the loop moves on.
    at = end;
  }
  return places;
}

// These words appear in the report, the JSON and the summary, so programs that read the output may
// depend on their spelling.
std::string verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok: return "OK";
    case Verdict::not_found: return "NOT FOUND";
    case Verdict::bad_manifest: return "BAD MANIFEST";
    case Verdict::forbidden: return "FORBIDDEN";
    case Verdict::bad_host: return "BAD HOST";
    case Verdict::bad_log: return "BAD LOG";
    case Verdict::not_checked: return "NOT CHECKED";
    case Verdict::not_installed: return "NOT INSTALLED";
    case Verdict::sandboxed: return "SANDBOXED";
    case Verdict::blocked: return "BLOCKED";
  }
  // Reached only by a value outside the enumerators; a new verdict needs a word above.
  return "?";
}

// Decides the exit status and the summary. A verdict that is not listed here fails, so a new one
// counts as a failure until it is added to the list.
bool fails(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok:
    case Verdict::not_checked:
    case Verdict::not_installed:
    case Verdict::sandboxed: return false;
    default: return true;
  }
}

// The Checker holds references to the arguments and to the local report and ends with this call.
// An unknown browser name makes it throw UsageError.
BrowserReport check_browser(const Platform& platform, const Build& build, const Options& options,
                            const std::string& browser) {
  BrowserReport report;
  // The values follow the order of the members, so a new member in Checker must be matched here.
  Checker checker{platform, build, options, report, std::nullopt, "", std::nullopt, {}};
  checker.check(browser);
  return report;
}

// The names after --browser come from the table, so a new entry shows up without a change here.
std::string usage() {
  return "usage: native_host_check [--browser NAME]... [--root DIR] [--name NAME] [--json]\n"
         "\n"
         "Tells, for each browser in its own lookup order, which native messaging host\n"
         "manifest it would use, whether that manifest is valid, whether it names an\n"
         "executable host of this build, which extensions may start it, and where the\n"
         "host writes its log. Exit status: 0 when every browser that should find the\n"
         "host does, 1 when one would not find or not start it, 2 for a usage error.\n"
         "\n"
         "  --browser NAME  check only this browser (repeatable): " +
         join(all_browsers(), ", ") +
         "\n"
         "  --root DIR      Linux and macOS: read the system-wide folders, and the files\n"
         "                  their manifests name, inside DIR as if it were / (an unpacked\n"
         "                  package); per-user folders still follow HOME\n"
         "  --name NAME     look for this host name instead of this build's\n"
         "  --json          print the report as one JSON document\n"
         "  --version       print this build's identity\n"
         "  --help          print this text\n";
}

// Reads the arguments from left to right. A repeated --root or --name replaces the earlier value,
// while --browser adds to a list. Throws UsageError at the first argument it cannot use.
Options parse_arguments(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes the next argument and moves `i` past it, so the loop does not read it as an option.
    // What follows is taken as it is, even if it begins with two dashes.
    const auto value = [&](const std::string& option) {
      if (i + 1 >= arguments.size()) throw UsageError(option + " needs a value");
      return arguments[++i];
    };
    if (argument == "--browser") {
      const std::string browser = lower(value(argument));
      // Called only for its throw on an unknown name; the result is not needed.
      facts_of(browser);
      // A name given twice is checked once, at its first place in the order.
      if (std::find(options.browsers.begin(), options.browsers.end(), browser) == options.browsers.end())
        options.browsers.push_back(browser);
    } else if (argument == "--root") {
      options.root = value(argument);
      // An empty root means no root elsewhere in the code, so an empty value would be ignored
      // silently; it is refused instead.
      if (options.root.empty()) throw UsageError("--root needs a folder");
    } else if (argument == "--name") {
      options.name = value(argument);
    } else if (argument == "--json") {
      options.json = true;
    } else if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else {
      throw UsageError("unknown argument '" + argument + "'");
    }
  }
  return options;
}

std::string render(const std::vector<BrowserReport>& reports, const Build& build, const Options& options) {
  // Built in memory and returned whole; run() does the writing.
  std::ostringstream out;
  // Every line is escaped whole: the check's own words hold no control characters.
  const auto line = [&](const std::string& text) { out << printable(text) << "\n"; };
  const std::string name = options.name.empty() ? build.manifest_name : options.name;
  line("native_host_check: the native messaging host " + name + " of " + build.app_name + " " + build.version + " (" +
       build.company_name + ")");
  line("this build's extensions: Chrome family " +
       (build.chrome_ids.empty() ? std::string("(none)") : join(build.chrome_ids, ", ")) + "; Firefox " +
       (build.firefox_ids.empty() ? std::string("(none)") : join(build.firefox_ids, ", ")));
  if (!options.root.empty()) line("system folders read inside " + options.root);
  for (const auto& report : reports) {
    // Blank lines bypass `line`, and so do its own line ends: printable() would turn a line end
    // into a visible \n.
    out << "\n";
    line(report.browser + ":");
    // check() returns before it looks for an installation when a browser is not checked, so
    // "nothing found" would claim too much there.
    if (report.verdict != Verdict::not_checked)
      line("  installed: " + (report.installed.empty() ? std::string("nothing found") : join(report.installed, "; ")));
    if (!report.sandbox.empty()) line("  sandbox: " + report.sandbox);
    if (!report.looked.empty()) line("  looked at, in order:");
    for (std::size_t i = 0; i < report.looked.size(); ++i)
      line("    " + std::to_string(i + 1) + ". " + report.looked[i].place + ": " + report.looked[i].outcome);
    for (const auto& detail : report.details) line("  " + detail);
    line("verdict: " + report.browser + ": " + verdict_word(report.verdict) + ": " + report.reason);
  }
  out << "\n";
  line("summary: " + summarize(reports).line);
  return out.str();
}

// The same reports as render(), with fixed keys for programs. Values that may be absent are null
// and lists may be empty, so no key is left out.
std::string render_json(const std::vector<BrowserReport>& reports, const Build& build, const Options& options) {
  json::Array browsers;
  for (const auto& report : reports) {
    json::Array looked;
    for (const auto& item : report.looked)
      looked.emplace_back(json::Object{{"place", item.place}, {"state", item.state}, {"outcome", item.outcome}});
    browsers.emplace_back(json::Object{
        {"browser", report.browser},
        {"title", report.title},
        {"verdict", verdict_word(report.verdict)},
        {"fails", fails(report.verdict)},
        {"reason", report.reason},
        {"installed", strings(report.installed)},
        {"sandbox", text_or_null(report.sandbox)},
        {"looked", std::move(looked)},
        {"manifest", text_or_null(report.manifest)},
        {"host", text_or_null(report.host)},
        {"log", text_or_null(report.log)},
        {"details", strings(report.details)},
    });
  }
  // exit_status below comes from the function run() returns from, so the document and the process
  // agree.
  const Summary summary = summarize(reports);
  const json::Object document = {
      {"format", 1},
      {"name", options.name.empty() ? build.manifest_name : options.name},
      {"build", json::Object{{"app", build.app_name},
                             {"version", build.version},
                             {"company", build.company_name},
                             {"chrome_ids", strings(build.chrome_ids)},
                             {"firefox_ids", strings(build.firefox_ids)}}},
      {"root", text_or_null(options.root)},
      {"browsers", std::move(browsers)},
      {"summary", json::Object{{"verdict", summary.failed.empty() ? "OK" : "FAILED"},
                               {"text", summary.line},
                               {"failed", strings(summary.failed)},
                               {"not_counted", strings(summary.not_counted)},
                               {"exit_status", exit_status(reports)}}},
  };
  return json::dump(document) + "\n";
}

// 1 as soon as one report fails, 0 otherwise, also for an empty list. The 2 for a usage error
// comes from run() alone.
int exit_status(const std::vector<BrowserReport>& reports) {
  for (const auto& report : reports)
    if (fails(report.verdict)) return 1;
  return 0;
}

// The program without its main(): the system comes in through `platform` and the output goes to
// the two streams, so it can be driven with a made-up platform. The report goes to `out`, usage
// errors go to `err`.
int run(const Platform& platform, const Build& build, const std::vector<std::string>& arguments, std::ostream& out,
        std::ostream& err) {
  Options options;
  try {
    options = parse_arguments(arguments);
    // Tested here and not in parse_arguments(), which does not know the system.
    if (!options.root.empty() && platform.system == System::Windows)
      throw UsageError("--root reads folders; on Windows the browsers read the registry");
  } catch (const UsageError& e) {
    // The message may quote an argument, so it is escaped; the usage text has line ends of its own
    // and goes out as it is.
    err << "native_host_check: " << printable(e.what()) << "\n\n" << usage();
    return 2;
  }
  // Help comes before the version, and both before a check, so neither looks at a browser. A bad
  // argument next to them is still a usage error, as the parsing came first.
  if (options.help) {
    out << usage();
    return 0;
  }
  if (options.version) {
    out << printable("native_host_check " + build.version + ": " + build.app_name + " (" + build.company_name +
                     "), host name " + build.manifest_name)
        << "\n";
    return 0;
  }
  // One report per browser, in the order of --browser or of the table. The names are known to be
  // valid here, so the UsageError of facts_of() is not expected outside the try above.
  std::vector<BrowserReport> reports;
  for (const auto& browser : options.browsers.empty() ? browsers_of(platform.system) : options.browsers)
    reports.push_back(check_browser(platform, build, options, browser));
  out << (options.json ? render_json(reports, build, options) : render(reports, build, options));
  // The report is printed whether or not a browser failed; only the status differs.
  return exit_status(reports);
}

}  // namespace check
