// The registration check's decisions: lookup orders, manifest and host
// verdicts, the log's path and the report. Portable: the system is reached
// through the Platform table only.
#include "check.h"

#include "log_location.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "json.h"

namespace check {

namespace {

using EnvGetter = std::function<std::optional<std::string>(const std::string&)>;

const std::vector<std::string> all_browsers = {"chrome", "chromium", "edge", "brave", "vivaldi", "firefox"};

struct BrowserFacts {
  const char* id;
  const char* title;
  bool chrome_family;
  // Linux: below the config folder (~/.config), and the system folder.
  const char* linux_user;
  const char* linux_system;
  // macOS: below ~/Library/Application Support, and the system folder.
  const char* mac_user;
  const char* mac_system;
  // Windows: the keys below Software that the browser reads, in order.
  std::vector<const char*> windows_keys;
  // Where NativeMessagingUserLevelHosts is set: the Linux managed policy
  // folder and the Windows policy key.
  const char* linux_policy;
  const char* windows_policy;
};

const std::vector<BrowserFacts>& facts() {
  static const std::vector<BrowserFacts> table = {
      {"chrome", "Chrome", true, "google-chrome/NativeMessagingHosts", "/etc/opt/chrome/native-messaging-hosts",
       "Google/Chrome/NativeMessagingHosts", "/Library/Google/Chrome/NativeMessagingHosts",
       {"Software\\Google\\Chrome\\NativeMessagingHosts"}, "/etc/opt/chrome/policies/managed",
       "Software\\Policies\\Google\\Chrome"},
      {"chromium", "Chromium", true, "chromium/NativeMessagingHosts", "/etc/chromium/native-messaging-hosts",
       "Chromium/NativeMessagingHosts", "/Library/Application Support/Chromium/NativeMessagingHosts",
       {"Software\\Chromium\\NativeMessagingHosts", "Software\\Google\\Chrome\\NativeMessagingHosts"},
       "/etc/chromium/policies/managed", "Software\\Policies\\Chromium"},
      {"edge", "Edge", true, "microsoft-edge/NativeMessagingHosts", "/etc/opt/edge/native-messaging-hosts",
       "Microsoft Edge/NativeMessagingHosts", "/Library/Microsoft/Edge/NativeMessagingHosts",
       {"Software\\Microsoft\\Edge\\NativeMessagingHosts", "Software\\Chromium\\NativeMessagingHosts",
        "Software\\Google\\Chrome\\NativeMessagingHosts"},
       "/etc/opt/edge/policies/managed", "Software\\Policies\\Microsoft\\Edge"},
      // Only the per-user folders of these two are known; on Windows nothing is.
      {"brave", "Brave", true, "BraveSoftware/Brave-Browser/NativeMessagingHosts", nullptr,
       "BraveSoftware/Brave-Browser/NativeMessagingHosts", nullptr, {}, nullptr, nullptr},
      {"vivaldi", "Vivaldi", true, "vivaldi/NativeMessagingHosts", nullptr, "Vivaldi/NativeMessagingHosts", nullptr,
       {}, nullptr, nullptr},
      {"firefox", "Firefox", false, nullptr, nullptr, nullptr, nullptr, {"Software\\Mozilla\\NativeMessagingHosts"},
       nullptr, nullptr},
  };
  return table;
}

const BrowserFacts& facts_of(const std::string& browser) {
  for (const auto& entry : facts())
    if (browser == entry.id) return entry;
  throw UsageError("unknown browser '" + browser + "'");
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string join(const std::vector<std::string>& items, const std::string& separator) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : separator) + item;
  return out;
}

// A variable that names an absolute folder; the XDG rules ignore relative ones.
std::optional<std::string> absolute_env(const EnvGetter& get_env, const std::string& name) {
  auto value = get_env(name);
  if (value && starts_with(*value, "/")) return value;
  return std::nullopt;
}

std::string posix_join(const std::string& folder, const std::string& name) {
  return !folder.empty() && folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool windows_absolute(const std::string& path) {
  const bool drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                     (path[2] == '\\' || path[2] == '/');
  const bool unc = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
  return drive || unc;
}

// A manifest's relative `path` is relative to the manifest's own folder.
std::string windows_beside(const std::string& manifest, const std::string& relative) {
  const std::size_t slash = manifest.find_last_of("\\/");
  return slash == std::string::npos ? relative : manifest.substr(0, slash + 1) + relative;
}

bool is_absolute(System system, const std::string& path) {
  return system == System::Windows ? windows_absolute(path) : starts_with(path, "/");
}

// ---- Policy ---------------------------------------------------------------------

struct Policy {
  bool user_level_allowed = true;
  std::string source;  // where the switch-off was read
};

Policy read_policy(const Platform& platform, const BrowserFacts& browser, const std::string& root) {
  Policy policy;
  if (platform.system == System::Linux && browser.linux_policy != nullptr) {
    std::vector<std::string> names = platform.list_folder(root, browser.linux_policy);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
      const std::string file = posix_join(browser.linux_policy, name);
      try {
        const auto text = platform.read_file(root, file);
        if (!text) continue;
        const json::Value value = json::parse(*text);
        const json::Value* setting = value.find("NativeMessagingUserLevelHosts");
        if (setting != nullptr && setting->kind() == json::Value::Kind::boolean && !setting->as_bool())
          return {false, "policy NativeMessagingUserLevelHosts is false in " + file};
      } catch (const std::exception&) {
        // The browser ignores a policy file it cannot read, and so do we.
      }
    }
  }
  if (platform.system == System::Windows && browser.windows_policy != nullptr) {
    // Machine policy wins over the user's.
    const std::vector<std::pair<Hive, View>> order = {
        {Hive::local_machine, View::bits64}, {Hive::local_machine, View::bits32}, {Hive::current_user, View::shared}};
    for (const auto& [hive, view] : order) {
      const auto value = platform.registry_dword(hive, view, browser.windows_policy, "NativeMessagingUserLevelHosts");
      if (!value) continue;
      if (*value == 0) {
        Place place{hive == Hive::current_user, true, browser.windows_policy, hive, view};
        return {false, "policy NativeMessagingUserLevelHosts is 0 in " + describe(place)};
      }
      return policy;
    }
  }
  return policy;
}

// ---- Identity marker --------------------------------------------------------------

struct Marker {
  std::string name, app, version, company;
};

std::optional<Marker> find_marker(const std::string& image) {
  const std::string prefix = marker_prefix;
  for (std::size_t at = image.find(prefix); at != std::string::npos; at = image.find(prefix, at + 1)) {
    const std::size_t begin = at + prefix.size();
    const std::size_t end = image.find('\0', begin);
    if (end == std::string::npos || end - begin > 4096 || begin == end || image[begin] != '{') continue;
    try {
      const json::Value value = json::parse(std::string_view(image).substr(begin, end - begin));
      Marker marker;
      const std::vector<std::pair<const char*, std::string*>> fields = {
          {"name", &marker.name}, {"app", &marker.app}, {"version", &marker.version}, {"company", &marker.company}};
      bool complete = true;
      for (const auto& [key, field] : fields) {
        const json::Value* item = value.find(key);
        if (item == nullptr || !item->is_string()) complete = false;
        else *field = item->as_string();
      }
      if (complete) return marker;
    } catch (const json::ParseError&) {
      // Some other text that happens to hold the prefix, such as this program's own.
    }
  }
  return std::nullopt;
}

// ---- One browser ----------------------------------------------------------------

struct Failure {
  Verdict verdict;
  std::string reason;
};

struct Checker {
  const Platform& platform;
  const Build& build;
  const Options& options;
  BrowserReport& report;
  std::optional<Failure> failure;

  // The verdicts are ordered by what the browser runs into first.
  void fail(Verdict verdict, const std::string& reason) {
    if (!failure || verdict < failure->verdict) failure = Failure{verdict, reason};
  }
  void detail(const std::string& line) { report.details.push_back(line); }

  std::string root_of(const Place& place) const { return place.per_user ? "" : options.root; }

  std::string log_path(const std::optional<Marker>& marker, const std::map<std::string, std::string>& resource) {
    std::string app = marker ? marker->app : build.app_name;
    const std::string company = marker ? marker->company : build.company_name;
    if (platform.system == System::Windows) {
      // The Windows host takes its name from its own version resource.
      const auto product = resource.find("ProductName");
      if (product != resource.end()) app = product->second;
      const auto temp = platform.get_env("TEMP");
      if (!temp || !log_location::is_absolute("Windows", *temp)) {
        fail(Verdict::bad_log, std::string(temp ? "TEMP is not a full path" : "TEMP is not set") +
                                   ": the host stops at start-up");
        return "";
      }
      const std::string name = log_location::file_name(app);
      const std::string file = temp->back() == '\\' ? *temp + name : *temp + "\\" + name;
      const FileInfo folder = platform.stat("", *temp);
      if (!folder.directory) fail(Verdict::bad_log, "TEMP " + *temp + " is not a folder: the host stops at start-up");
      return file;
    }
    const auto home = platform.get_env("HOME");
    if (!home || !log_location::is_absolute("Linux", *home)) {
      fail(Verdict::bad_log, std::string(home ? "HOME is not a full path" : "HOME is not set") +
                                 ": the host stops at start-up");
      return "";
    }
    return posix_join(posix_join(*home, log_location::folder_name(company)), log_location::file_name(app));
  }

  std::string log_state(const std::string& file) {
    const std::size_t slash = file.find_last_of(platform.system == System::Windows ? "\\" : "/");
    const std::string folder = file.substr(0, slash);
    const FileInfo info = platform.stat("", file);
    if (info.exists) {
      if (info.regular && info.writable) return "exists, writable";
      fail(Verdict::bad_log, "the host cannot write its log " + file + " and stops at start-up");
      return info.regular ? "exists, NOT writable" : "NOT a file";
    }
    const FileInfo parent = platform.stat("", folder);
    if (parent.directory && parent.writable) return "not written yet";
    if (parent.exists) {
      fail(Verdict::bad_log, "the host cannot make its log in " + folder + " and stops at start-up");
      return parent.directory ? "not written yet; its folder is NOT writable" : "not written yet; NOT a folder above it";
    }
    if (platform.system == System::Windows) return "not written yet; its folder is missing";
    // The host makes the log's folder in HOME.
    const FileInfo home = platform.stat("", folder.substr(0, folder.find_last_of('/')));
    if (home.directory && home.writable) return "not written yet; the host makes its folder";
    fail(Verdict::bad_log, "the host cannot make its log folder " + folder + " and stops at start-up");
    return "not written yet; its folder cannot be made";
  }

  void check_host(const std::string& host) {
    report.host = host;
    const std::string& root = current_root;
    const FileInfo info = platform.stat(root, host);
    std::string state;
    std::optional<Marker> marker;
    std::map<std::string, std::string> resource;
    const bool windows = platform.system == System::Windows;
    if (!info.exists) {
      state = "NO file";
      fail(Verdict::bad_host, "the manifest's path " + host + " names no file");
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
      try {
        const auto image = platform.read_file(root, host);
        if (image) marker = find_marker(*image);
      } catch (const std::exception& e) {
        state += "; cannot be read: " + std::string(e.what());
      }
      if (windows) resource = platform.version_strings(host);
      if (!marker) {
        state += "; NOT a host of this build (no identity marker)";
        fail(Verdict::bad_host, host + " is not a native host of this build (it has no identity marker)");
      } else if (marker->name != build.manifest_name || marker->company != build.company_name) {
        state += "; a host of ANOTHER build: " + marker->name + ", " + marker->company;
        fail(Verdict::bad_host, host + " is a host of another build (" + marker->name + ", " + marker->company + ")");
        marker.reset();
      } else {
        state += "; a host of this build: " + marker->app + " " + marker->version;
      }
    }
    detail("path: " + host + (info.target.empty() ? "" : " -> " + info.target) + " (" + state + ")");
    if (windows && !resource.empty()) {
      std::vector<std::string> shown;
      for (const char* key : {"ProductName", "FileVersion", "CompanyName"}) {
        const auto it = resource.find(key);
        if (it != resource.end()) shown.push_back(std::string(key) + " " + it->second);
      }
      detail("version resource: " + join(shown, ", "));
    }
    host_marker = marker;
    host_resource = resource;
  }

  void check_log() {
    const std::string log = log_path(host_marker, host_resource);
    if (!log.empty()) {
      report.log = log;
      detail("log: " + log + " (" + log_state(log) + ")");
    }
  }

  void check_allowed(const json::Value& manifest, bool chrome_family, const std::vector<std::string>& ids) {
    const char* key = chrome_family ? "allowed_origins" : "allowed_extensions";
    const json::Value* list = manifest.find(key);
    std::vector<std::string> allowed;
    if (list == nullptr || !list->is_array()) {
      fail(Verdict::bad_manifest, std::string("the manifest has no ") + key + " list");
      detail(std::string("allowed: NO ") + key + " list");
      return;
    }
    for (const auto& item : list->as_array()) {
      if (!item.is_string()) {
        fail(Verdict::bad_manifest, std::string("an item of ") + key + " is not a string");
        continue;
      }
      allowed.push_back(item.as_string());
    }
    std::vector<std::string> missing;
    for (const auto& id : ids) {
      const std::string wanted = chrome_family ? "chrome-extension://" + id + "/" : id;
      if (std::find(allowed.begin(), allowed.end(), wanted) == allowed.end()) missing.push_back(wanted);
    }
    if (!missing.empty())
      fail(Verdict::forbidden, "the manifest does not allow this build's extension " + join(missing, ", "));
    detail("allowed: " + (allowed.empty() ? std::string("(none)") : join(allowed, ", ")) +
           (missing.empty() ? " (includes this build's ids)" : " (MISSING this build's " + join(missing, ", ") + ")"));
  }

  void check_manifest(const std::string& manifest_path, const std::string& name, const BrowserFacts& browser,
                      const std::vector<std::string>& ids) {
    std::optional<std::string> text;
    try {
      text = platform.read_file(current_root, manifest_path);
    } catch (const std::exception& e) {
      fail(Verdict::bad_manifest, "the manifest cannot be read: " + std::string(e.what()));
      return;
    }
    if (!text) {
      fail(Verdict::bad_manifest, "no manifest file at " + manifest_path);
      return;
    }
    json::Value manifest;
    try {
      manifest = json::parse(*text);
    } catch (const json::ParseError& e) {
      fail(Verdict::bad_manifest, "the manifest is not JSON: " + std::string(e.what()));
      return;
    }
    if (!manifest.is_object()) {
      fail(Verdict::bad_manifest, "the manifest is not a JSON object");
      return;
    }
    const json::Value* found_name = manifest.find("name");
    if (found_name == nullptr || !found_name->is_string()) {
      fail(Verdict::bad_manifest, "the manifest has no name");
      detail("name: NONE");
    } else if (found_name->as_string() != name) {
      fail(Verdict::bad_manifest, "the manifest's name is '" + found_name->as_string() + "', not '" + name + "'");
      detail("name: " + found_name->as_string() + " (NOT " + name + ")");
    } else {
      detail("name: " + name);
    }
    const json::Value* type = manifest.find("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "stdio") {
      const std::string shown = type == nullptr ? "none" : type->is_string() ? "'" + type->as_string() + "'" : json::dump(*type);
      fail(Verdict::bad_manifest, "the manifest's type is " + shown + ", not 'stdio'");
      detail("type: " + shown + " (NOT stdio)");
    }
    const json::Value* path = manifest.find("path");
    std::string host = path != nullptr && path->is_string() ? path->as_string() : "";
    if (host.empty()) {
      fail(Verdict::bad_manifest, "the manifest has no path");
      detail("path: NONE");
    } else if (!is_absolute(platform.system, host)) {
      if (platform.system != System::Windows) {
        fail(Verdict::bad_manifest, "the manifest's path " + host + " is not absolute");
        detail("path: " + host + " (NOT absolute)");
        host.clear();
      } else {
        host = windows_beside(manifest_path, host);
      }
    }
    if (!host.empty()) check_host(host);
    check_allowed(manifest, browser.chrome_family, ids);
    check_log();
  }

  std::string current_root;
  std::optional<Marker> host_marker;
  std::map<std::string, std::string> host_resource;

  void check(const std::string& browser_id) {
    report.browser = browser_id;
    const BrowserFacts& browser = facts_of(browser_id);
    const std::string name = options.name.empty() ? build.manifest_name : options.name;
    const std::vector<Place> places = lookup_order(platform.system, browser_id, name, platform.get_env);
    if (places.empty()) {
      report.verdict = Verdict::not_checked;
      report.reason = std::string("where ") + browser.title + " looks on this system is not known";
      return;
    }
    const std::vector<std::string>& ids = browser.chrome_family ? build.chrome_ids : build.firefox_ids;
    if (ids.empty()) {
      report.verdict = Verdict::not_checked;
      report.reason = std::string("this build allows no ") + (browser.chrome_family ? "Chrome-family" : "Firefox") +
                      " extension";
      return;
    }
    const Policy policy = browser.chrome_family ? read_policy(platform, browser, options.root) : Policy{};
    std::optional<std::size_t> chosen;
    std::string manifest_path;
    for (std::size_t i = 0; i < places.size(); ++i) {
      const Place& place = places[i];
      Looked looked{describe(place), ""};
      if (place.per_user && !policy.user_level_allowed) {
        looked.outcome = "skipped: " + policy.source;
      } else if (place.registry) {
        const auto value = platform.registry_default(place.hive, place.view, place.path);
        if (!value) looked.outcome = "no key";
        else if (chosen) looked.outcome = "not reached; names " + *value + " (shadowed)";
        else looked.outcome = "found: " + *value, chosen = i, manifest_path = *value;
      } else {
        const FileInfo info = platform.stat(root_of(place), place.path);
        const std::string link = info.target.empty() ? "" : " -> " + info.target;
        if (!info.exists) looked.outcome = info.target.empty() ? "no file" : "no file (a link to " + info.target + ")";
        else if (chosen) looked.outcome = "not reached; holds a manifest too" + link + " (shadowed)";
        else looked.outcome = "found" + link, chosen = i, manifest_path = place.path;
      }
      report.looked.push_back(looked);
    }
    if (!chosen) {
      report.verdict = Verdict::not_found;
      report.reason = std::string("no manifest in any place ") + browser.title + " looks" +
                      (policy.user_level_allowed ? "" : " (per-user places are switched off by policy)");
      return;
    }
    const Place& place = places[*chosen];
    current_root = root_of(place);
    report.manifest = manifest_path;
    if (place.registry && manifest_path.empty()) {
      fail(Verdict::bad_manifest, "the key " + describe(place) + " names no manifest");
    } else if (place.registry && !windows_absolute(manifest_path)) {
      fail(Verdict::bad_manifest, "the key " + describe(place) + " names a relative path");
    } else {
      detail("manifest: " + manifest_path);
      check_manifest(manifest_path, name, browser, ids);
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

}  // namespace

std::string describe(const Place& place) {
  if (!place.registry) return place.path;
  std::string text = (place.hive == Hive::current_user ? "HKCU\\" : "HKLM\\") + place.path;
  if (place.view == View::bits32)
    text += place.hive == Hive::local_machine ? " (32-bit view: WOW6432Node)" : " (32-bit view)";
  if (place.view == View::bits64) text += " (64-bit view)";
  return text;
}

std::vector<std::string> browsers_of(System system) {
  if (system == System::Windows) return {"chrome", "chromium", "edge", "firefox"};
  return all_browsers;
}

std::vector<Place> lookup_order(System system, const std::string& browser_id, const std::string& name,
                                const EnvGetter& get_env) {
  const BrowserFacts& browser = facts_of(browser_id);
  std::vector<Place> places;
  const std::string file = name + ".json";
  const auto home = absolute_env(get_env, "HOME");
  const auto add_file = [&](bool per_user, const std::string& folder) {
    places.push_back(Place{per_user, false, posix_join(folder, file), Hive::current_user, View::shared});
  };
  if (system == System::Linux) {
    if (browser.chrome_family) {
      std::optional<std::string> config = browser_id == "chrome" ? absolute_env(get_env, "CHROME_CONFIG_HOME") : std::nullopt;
      if (!config) config = absolute_env(get_env, "XDG_CONFIG_HOME");
      if (!config && home) config = posix_join(*home, ".config");
      if (config) add_file(true, posix_join(*config, browser.linux_user));
      if (browser.linux_system != nullptr) add_file(false, browser.linux_system);
    } else {
      if (home) add_file(true, posix_join(*home, ".mozilla/native-messaging-hosts"));
      // A Firefox build reads one of these two; lib64 ones are on RPM systems.
      add_file(false, "/usr/lib/mozilla/native-messaging-hosts");
      add_file(false, "/usr/lib64/mozilla/native-messaging-hosts");
    }
  } else if (system == System::MacOS) {
    const std::string support = home ? posix_join(*home, "Library/Application Support") : "";
    if (browser.chrome_family) {
      if (home) add_file(true, posix_join(support, browser.mac_user));
      if (browser.mac_system != nullptr) add_file(false, browser.mac_system);
    } else {
      if (home) add_file(true, posix_join(support, "Mozilla/NativeMessagingHosts"));
      add_file(false, "/Library/Application Support/Mozilla/NativeMessagingHosts");
    }
  } else {
    const auto add_key = [&](Hive hive, View view, const char* key) {
      places.push_back(Place{hive == Hive::current_user, true, std::string(key) + "\\" + name, hive, view});
    };
    if (browser.chrome_family) {
      // HKCU, then HKLM; in each the browser's own key and its fall-backs. The
      // browser reads each key in the 32-bit view first, which in HKCU\Software
      // is the same key as the 64-bit one.
      for (const char* key : browser.windows_keys) add_key(Hive::current_user, View::shared, key);
      for (const char* key : browser.windows_keys)
        for (View view : {View::bits32, View::bits64}) add_key(Hive::local_machine, view, key);
    } else if (!browser.windows_keys.empty()) {
      add_key(Hive::current_user, View::shared, browser.windows_keys[0]);
      add_key(Hive::local_machine, View::bits32, browser.windows_keys[0]);
      add_key(Hive::local_machine, View::bits64, browser.windows_keys[0]);
    }
  }
  return places;
}

std::string verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::ok: return "OK";
    case Verdict::not_found: return "NOT FOUND";
    case Verdict::bad_manifest: return "BAD MANIFEST";
    case Verdict::forbidden: return "FORBIDDEN";
    case Verdict::bad_host: return "BAD HOST";
    case Verdict::bad_log: return "BAD LOG";
    case Verdict::not_checked: return "NOT CHECKED";
  }
  return "?";
}

BrowserReport check_browser(const Platform& platform, const Build& build, const Options& options,
                            const std::string& browser) {
  BrowserReport report;
  Checker checker{platform, build, options, report, std::nullopt, "", std::nullopt, {}};
  checker.check(browser);
  return report;
}

std::string usage() {
  return "usage: native_host_check [--browser NAME]... [--root DIR] [--name NAME]\n"
         "\n"
         "Tells, for each browser in its own lookup order, which native messaging host\n"
         "manifest it would use, whether that manifest is valid, whether it names an\n"
         "executable host of this build, which extensions may start it, and where the\n"
         "host writes its log. Exit status: 0 when every browser checked finds the host,\n"
         "1 when one would not find or not start it, 2 for a usage error.\n"
         "\n"
         "  --browser NAME  check only this browser (repeatable): " + join(all_browsers, ", ") + "\n"
         "  --root DIR      Linux and macOS: read the system-wide folders, and the files\n"
         "                  their manifests name, inside DIR as if it were / (an unpacked\n"
         "                  package); per-user folders still follow HOME\n"
         "  --name NAME     look for this host name instead of this build's\n"
         "  --version       print this build's identity\n"
         "  --help          print this text\n";
}

Options parse_arguments(const std::vector<std::string>& arguments) {
  Options options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const auto value = [&](const std::string& option) {
      if (i + 1 >= arguments.size()) throw UsageError(option + " needs a value");
      return arguments[++i];
    };
    if (argument == "--browser") {
      const std::string browser = lower(value(argument));
      facts_of(browser);
      if (std::find(options.browsers.begin(), options.browsers.end(), browser) == options.browsers.end())
        options.browsers.push_back(browser);
    } else if (argument == "--root") {
      options.root = value(argument);
      if (options.root.empty()) throw UsageError("--root needs a folder");
    } else if (argument == "--name") {
      options.name = value(argument);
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
  std::ostringstream out;
  const std::string name = options.name.empty() ? build.manifest_name : options.name;
  out << "native_host_check: the native messaging host " << name << " of " << build.app_name << " "
      << build.version << " (" << build.company_name << ")\n";
  out << "this build's extensions: Chrome family "
      << (build.chrome_ids.empty() ? std::string("(none)") : join(build.chrome_ids, ", ")) << "; Firefox "
      << (build.firefox_ids.empty() ? std::string("(none)") : join(build.firefox_ids, ", ")) << "\n";
  if (!options.root.empty()) out << "system folders read inside " << options.root << "\n";
  std::vector<std::string> failed;
  for (const auto& report : reports) {
    out << "\n" << report.browser << ":\n";
    if (!report.looked.empty()) out << "  looked at, in order:\n";
    for (std::size_t i = 0; i < report.looked.size(); ++i)
      out << "    " << i + 1 << ". " << report.looked[i].place << ": " << report.looked[i].outcome << "\n";
    for (const auto& line : report.details) out << "  " << line << "\n";
    out << "verdict: " << report.browser << ": " << verdict_word(report.verdict) << ": " << report.reason << "\n";
    if (report.verdict != Verdict::ok && report.verdict != Verdict::not_checked)
      failed.push_back(report.browser + " " + verdict_word(report.verdict));
  }
  out << "\n";
  if (failed.empty())
    out << "summary: OK: every browser checked finds the host\n";
  else
    out << "summary: FAILED: " << failed.size() << " of " << reports.size()
        << " browsers would not find or start the host: " << join(failed, ", ") << "\n";
  return out.str();
}

int exit_status(const std::vector<BrowserReport>& reports) {
  for (const auto& report : reports)
    if (report.verdict != Verdict::ok && report.verdict != Verdict::not_checked) return 1;
  return 0;
}

int run(const Platform& platform, const Build& build, const std::vector<std::string>& arguments,
        std::ostream& out, std::ostream& err) {
  Options options;
  try {
    options = parse_arguments(arguments);
    if (!options.root.empty() && platform.system == System::Windows)
      throw UsageError("--root reads folders; on Windows the browsers read the registry");
  } catch (const UsageError& e) {
    err << "native_host_check: " << e.what() << "\n\n" << usage();
    return 2;
  }
  if (options.help) {
    out << usage();
    return 0;
  }
  if (options.version) {
    out << "native_host_check " << build.version << ": " << build.app_name << " (" << build.company_name
        << "), host name " << build.manifest_name << "\n";
    return 0;
  }
  std::vector<BrowserReport> reports;
  for (const auto& browser : options.browsers.empty() ? browsers_of(platform.system) : options.browsers)
    reports.push_back(check_browser(platform, build, options, browser));
  out << render(reports, build, options);
  return exit_status(reports);
}

}  // namespace check
