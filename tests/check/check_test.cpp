// The registration check's decisions against a fake system: lookup orders and
// their fall-backs, the policy that switches per-user hosts off, manifest and
// host verdicts, the log's path, the report and the exit status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <tuple>

#include "check.h"
#include "json.h"

namespace {

using check::FileInfo;
using check::Hive;
using check::System;
using check::Verdict;
using check::View;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs the registration check inside the test process, against a system made of maps and sets, so
// that the Linux, macOS and Windows rules can all be tested on one machine. A test fills the fake
// with files, folders, registry values and variables, and the fake turns them into the callbacks
// the check asks. One helper returns the structured report for a single browser; another goes
// through the command line and returns status and printed text. The callbacks look into the fake
// at the time of the call, so a test may change it between two runs and check again.
const std::string chrome_id = "cilmkbbfmnockkofkldgmlajbnnbnhhi";
// Well formed like the build's own id, 32 letters from a to p, so a manifest that lists it is
// refused for the id and not for its form.
const std::string other_chrome_id = "abcdefghijklmnopabcdefghijklmnop";
const std::string firefox_id = "harness@tests.kestrix.invalid";

// The fields are, in order, host name, application, version, company, Chrome-family ids and
// Firefox ids. host_image carries the same name, application and company by default, which is what
// makes it a host of this build.
check::Build test_build() {
  return {"com.kestrix.native_host", "Kestrix Opener Host", "5.21.6001.0",
          "Kestrix Software, Inc.",  {chrome_id},           {firefox_id}};
}

// A program image that carries the identity marker of a build.
std::string host_image(const std::string& name = "com.kestrix.native_host",
                       const std::string& company = "Kestrix Software, Inc.",
                       const std::string& app = "Kestrix Opener Host") {
  // The length 6 keeps the two NUL bytes, which a plain C string would end at. The literal is
  // split behind \x7f because the E would otherwise be read as another hexadecimal digit.
  return std::string(
             "\x7f"
             "ELF\0\0",
             6) +
         check::marker_prefix + "{\"name\": \"" + name + "\", \"app\": \"" + app +
         "\", \"version\": \"5.21.6001.0\", \"company\": \"" + company + "\"}" + std::string(1, '\0') + "code";
}

// Both arguments go into the JSON as they are: a Windows path must come with its backslashes
// doubled, and origins is a ready list of quoted strings, without the brackets.
std::string chrome_manifest(const std::string& path,
                            const std::string& origins = "\"chrome-extension://" + chrome_id + "/\"") {
  return "{\"name\": \"com.kestrix.native_host\", \"description\": \"d\", \"path\": \"" + path +
         "\", \"type\": \"stdio\", \"allowed_origins\": [" + origins + "]}";
}

// Differs from Chrome's manifest in the list: allowed_extensions with the bare id, where Chrome
// wants allowed_origins with a URL.
std::string firefox_manifest(const std::string& path) {
  return "{\"name\": \"com.kestrix.native_host\", \"description\": \"d\", \"path\": \"" + path +
         "\", \"type\": \"stdio\", \"allowed_extensions\": [\"" + firefox_id + "\"]}";
}

// Files are keyed by root + path; a folder exists where a file lies below it.
struct Fake {
  System system = System::Linux;
  // Decides where the per-user places and the Linux log lie. Tests that clear it lose both.
  std::map<std::string, std::string> env = {{"HOME", "/home/u"}};
  std::map<std::string, std::string> files;
  // Kept apart from files, so that a file can be there without being runnable.
  std::set<std::string> executables;
  // Whatever exists and is not named here counts as writable.
  std::set<std::string> read_only;
  // These fail when read but still look like ordinary files to stat, as a file without read
  // permission does.
  std::set<std::string> unreadable;
  // For folders that hold no file. The others follow from the paths in files.
  std::set<std::string> folders = {"/home/u"};
  std::set<std::string> fifos;
  std::set<std::string> loops;  // links that lead to themselves
  std::size_t piece = 1000;     // the size of the pieces a file is read in
  // The default value of a key, by hive, view and key path. A missing entry means that there is no
  // key; an empty string is a key with an empty value, and the check treats the two differently.
  std::map<std::tuple<Hive, View, std::string>, std::string> keys;
  // Policy values, by hive, view, key and value name.
  std::map<std::tuple<Hive, View, std::string, std::string>, std::uint32_t> dwords;
  // The version resource strings of a program, by its path.
  std::map<std::string, std::map<std::string, std::string>> resources;

  bool is_folder(const std::string& path) const {
    if (folders.count(path)) return true;
    for (const auto& [file, content] : files)
      if (file.size() > path.size() && file.compare(0, path.size(), path) == 0 &&
          (file[path.size()] == '/' || file[path.size()] == '\\'))
        return true;
    return false;
  }

  // The callbacks capture this, so the fake has to outlive the platform and stay where it is. The
  // two run helpers ask for a new platform on each call and use it up at once.
  check::Platform platform() const {
    check::Platform p;
    p.system = system;
    p.read_file = [this](const std::string& root, const std::string& path, std::uint64_t limit,
                         const check::Take& take) {
      // Plain concatenation: root "/pkg" and path "/etc/x" give "/pkg/etc/x", and an empty root
      // leaves the path alone.
      const std::string key = root + path;
      check::ReadResult result;
      // Tested first, so a file that is also in files still fails to read.
      if (unreadable.count(key)) {
        result.state = check::ReadResult::State::failed;
        result.what = key + ": Permission denied";
        return result;
      }
      // Comes before the search in files, so that a FIFO or a folder is answered by its type.
      if (fifos.count(key) || is_folder(key)) {
        result.state = check::ReadResult::State::not_regular;
        result.what = fifos.count(key) ? "a FIFO" : "a folder";
        return result;
      }
      const auto it = files.find(key);
      // The result as constructed stands for a missing file, which the report shows as "no file".
      if (it == files.end()) return result;
      result.size = it->second.size();
      // Judged before a piece is handed over, so a file over the limit yields its size and no
      // content. A size equal to the limit passes.
      if (result.size > limit) {
        result.state = check::ReadResult::State::too_large;
        return result;
      }
      // In small pieces, so that what spans two pieces is read too.
      const std::string_view text = it->second;
      // 2500 bytes with pieces of 1000 arrive as 1000, 1000 and 500, since substr stops at the
      // end. The receiver may end the reading by returning false, and the state is "read" all the
      // same; an empty file calls it not at all.
      for (std::size_t at = 0; at < text.size(); at += piece)
        if (!take(text.substr(at, piece))) break;
      result.state = check::ReadResult::State::read;
      return result;
    };
    p.stat = [this](const std::string& root, const std::string& path) {
      const std::string key = root + path;
      // A path in loops alone has just the loop flag: it does not exist, as stat on a looping link
      // finds no file.
      FileInfo info;
      info.link_loop = loops.count(key) > 0;
      info.regular = files.count(key) > 0;
      // A path that is in files is never a folder here, even if other files lie below it.
      info.directory = !info.regular && is_folder(key);
      info.exists = info.regular || info.directory || fifos.count(key) > 0;
      info.executable = info.regular && executables.count(key) > 0;
      // A missing path is not writable, so a test about making a folder needs an existing parent.
      info.writable = info.exists && !read_only.count(key);
      return info;
    };
    p.list_folder = [this](const std::string& root, const std::string& folder) {
      std::vector<std::string> names;
      // The slash at the end keeps a folder with a longer name out. The names come in the map's
      // sorted order and with any ending, so picking the .json files is left to the check.
      const std::string prefix = root + folder + "/";
      for (const auto& [file, content] : files)
        if (file.compare(0, prefix.size(), prefix) == 0) names.push_back(file.substr(prefix.size()));
      return names;
    };
    // Nothing is inherited between views: a value stored for 64 bits is not seen when the check
    // asks for 32.
    p.registry_default = [this](Hive hive, View view, const std::string& key) -> std::optional<std::string> {
      const auto it = keys.find({hive, view, key});
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
    p.registry_dword = [this](Hive hive, View view, const std::string& key,
                              const std::string& name) -> std::optional<std::uint32_t> {
      const auto it = dwords.find({hive, view, key, name});
      if (it == dwords.end()) return std::nullopt;
      return it->second;
    };
    p.get_env = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      // A variable set to nothing is reported as unset.
      if (it == env.end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
    p.version_strings = [this](const std::string& path) {
      const auto it = resources.find(path);
      return it == resources.end() ? std::map<std::string, std::string>() : it->second;
    };
    return p;
  }

  // A host of this build at `path`, executable.
  void add_host(const std::string& path) {
    // Replaces what was at the path, so a test can also use it to put the proper host back after
    // planting another.
    files[path] = host_image();
    executables.insert(path);
  }
};

// The whole decision for one browser, without command line or printing, so tests can look at
// single fields of the report.
check::BrowserReport run_check(const Fake& fake, const std::string& browser, const check::Options& options = {},
                               const check::Build& build = test_build()) {
  return check::check_browser(fake.platform(), build, options, browser);
}

// What a user of the program would see: exit status, standard output and standard error.
struct Ran {
  int status;
  std::string out, err;
};

// The arguments come without the program's name. The build can be replaced to test one that has no
// extension for a family.
Ran run_program(const Fake& fake, const std::vector<std::string>& arguments, const check::Build& build = test_build()) {
  std::ostringstream out, err;
  const int status = check::run(fake.platform(), build, arguments, out, err);
  return {status, out.str(), err.str()};
}

// A Windows system with TEMP, a host of this build in C:\P and its two
// manifests beside it, which name it by a relative path; no key yet.
Fake windows_fake() {
  Fake fake;
  fake.system = System::Windows;
  fake.env = {{"TEMP", "C:\\T"}};
  // Replaces the default Linux folder. TEMP has to exist, or the log would turn an otherwise good
  // verdict into bad_log.
  fake.folders = {"C:\\T"};
  fake.add_host("C:\\P\\native_host.exe");
  // The relative path is resolved against the manifest's folder, C:\P, and so leads to the host
  // added above.
  fake.files["C:\\P\\chrome.json"] = chrome_manifest("native_host.exe");
  fake.files["C:\\P\\firefox.json"] = firefox_manifest("native_host.exe");
  return fake;
}

// Keeps the order of the search, so that matching the list checks the order and the number of
// places too.
std::vector<std::string> outcomes(const check::BrowserReport& report) {
  std::vector<std::string> out;
  for (const auto& looked : report.looked) out.push_back(looked.outcome);
  return out;
}

// Chrome's first place for the default HOME, with no variable set that moves the configuration
// folder.
const std::string chrome_user = "/home/u/.config/google-chrome/NativeMessagingHosts/com.kestrix.native_host.json";
const std::string chrome_system = "/etc/opt/chrome/native-messaging-hosts/com.kestrix.native_host.json";
// Without hive or view: the tests use it as part of a map key and put HKCU or HKLM before it for
// the described form.
const std::string chrome_key = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.kestrix.native_host";
const std::string chromium_key = "Software\\Chromium\\NativeMessagingHosts\\com.kestrix.native_host";
const std::string edge_key = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.kestrix.native_host";
const std::string firefox_key = "Software\\Mozilla\\NativeMessagingHosts\\com.kestrix.native_host";

// ---- Lookup orders ------------------------------------------------------------------

struct OrderCase {
  const char* label;
  System system;
  const char* browser;
  // Handed to the order directly; the fake system is not involved in this test.
  std::map<std::string, std::string> env;
  // The described places in search order. An empty list means that the browser's places on that
  // system are not known.
  std::vector<std::string> expected;
};

// On Windows all of a user's keys come before all of the machine's, and each machine key is read
// in the 32-bit and then the 64-bit view. Edge, with three keys, therefore has 3 + 3 * 2 = 9
// places.
TEST(LookupOrder, EachBrowserReadsItsOwnPlacesPerUserFirst) {
  const std::string n = "/com.kestrix.native_host.json";
  const std::string k = "\\com.kestrix.native_host";
  const std::map<std::string, std::string> home = {{"HOME", "/home/u"}};
  // clang-format off
  const std::vector<OrderCase> cases = {
      {"linux chrome", System::Linux, "chrome", home,
       {"/home/u/.config/google-chrome/NativeMessagingHosts" + n, "/etc/opt/chrome/native-messaging-hosts" + n}},
      {"linux chrome: CHROME_CONFIG_HOME before XDG_CONFIG_HOME", System::Linux, "chrome",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}, {"CHROME_CONFIG_HOME", "/c"}},
       {"/c/google-chrome/NativeMessagingHosts" + n, "/etc/opt/chrome/native-messaging-hosts" + n}},
      {"linux chromium: CHROME_CONFIG_HOME before XDG_CONFIG_HOME", System::Linux, "chromium",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/"}, {"CHROME_CONFIG_HOME", "/c"}},
       {"/c/chromium/NativeMessagingHosts" + n, "/etc/chromium/native-messaging-hosts" + n}},
      {"linux chromium: a relative CHROME_CONFIG_HOME or XDG_CONFIG_HOME is ignored", System::Linux, "chromium",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "x"}, {"CHROME_CONFIG_HOME", "c"}},
       {"/home/u/.config/chromium/NativeMessagingHosts" + n, "/etc/chromium/native-messaging-hosts" + n}},
      {"linux edge: XDG_CONFIG_HOME, not CHROME_CONFIG_HOME", System::Linux, "edge",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/"}, {"CHROME_CONFIG_HOME", "/c"}},
       {"/x/microsoft-edge/NativeMessagingHosts" + n, "/etc/opt/edge/native-messaging-hosts" + n}},
      {"linux edge: a relative XDG_CONFIG_HOME is ignored", System::Linux, "edge",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}},
       {"/home/u/.config/microsoft-edge/NativeMessagingHosts" + n, "/etc/opt/edge/native-messaging-hosts" + n}},
      {"linux chrome's channels share its system folder", System::Linux, "chrome-dev", home,
       {"/home/u/.config/google-chrome-unstable/NativeMessagingHosts" + n, "/etc/opt/chrome/native-messaging-hosts" + n}},
      {"linux edge beta shares Edge's system folder", System::Linux, "edge-beta", home,
       {"/home/u/.config/microsoft-edge-beta/NativeMessagingHosts" + n, "/etc/opt/edge/native-messaging-hosts" + n}},
      {"linux brave reads Chrome's system folder", System::Linux, "brave", home,
       {"/home/u/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts" + n,
        "/etc/opt/chrome/native-messaging-hosts" + n}},
      {"linux brave nightly", System::Linux, "brave-nightly", home,
       {"/home/u/.config/BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts" + n,
        "/etc/opt/chrome/native-messaging-hosts" + n}},
      {"linux vivaldi: per user only", System::Linux, "vivaldi", home, {"/home/u/.config/vivaldi/NativeMessagingHosts" + n}},
      {"linux opera: per user only", System::Linux, "opera", home, {"/home/u/.config/opera/NativeMessagingHosts" + n}},
      {"linux librewolf: its own folder", System::Linux, "librewolf", home,
       {"/home/u/.librewolf/native-messaging-hosts" + n}},
      {"linux waterfox: the Mozilla folders", System::Linux, "waterfox", home,
       {"/home/u/.mozilla/native-messaging-hosts" + n, "/usr/lib/mozilla/native-messaging-hosts" + n,
        "/usr/lib64/mozilla/native-messaging-hosts" + n}},
      {"linux firefox: XDG_CONFIG_HOME does not move it", System::Linux, "firefox",
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}},
       {"/home/u/.mozilla/native-messaging-hosts" + n, "/usr/lib/mozilla/native-messaging-hosts" + n,
        "/usr/lib64/mozilla/native-messaging-hosts" + n}},
      {"linux chrome without HOME: the system folder only", System::Linux, "chrome", {},
       {"/etc/opt/chrome/native-messaging-hosts" + n}},
      {"macos chrome", System::MacOS, "chrome", home,
       {"/home/u/Library/Application Support/Google/Chrome/NativeMessagingHosts" + n,
        "/Library/Google/Chrome/NativeMessagingHosts" + n}},
      {"macos chromium", System::MacOS, "chromium", home,
       {"/home/u/Library/Application Support/Chromium/NativeMessagingHosts" + n,
        "/Library/Application Support/Chromium/NativeMessagingHosts" + n}},
      {"macos edge", System::MacOS, "edge", home,
       {"/home/u/Library/Application Support/Microsoft Edge/NativeMessagingHosts" + n,
        "/Library/Microsoft/Edge/NativeMessagingHosts" + n}},
      {"macos vivaldi: XDG does not apply", System::MacOS, "vivaldi", {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}},
       {"/home/u/Library/Application Support/Vivaldi/NativeMessagingHosts" + n}},
      {"macos firefox", System::MacOS, "firefox", home,
       {"/home/u/Library/Application Support/Mozilla/NativeMessagingHosts" + n,
        "/Library/Application Support/Mozilla/NativeMessagingHosts" + n}},
      {"windows chrome", System::Windows, "chrome", {},
       {"HKCU\\" + chrome_key,
        "HKLM\\" + chrome_key + " (32-bit view: WOW6432Node)", "HKLM\\" + chrome_key + " (64-bit view)"}},
      {"windows chromium falls back to the Chrome key", System::Windows, "chromium", {},
       {"HKCU\\" + chromium_key,
        "HKCU\\" + chrome_key,
        "HKLM\\" + chromium_key + " (32-bit view: WOW6432Node)", "HKLM\\" + chromium_key + " (64-bit view)",
        "HKLM\\" + chrome_key + " (32-bit view: WOW6432Node)", "HKLM\\" + chrome_key + " (64-bit view)"}},
      {"windows edge falls back to Chromium, then Chrome", System::Windows, "edge", {},
       {"HKCU\\" + edge_key,
        "HKCU\\" + chromium_key,
        "HKCU\\" + chrome_key,
        "HKLM\\" + edge_key + " (32-bit view: WOW6432Node)", "HKLM\\" + edge_key + " (64-bit view)",
        "HKLM\\" + chromium_key + " (32-bit view: WOW6432Node)", "HKLM\\" + chromium_key + " (64-bit view)",
        "HKLM\\" + chrome_key + " (32-bit view: WOW6432Node)", "HKLM\\" + chrome_key + " (64-bit view)"}},
      {"windows firefox: HKCU, then HKLM 32-bit, then 64-bit", System::Windows, "firefox", {},
       {"HKCU\\" + firefox_key, "HKLM\\" + firefox_key + " (32-bit view: WOW6432Node)", "HKLM\\" + firefox_key + " (64-bit view)"}},
      {"windows brave reads Chrome's key", System::Windows, "brave", {},
       {"HKCU\\" + chrome_key,
        "HKLM\\" + chrome_key + " (32-bit view: WOW6432Node)", "HKLM\\" + chrome_key + " (64-bit view)"}},
      {"windows opera: not known", System::Windows, "opera", {}, {}},
      {"macos chrome beta: not known", System::MacOS, "chrome-beta", home, {}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto env = c.env;
    // The order depends on system, browser, host name and environment alone, so no file has to
    // exist for it.
    const auto order = check::lookup_order(c.system, c.browser, "com.kestrix.native_host",
                                           [&](const std::string& name) -> std::optional<std::string> {
                                             const auto it = env.find(name);
                                             if (it == env.end()) return std::nullopt;
                                             return it->second;
                                           });
    std::vector<std::string> described;
    for (const auto& place : order) described.push_back(check::describe(place));
    // Compares the whole list, so a place too many, one missing or two exchanged all fail.
    EXPECT_THAT(described, ElementsAreArray(c.expected));
  }
}

// The broken file ends the search although a good one follows. Removing it shows that the second
// place works by itself.
TEST(LookupOrder, TheFirstManifestFoundIsTheOneUsedEvenWhenItIsBroken) {
  Fake fake;
  fake.add_host("/opt/k/native_host");
  // The closing brace is missing, so the text is no JSON.
  fake.files[chrome_user] = "{\"name\": \"com.kestrix.native_host\"";  // cut short
  fake.files[chrome_system] = chrome_manifest("/opt/k/native_host");
  auto report = run_check(fake, "chrome");
  EXPECT_EQ(report.verdict, Verdict::bad_manifest);
  EXPECT_THAT(report.reason, HasSubstr("not JSON"));
  EXPECT_EQ(report.manifest, chrome_user);
  // The second place is still looked at and marked as shadowed, which tells the user what the
  // first one hides.
  EXPECT_THAT(outcomes(report), ElementsAre("found", "not reached; holds a manifest too (shadowed)"));

  fake.files.erase(chrome_user);
  report = run_check(fake, "chrome");
  EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
  EXPECT_EQ(report.manifest, chrome_system);
  EXPECT_THAT(outcomes(report), ElementsAre("no file", "found"));
}

// The same system place is filled twice, inside and outside the root, to tell which of the two was
// read.
TEST(LookupOrder, SystemFoldersAreReadInsideTheRootAndPerUserFoldersAreNot) {
  Fake fake;
  // Exists just inside the root, so the manifest's /opt path must get the root put before it as
  // well.
  fake.add_host("/pkg/opt/k/native_host");
  fake.files["/pkg" + chrome_system] = chrome_manifest("/opt/k/native_host");
  // A decoy at the place without the root. Were it read, its host would be missing and the verdict
  // could not be ok.
  fake.files[chrome_system] = chrome_manifest("/nowhere");
  check::Options options;
  options.root = "/pkg";
  auto report = run_check(fake, "chrome", options);
  EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
  // The report names the path as the manifest does, without the root.
  EXPECT_EQ(report.host, "/opt/k/native_host");

  // A per-user manifest names a path of the running system, not of the root.
  fake.files[chrome_user] = chrome_manifest("/home/u/bin/native_host");
  // There is no such file below /pkg, so putting the root before a per-user host path would fail.
  fake.add_host("/home/u/bin/native_host");
  report = run_check(fake, "chrome", options);
  EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
  EXPECT_EQ(report.host, "/home/u/bin/native_host");
}

// Adds keys step by step, each before the one used so far, and expects the winner to change. The
// fake is kept throughout, so the steps depend on their order.
TEST(LookupOrder, WindowsKeysFallBackInOrderAndTheFirstKeyWins) {
  Fake fake = windows_fake();

  // Only the Chrome key, in HKLM's 64-bit view: Chromium and Edge still find it, last.
  fake.keys[{Hive::local_machine, View::bits64, chrome_key}] = "C:\\P\\chrome.json";
  for (const char* browser : {"chrome", "chromium", "edge"}) {
    SCOPED_TRACE(browser);
    const auto report = run_check(fake, browser);
    EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
    // The key in the machine's 64-bit view is the last place for each of the three browsers.
    EXPECT_EQ(report.looked.back().outcome, "found: C:\\P\\chrome.json");
    const auto seen = outcomes(report);
    // All places but that last one report no key: 2 for Chrome, 5 for Chromium and 8 for Edge.
    EXPECT_EQ(static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "no key")), seen.size() - 1);
  }

  // For Edge, HKCU's Chromium key comes before HKLM's own Edge key.
  fake.keys[{Hive::current_user, View::shared, chromium_key}] = "C:\\P\\chrome.json";
  fake.keys[{Hive::local_machine, View::bits32, edge_key}] = "C:\\P\\missing.json";
  auto report = run_check(fake, "edge");
  EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
  // Edge's places start with its own, Chromium's and Chrome's key in HKCU at 0 to 2; its own
  // 32-bit machine key follows at 3. The winner is thus at 1 and the shadowed key at 3.
  EXPECT_EQ(report.looked[1].outcome, "found: C:\\P\\chrome.json");
  EXPECT_EQ(report.looked[3].outcome, "not reached; names C:\\P\\missing.json (shadowed)");

  // A key that names a missing file stops the search.
  fake.keys[{Hive::current_user, View::shared, edge_key}] = "C:\\P\\missing.json";
  report = run_check(fake, "edge");
  // On Windows the key itself is the find, so a missing file behind it ends the search in failure.
  // A missing file in a Linux folder just leads on to the next place.
  EXPECT_EQ(report.verdict, Verdict::bad_manifest);
  EXPECT_THAT(report.reason, HasSubstr("no manifest file at C:\\P\\missing.json"));

  // Firefox reads HKCU in one view, then HKLM 32-bit before 64-bit.
  fake.keys[{Hive::local_machine, View::bits64, firefox_key}] = "C:\\P\\firefox.json";
  report = run_check(fake, "firefox");
  EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
  // Three places: the user's key once, then the machine's in both views.
  EXPECT_THAT(outcomes(report), ElementsAre("no key", "no key", "found: C:\\P\\firefox.json"));
  fake.keys[{Hive::local_machine, View::bits32, firefox_key}] = "C:\\P\\missing.json";
  // The 32-bit key added above comes before the working 64-bit one and names a missing file.
  EXPECT_EQ(run_check(fake, "firefox").verdict, Verdict::bad_manifest);

  // An empty or relative key value is taken, and fails.
  fake.keys[{Hive::current_user, View::shared, chrome_key}] = "";
  EXPECT_THAT(run_check(fake, "chrome").reason, HasSubstr("names no manifest"));
  // A key's value has to be a full path, unlike the host path inside a Windows manifest, which may
  // be relative.
  fake.keys[{Hive::current_user, View::shared, chrome_key}] = "chrome.json";
  EXPECT_THAT(run_check(fake, "chrome").reason, HasSubstr("names a relative path"));
}

// ---- The policy that switches per-user hosts off ------------------------------------

TEST(Policy, NativeMessagingUserLevelHostsOffSkipsThePerUserPlaces) {
  Fake fake;
  fake.add_host("/opt/k/native_host");
  // Names a host that does not exist, while the system manifest names a good one. The verdict
  // alone then tells which was read: bad_host for the user's, ok for the system's.
  fake.files[chrome_user] = chrome_manifest("/home/u/missing");
  fake.files[chrome_system] = chrome_manifest("/opt/k/native_host");
  const std::string policy = "/etc/opt/chrome/policies/managed/";
  // The policy files by name with their text, and whether the per-user place is still read with
  // them.
  struct Case {
    const char* label;
    std::map<std::string, std::string> policy_files;
    bool user_level;
  };
  // Just the boolean false in a .json file switches the places off. The number 0 does not, and a
  // file that is no JSON does not keep a later one from counting.
  const std::vector<Case> cases = {
      {"no policy", {}, true},
      {"false", {{"a.json", "{\"NativeMessagingUserLevelHosts\": false}"}}, false},
      {"true", {{"a.json", "{\"NativeMessagingUserLevelHosts\": true}"}}, true},
      {"a number is no boolean", {{"a.json", "{\"NativeMessagingUserLevelHosts\": 0}"}}, true},
      {"not JSON, then false", {{"a.json", "{"}, {"b.json", "{\"NativeMessagingUserLevelHosts\": false}"}}, false},
      {"not a .json file", {{"a.txt", "{\"NativeMessagingUserLevelHosts\": false}"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Works on a copy, so that one case's policy files do not reach the next.
    Fake with = fake;
    for (const auto& [name, text] : c.policy_files) with.files[policy + name] = text;
    const auto report = run_check(with, "chrome");
    if (c.user_level) {
      EXPECT_EQ(report.verdict, Verdict::bad_host);
      EXPECT_EQ(report.manifest, chrome_user);
    } else {
      EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
      // The name of the deciding file follows the folder, so just the start is compared.
      EXPECT_THAT(report.looked[0].outcome,
                  StartsWith("skipped: policy NativeMessagingUserLevelHosts is false in " + policy));
    }
    // Chromium has a policy folder of its own.
    EXPECT_EQ(run_check(with, "chromium").verdict, Verdict::not_found);
  }
  // With nothing but the per-user manifest, the verdict says why it was not read.
  Fake only_user = fake;
  only_user.files.erase(chrome_system);
  only_user.files[policy + "p.json"] = "{\"NativeMessagingUserLevelHosts\": false}";
  // The per-user manifest is there but skipped, so a bare "not found" would mislead; the reason
  // has to mention the policy.
  EXPECT_THAT(run_check(only_user, "chrome").reason, HasSubstr("switched off by policy"));
}

// The user's Chrome key names a missing manifest and the machine's a good one, so Chrome passes
// just when the user's key is skipped.
TEST(Policy, OnWindowsTheMachinePolicyWinsAndFirefoxIgnoresIt) {
  Fake fake = windows_fake();
  fake.keys[{Hive::current_user, View::shared, chrome_key}] = "C:\\U\\missing.json";
  fake.keys[{Hive::local_machine, View::bits32, chrome_key}] = "C:\\P\\chrome.json";
  fake.keys[{Hive::current_user, View::shared, firefox_key}] = "C:\\P\\firefox.json";
  const std::string name = "NativeMessagingUserLevelHosts";
  EXPECT_EQ(run_check(fake, "chrome").verdict, Verdict::bad_manifest) << "HKCU is read first";

  // The user's policy allows per-user hosts and the machine's forbids them. The zero has to win,
  // and it counts though it is stored in the other view than the manifest's key.
  fake.dwords[{Hive::current_user, View::shared, "Software\\Policies\\Google\\Chrome", name}] = 1;
  fake.dwords[{Hive::local_machine, View::bits64, "Software\\Policies\\Google\\Chrome", name}] = 0;
  auto report = run_check(fake, "chrome");
  EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
  EXPECT_THAT(
      report.looked[0].outcome,
      HasSubstr("skipped: policy NativeMessagingUserLevelHosts is 0 in HKLM\\Software\\Policies\\Google\\Chrome"));
  EXPECT_EQ(report.looked[1].outcome, "found: C:\\P\\chrome.json");
  // Firefox's manifest is registered for the user alone, so applying the policy to it would leave
  // it with nothing.
  EXPECT_EQ(run_check(fake, "firefox").verdict, Verdict::ok);

  // Chromium and Edge each read their own policy key.
  fake.keys[{Hive::current_user, View::shared, edge_key}] = "C:\\U\\missing.json";
  // Chrome's policy is still off at this point, yet Edge reads its user key and fails on the
  // missing file.
  EXPECT_EQ(run_check(fake, "edge").verdict, Verdict::bad_manifest);
  // No machine policy exists for Edge, so the user's value decides. With HKCU skipped, Edge falls
  // back to the good Chrome key of the machine.
  fake.dwords[{Hive::current_user, View::shared, "Software\\Policies\\Microsoft\\Edge", name}] = 0;
  EXPECT_EQ(run_check(fake, "edge").verdict, Verdict::ok);
}

// ---- Manifests ----------------------------------------------------------------------

TEST(Manifest, WhatTheBrowserRefusesIsABadManifestOrForbidden) {
  // The origin as a complete JSON string with its quotes, ready to go into a list.
  const std::string ours = "\"chrome-extension://" + chrome_id + "/\"";
  // One manifest text per case with the verdict and a part of the reason. The host behind it is
  // good, so the text alone decides.
  struct Case {
    const char* label;
    const char* browser;
    std::string text;
    Verdict verdict;
    std::string reason;
  };
  // Without braces and without a list of extensions, which each case adds. Cases that lack a field
  // or change its value mostly write the object out. Those that append a second description expect
  // the later of the two to count.
  const std::string base =
      "\"name\": \"com.kestrix.native_host\", \"description\": \"d\", \"type\": \"stdio\", \"path\": "
      "\"/opt/k/native_host\"";
  // clang-format off
  const std::vector<Case> cases = {
      {"valid", "chrome", "{" + base + ", \"allowed_origins\": [" + ours + "]}", Verdict::ok, ""},
      {"ours among others", "chrome",
       "{" + base + ", \"allowed_origins\": [\"chrome-extension://" + other_chrome_id + "/\", " + ours + "]}",
       Verdict::ok, ""},
      {"not JSON", "chrome", "{'name': 'x'}", Verdict::bad_manifest, "not JSON"},
      {"empty file", "chrome", "", Verdict::bad_manifest, "the manifest is empty"},
      {"blanks and a byte-order mark only", "chrome", "\xEF\xBB\xBF \n", Verdict::bad_manifest, "the manifest is empty"},
      {"an array", "chrome", "[]", Verdict::bad_manifest, "not a JSON object"},
      {"no name", "chrome", "{\"description\": \"d\", \"type\": \"stdio\", \"path\": \"/opt/k/native_host\", \"allowed_origins\": [" + ours + "]}",
       Verdict::bad_manifest, "has no name"},
      {"another name", "chrome",
       "{\"name\": \"com.other\", \"description\": \"d\", \"type\": \"stdio\", \"path\": \"/opt/k/native_host\", \"allowed_origins\": [" + ours + "]}",
       Verdict::bad_manifest, "name is 'com.other', not 'com.kestrix.native_host'"},
      {"type stdin", "chrome",
       "{\"name\": \"com.kestrix.native_host\", \"description\": \"d\", \"type\": \"stdin\", \"path\": \"/opt/k/native_host\", \"allowed_origins\": [" +
           ours + "]}",
       Verdict::bad_manifest, "type is 'stdin', not 'stdio'"},
      {"no type", "chrome",
       "{\"name\": \"com.kestrix.native_host\", \"description\": \"d\", \"path\": \"/opt/k/native_host\", \"allowed_origins\": [" + ours + "]}",
       Verdict::bad_manifest, "type is none"},
      {"no path", "chrome", "{\"name\": \"com.kestrix.native_host\", \"description\": \"d\", \"type\": \"stdio\", \"allowed_origins\": [" + ours + "]}",
       Verdict::bad_manifest, "has no path"},
      {"a path that is no string", "chrome",
       "{\"name\": \"com.kestrix.native_host\", \"description\": \"d\", \"type\": \"stdio\", \"path\": 7, \"allowed_origins\": [" + ours + "]}",
       Verdict::bad_manifest, "has no path"},
      {"a relative path", "chrome",
       "{\"name\": \"com.kestrix.native_host\", \"description\": \"d\", \"type\": \"stdio\", \"path\": \"native_host\", \"allowed_origins\": [" + ours +
           "]}",
       Verdict::bad_manifest, "native_host is not absolute"},
      {"no allowed_origins", "chrome", "{" + base + "}", Verdict::bad_manifest, "no allowed_origins list"},
      {"Firefox's list for Chrome", "chrome", "{" + base + ", \"allowed_extensions\": [\"" + firefox_id + "\"]}",
       Verdict::bad_manifest, "no allowed_origins list"},
      {"an origin that is no string", "chrome", "{" + base + ", \"allowed_origins\": [" + ours + ", 1]}",
       Verdict::bad_manifest, "not a string"},
      {"another extension only", "chrome",
       "{" + base + ", \"allowed_origins\": [\"chrome-extension://" + other_chrome_id + "/\"]}", Verdict::forbidden,
       "does not allow this build's extension chrome-extension://" + chrome_id + "/"},
      {"the id without its origin form", "chrome", "{" + base + ", \"allowed_origins\": [\"" + chrome_id + "\"]}",
       Verdict::bad_manifest, "the origin '" + chrome_id + "' is not of the form chrome-extension://ID/"},
      {"an origin without its path", "chrome",
       "{" + base + ", \"allowed_origins\": [\"chrome-extension://" + chrome_id + "\"]}", Verdict::bad_manifest,
       "is not of the form chrome-extension://ID/"},
      {"an origin for every extension", "chrome", "{" + base + ", \"allowed_origins\": [\"chrome-extension://*/\", " + ours + "]}",
       Verdict::bad_manifest, "stands for more than one extension"},
      {"an origin with a path pattern", "chrome",
       "{" + base + ", \"allowed_origins\": [\"chrome-extension://" + chrome_id + "/*\"]}", Verdict::ok, ""},
      {"an origin in upper case", "chrome",
       "{" + base + ", \"allowed_origins\": [\"CHROME-EXTENSION://CILMKBBFMNOCKKOFKLDGMLAJBNNBNHHI/\"]}", Verdict::ok, ""},
      {"an origin with another path", "chrome",
       "{" + base + ", \"allowed_origins\": [\"chrome-extension://" + chrome_id + "/page.html\"]}", Verdict::forbidden,
       "does not allow"},
      {"no description", "chrome",
       "{\"name\": \"com.kestrix.native_host\", \"type\": \"stdio\", \"path\": \"/opt/k/native_host\", \"allowed_origins\": [" +
           ours + "]}",
       Verdict::bad_manifest, "the manifest has no description, which Chrome-family browsers require (\"Invalid value for description.\")"},
      {"an empty description", "chrome",
       "{" + base + ", \"description\": \"\", \"allowed_origins\": [" + ours + "]}", Verdict::bad_manifest,
       "has no description"},
      {"a description that is no string", "chrome",
       "{" + base + ", \"description\": 1, \"allowed_origins\": [" + ours + "]}", Verdict::bad_manifest, "has no description"},
      {"a byte-order mark", "chrome", "\xEF\xBB\xBF{" + base + ", \"allowed_origins\": [" + ours + "]}", Verdict::ok, ""},
      {"// and /* */ comments", "chrome",
       "// the host\n{" + base + ", /* ours */ \"allowed_origins\": [" + ours + "] // end\n}", Verdict::ok, ""},
      {"comment marks inside a string stay", "chrome",
       "{" + base + ", \"x\": \"http://a/* b */\", \"allowed_origins\": [" + ours + "]}", Verdict::ok, ""},
      {"a comment left open", "chrome", "{" + base + ", /* \"allowed_origins\": [" + ours + "]}", Verdict::bad_manifest,
       "not JSON"},
      {"firefox without a description", "firefox",
       "{\"name\": \"com.kestrix.native_host\", \"type\": \"stdio\", \"path\": \"/opt/k/native_host\", "
       "\"allowed_extensions\": [\"" + firefox_id + "\"]}",
       Verdict::bad_manifest, "the manifest has no description, which Firefox requires"},
      {"firefox with an empty description", "firefox",
       "{" + base + ", \"description\": \"\", \"allowed_extensions\": [\"" + firefox_id + "\"]}", Verdict::ok, ""},
      {"firefox with a byte-order mark", "firefox",
       "\xEF\xBB\xBF{" + base + ", \"allowed_extensions\": [\"" + firefox_id + "\"]}", Verdict::ok, ""},
      {"firefox reads no comments", "firefox",
       "// the host\n{" + base + ", \"allowed_extensions\": [\"" + firefox_id + "\"]}", Verdict::bad_manifest, "not JSON"},
      {"a bad manifest outranks forbidden", "chrome",
       "{\"name\": \"com.kestrix.native_host\", \"description\": \"d\", \"type\": \"stdio\", \"path\": \"rel\", \"allowed_origins\": []}",
       Verdict::bad_manifest, "not absolute"},
      {"firefox valid", "firefox", "{" + base + ", \"allowed_extensions\": [\"" + firefox_id + "\"]}", Verdict::ok, ""},
      {"firefox with Chrome's list", "firefox", "{" + base + ", \"allowed_origins\": [" + ours + "]}",
       Verdict::bad_manifest, "no allowed_extensions list"},
      {"firefox, another extension", "firefox", "{" + base + ", \"allowed_extensions\": [\"x@y\"]}", Verdict::forbidden,
       "does not allow this build's extension " + firefox_id},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new fake per case, so the manifest under test is the sole one and no other place can take
    // over.
    Fake fake;
    fake.add_host("/opt/k/native_host");
    const bool firefox = std::string(c.browser) == "firefox";
    // The same text goes to the first place of the family under test; Firefox would not look into
    // Chrome's folder.
    fake.files[firefox ? "/home/u/.mozilla/native-messaging-hosts/com.kestrix.native_host.json" : chrome_user] = c.text;
    const auto report = run_check(fake, c.browser);
    // Compares the printed words, so that a failure shows "BAD MANIFEST" and not a bare number.
    EXPECT_EQ(check::verdict_word(report.verdict), check::verdict_word(c.verdict)) << report.reason;
    // An empty expected reason matches any text, so for the valid cases just the verdict is
    // tested.
    EXPECT_THAT(report.reason, HasSubstr(c.reason));
  }
}

// The file is there but reading it fails. That must not pass for a missing file, which would send
// the search on to the next place.
TEST(Manifest, AManifestThatCannotBeReadIsReportedWithItsError) {
  Fake fake;
  fake.files[chrome_user] = chrome_manifest("/opt/k/native_host");
  fake.unreadable.insert(chrome_user);
  const auto report = run_check(fake, "chrome");
  EXPECT_EQ(report.verdict, Verdict::bad_manifest);
  EXPECT_THAT(report.reason, HasSubstr("cannot be read: " + chrome_user + ": Permission denied"));
}

// ---- How far each family searches ---------------------------------------------------

const std::string firefox_user = "/home/u/.mozilla/native-messaging-hosts/com.kestrix.native_host.json";
// The second of Firefox's places, which stands for the package's manifest in the search tests.
const std::string firefox_system = "/usr/lib/mozilla/native-messaging-hosts/com.kestrix.native_host.json";

// Plants the same fault at the first place of each family, with a good manifest behind it. Firefox
// goes on and succeeds; Chrome stops there and fails.
TEST(Search, FirefoxPassesOverAPerUserManifestItCannotUseWhereChromeStopsAtIt) {
  struct Case {
    const char* label;
    // Takes the place as a parameter, so one function serves for the Firefox and for the Chrome
    // path.
    std::function<void(Fake&, const std::string& place)> plant;
    std::string skipped;  // the per-user place's outcome for Firefox
  };
  // One byte over the limit, 1048576 + 1 = 1048577, which is the number the message has to show.
  // The blanks are never read.
  const std::string big(check::manifest_limit + 1, ' ');
  const std::vector<Case> cases = {
      {"not JSON", [](Fake& f, const std::string& p) { f.files[p] = "{"; }, "skipped: the manifest is not JSON: "},
      {"empty", [](Fake& f, const std::string& p) { f.files[p] = ""; }, "skipped: the manifest is empty"},
      {"a folder", [](Fake& f, const std::string& p) { f.folders.insert(p); },
       "skipped: the manifest is not a regular file (a folder)"},
      {"a FIFO", [](Fake& f, const std::string& p) { f.fifos.insert(p); },
       "skipped: the manifest is not a regular file (a FIFO)"},
      {"larger than the limit", [&](Fake& f, const std::string& p) { f.files[p] = big; },
       "skipped: the manifest is larger than the check's limit of 1 MiB (1048577 bytes)"},
      {"another name",
       [](Fake& f, const std::string& p) {
         std::string m = firefox_manifest("/opt/k/native_host");
         // 23 is the length of the host name that is replaced. The first occurrence is the value
         // of "name", since the path does not hold the full name.
         f.files[p] = m.replace(m.find("com.kestrix.native_host"), 23, "com.other");
       },
       "skipped: the manifest's name is 'com.other'"},
      {"another extension",
       [](Fake& f, const std::string& p) {
         std::string m = firefox_manifest("/opt/k/native_host");
         // The quotes around the id stay, so the manifest remains valid and just the extension
         // changes.
         f.files[p] = m.replace(m.find(firefox_id), firefox_id.size(), "x@y");
       },
       "skipped: the manifest does not allow this build's extension"},
      {"a relative path", [](Fake& f, const std::string& p) { f.files[p] = firefox_manifest("native_host"); },
       "skipped: the manifest's path native_host is not absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake fake;
    fake.add_host("/opt/k/native_host");
    fake.files[firefox_system] = firefox_manifest("/opt/k/native_host");
    c.plant(fake, firefox_user);
    auto report = run_check(fake, "firefox");
    EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
    EXPECT_EQ(report.manifest, firefox_system);
    // Some messages go on with a detail, such as the position of a JSON error, so just the start
    // is compared.
    EXPECT_THAT(report.looked[0].outcome, StartsWith(c.skipped));
    EXPECT_EQ(report.looked[0].state, "skipped");
    EXPECT_EQ(report.looked[1].state, "used");

    // At Chrome's per-user place the same is the manifest Chrome uses, and fails.
    Fake chrome;
    chrome.add_host("/opt/k/native_host");
    chrome.files[chrome_system] = chrome_manifest("/opt/k/native_host");
    c.plant(chrome, chrome_user);
    report = run_check(chrome, "chrome");
    // The planted texts are Firefox manifests where they are manifests at all, so Chrome may also
    // refuse them for lacking allowed_origins. The test therefore asks for a failure, not for one
    // reason.
    EXPECT_TRUE(check::fails(report.verdict)) << report.reason;
    EXPECT_EQ(report.manifest, chrome_user);
    // Shows that Chrome's good system manifest was noticed but not used.
    EXPECT_EQ(report.looked[1].state, "shadowed");
  }
}

// What Firefox passes over is decided by the manifest, not by the host it names. A usable manifest
// with a missing host is final, and the good one behind it stays shadowed.
TEST(Search, AUsableManifestEndsFirefoxsSearchEvenWhenItsHostIsMissing) {
  Fake fake;
  fake.add_host("/opt/k/native_host");
  fake.files[firefox_user] = firefox_manifest("/home/u/gone/native_host");
  fake.files[firefox_system] = firefox_manifest("/opt/k/native_host");
  auto report = run_check(fake, "firefox");
  EXPECT_EQ(report.verdict, Verdict::bad_host);
  EXPECT_EQ(report.manifest, firefox_user);
  // The third place is the Mozilla folder below /usr/lib64, which is empty here.
  EXPECT_THAT(outcomes(report), ElementsAre("found", "not reached; holds a manifest too (shadowed)", "no file"));

  // With nothing usable, the first manifest passed over says why.
  fake.files[firefox_user] = "[]";
  fake.files[firefox_system] = "";
  report = run_check(fake, "firefox");
  EXPECT_EQ(report.verdict, Verdict::bad_manifest);
  // Two manifests were passed over, for different reasons. The verdict gives the first one's, and
  // no manifest is named as used.
  EXPECT_EQ(report.reason, "the manifest is not a JSON object; Firefox skips it and finds no other manifest");
  EXPECT_EQ(report.manifest, "");
  EXPECT_THAT(outcomes(report),
              ElementsAre("skipped: the manifest is not a JSON object", "skipped: the manifest is empty", "no file"));
}

// A looping link leads to no file, so even Chrome, which stops at whatever is there, moves on to
// its next place.
TEST(Search, ALinkLoopIsPassedOverByBothFamilies) {
  Fake fake;
  fake.add_host("/opt/k/native_host");
  fake.loops = {chrome_user, firefox_user};
  fake.files[chrome_system] = chrome_manifest("/opt/k/native_host");
  fake.files[firefox_system] = firefox_manifest("/opt/k/native_host");
  for (const char* browser : {"chrome", "firefox"}) {
    SCOPED_TRACE(browser);
    const auto report = run_check(fake, browser);
    EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
    EXPECT_EQ(report.looked[0].outcome, "skipped: a link loop");
  }
  // Chrome stops at a FIFO or a folder: they are there.
  fake.loops.clear();
  fake.fifos.insert(chrome_user);
  auto report = run_check(fake, "chrome");
  EXPECT_EQ(report.verdict, Verdict::bad_manifest);
  // The good system manifest is still present, so the failure shows that Chrome did not go on past
  // the FIFO.
  EXPECT_EQ(report.reason, "the manifest is not a regular file (a FIFO)");
}

// ---- Installed or not, registered or not ---------------------------------------------

TEST(Installed, ABrowserNeitherInstalledNorRegisteredDoesNotFailTheCheck) {
  // The package's links in every system folder it writes, and nothing else.
  Fake fake;
  // No browser is installed in this fake: the links alone decide which browsers count.
  fake.add_host("/opt/k/native_host");
  for (const std::string folder : {"/etc/opt/chrome/native-messaging-hosts", "/etc/chromium/native-messaging-hosts",
                                   "/etc/opt/edge/native-messaging-hosts"})
    fake.files[folder + "/com.kestrix.native_host.json"] = chrome_manifest("/opt/k/native_host");
  fake.files[firefox_system] = firefox_manifest("/opt/k/native_host");
  // Without arguments all browsers are checked. Those with a system folder find the host, and the
  // three others are named but do not fail the run.
  Ran ran = run_program(fake, {});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_THAT(ran.out, HasSubstr("\nsummary: OK: every browser that should find the host does; not counted: "
                                 "vivaldi NOT INSTALLED, opera NOT INSTALLED, librewolf NOT INSTALLED\n"));
  // Brave Beta has no link of its own; it is served through Chrome's system folder.
  EXPECT_THAT(ran.out, HasSubstr("\nverdict: brave-beta: OK: Brave Beta starts /opt/k/native_host"));

  // Each case leaves one trace of Vivaldi and expects the report to quote exactly that trace.
  struct Case {
    const char* label;
    std::function<void(Fake&)> install;
    std::string evidence;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"its program", [](Fake& f) { f.files["/opt/vivaldi/vivaldi"] = "x"; f.executables.insert("/opt/vivaldi/vivaldi"); },
       "program /opt/vivaldi/vivaldi"},
      {"a program of its name on PATH",
       [](Fake& f) {
         // The first entry is relative and the second holds no such program, so the search has to
         // go on to the third.
         f.env["PATH"] = "relative:/usr/local/bin:/usr/bin";
         f.files["/usr/bin/vivaldi-stable"] = "x";
         f.executables.insert("/usr/bin/vivaldi-stable");
       },
       "program /usr/bin/vivaldi-stable (on PATH)"},
      {"its profile folder", [](Fake& f) { f.folders.insert("/home/u/.config/vivaldi"); },
       "profile folder /home/u/.config/vivaldi"},
      {"its profile folder below XDG_CONFIG_HOME",
       [](Fake& f) {
         // Moves the profile folder, so the trace must be looked for below /x and not below the
         // home.
         f.env["XDG_CONFIG_HOME"] = "/x";
         f.folders.insert("/x/vivaldi");
       },
       "profile folder /x/vivaldi"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake with = fake;
    c.install(with);
    const auto report = run_check(with, "vivaldi");
    // Vivaldi has no system folder, so the package's links do not help it. Being installed turns
    // its verdict from not_installed, which does not fail the check, into not_found, which does.
    EXPECT_EQ(report.verdict, Verdict::not_found);
    // Exactly one entry: the other kinds of trace must not be reported along with it.
    EXPECT_THAT(report.installed, ElementsAre(c.evidence));
  }
  // Not on PATH as a file that does not run, nor in a folder that PATH names relatively.
  Fake with = fake;
  // Two near misses: /usr/bin/vivaldi is no executable, and the one in the home's bin is, but PATH
  // names that folder relatively.
  with.env["PATH"] = "bin:/usr/bin";
  with.files["/usr/bin/vivaldi"] = "x";
  with.files["/home/u/bin/vivaldi"] = "x";
  with.executables.insert("/home/u/bin/vivaldi");
  EXPECT_EQ(run_check(with, "vivaldi").verdict, Verdict::not_installed);
  // A manifest someone left for it is checked as usual.
  with.files["/home/u/.config/vivaldi/NativeMessagingHosts/com.kestrix.native_host.json"] = "{";
  // The broken manifest is judged although no program was found. In the fake, its path also makes
  // the profile folder exist.
  EXPECT_EQ(run_check(with, "vivaldi").verdict, Verdict::bad_manifest);
  // The browsers the installation registers count even where they are not installed.
  with.files.erase("/etc/opt/edge/native-messaging-hosts/com.kestrix.native_host.json");
  // Edge's channels read the folder whose link was just erased. Edge is one of the browsers the
  // installation serves, so the gap counts as a failure without any trace of the browser itself.
  EXPECT_EQ(run_check(with, "edge-dev").verdict, Verdict::not_found);
}

// Each case has good manifests in the system folders, so a verdict other than ok comes from how
// the browser is packaged, or from what the case takes away.
TEST(Installed, ASandboxedBrowserIsToldWhatItsSandboxNeeds) {
  struct Case {
    const char* label;
    const char* browser;
    // Runs after the common files are in place, so that a case can also remove one of them.
    std::function<void(Fake&)> install;
    Verdict verdict;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Flatpak Firefox of the user, host in the system folder", "firefox",
       [](Fake& f) { f.folders.insert("/home/u/.local/share/flatpak/app/org.mozilla.firefox"); }, Verdict::sandboxed,
       "Firefox is a Flatpak (org.mozilla.firefox): it starts /opt/k/native_host only through "
       "xdg-native-messaging-proxy, which needs Firefox 157 or later and the proxy running "
       "(systemctl --user enable --now xdg-native-messaging-proxy.service)"},
      {"Flatpak Firefox of the system, the proxy finds no manifest", "firefox",
       [](Fake& f) {
         f.folders.insert("/var/lib/flatpak/app/org.mozilla.firefox");
         // Without the manifest there is nothing to start, and the verdict is not_found and not
         // sandboxed. The reason still mentions the proxy as the way that was searched.
         f.files.erase(firefox_system);
       },
       Verdict::not_found, "through xdg-native-messaging-proxy: no manifest in any place Firefox looks"},
      {"Firefox snap", "firefox", [](Fake& f) { f.files["/snap/bin/firefox"] = "x"; }, Verdict::sandboxed,
       "Firefox is a Snap (firefox): it starts a host only through the desktop's WebExtensions portal, which needs "
       "the user's consent, asked once and kept in the portal's webextensions permission store; the check cannot see "
       "that"},
      {"Chromium snap", "chromium", [](Fake& f) { f.folders.insert("/snap/chromium"); }, Verdict::blocked,
       "Chromium is a Snap (chromium): a Chromium snap cannot start a host outside its sandbox"},
      {"Chromium snap, whatever launcher PATH holds", "chromium",
       [](Fake& f) {
         f.folders.insert("/snap/chromium");
         f.env["PATH"] = "/usr/bin";
         // A script on PATH that starts the snap. It is executable and has one of Chromium's
         // names, but must not count as a Chromium outside the sandbox.
         f.files["/usr/bin/chromium-browser"] = "#!/bin/sh\nexec /snap/bin/chromium \"$@\"\n";
         f.executables.insert("/usr/bin/chromium-browser");
       },
       Verdict::blocked, "Chromium is a Snap (chromium)"},
      {"Flatpak Edge", "edge", [](Fake& f) { f.folders.insert("/var/lib/flatpak/app/com.microsoft.Edge"); },
       Verdict::blocked,
       "Edge is a Flatpak (com.microsoft.Edge): no way is known for a Flatpak Chrome-family browser to start a host "
       "outside its sandbox"},
      {"Chromium snap beside Chromium's own program", "chromium",
       [](Fake& f) {
         f.folders.insert("/snap/chromium");
         // A Chromium of the system itself is installed beside the snap and can start the host, so
         // the snap does not block the verdict.
         f.files["/usr/lib/chromium/chromium"] = "x";
         f.executables.insert("/usr/lib/chromium/chromium");
       },
       Verdict::ok, "Chromium starts /opt/k/native_host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake fake;
    fake.add_host("/opt/k/native_host");
    fake.files[chrome_system] = chrome_manifest("/opt/k/native_host");
    fake.files["/etc/chromium/native-messaging-hosts/com.kestrix.native_host.json"] =
        chrome_manifest("/opt/k/native_host");
    fake.files["/etc/opt/edge/native-messaging-hosts/com.kestrix.native_host.json"] =
        chrome_manifest("/opt/k/native_host");
    fake.files[firefox_system] = firefox_manifest("/opt/k/native_host");
    c.install(fake);
    const auto report = run_check(fake, c.browser);
    EXPECT_EQ(check::verdict_word(report.verdict), check::verdict_word(c.verdict)) << report.reason;
    // Advice or details may follow, so the reasons are compared from their start.
    EXPECT_THAT(report.reason, StartsWith(c.reason));
  }
  // The proxy reads ~/.config/mozilla, which Firefox itself does not.
  Fake fake;
  fake.add_host("/opt/k/native_host");
  fake.folders.insert("/var/lib/flatpak/app/org.mozilla.firefox");
  // The sole manifest in this fake lies where Firefox does not look by itself, so it can just be
  // found through the proxy's own list of places.
  fake.files["/home/u/.config/mozilla/native-messaging-hosts/com.kestrix.native_host.json"] =
      firefox_manifest("/opt/k/native_host");
  auto report = run_check(fake, "firefox");
  EXPECT_EQ(report.verdict, Verdict::sandboxed) << report.reason;
  EXPECT_EQ(report.sandbox, "Flatpak org.mozilla.firefox (/var/lib/flatpak/app/org.mozilla.firefox)");
  // The second place of the list used for a Flatpak Firefox.
  EXPECT_EQ(report.looked[1].state, "used");
  // The check cannot tell whether the proxy is running, and the verdict is therefore a notice that
  // leaves the exit status alone.
  EXPECT_FALSE(check::fails(report.verdict));
}

// ---- Hosts --------------------------------------------------------------------------

TEST(Host, OnlyAnExecutableFileWithThisBuildsMarkerIsOurHost) {
  // Each case prepares the file at the host's path, or leaves it out. The manifest that names it
  // is good in all of them.
  struct Case {
    const char* label;
    std::function<void(Fake&)> set_up;
    Verdict verdict;
    std::string reason;
  };
  // The lambdas below hold a reference to it, so it has to live as long as the table.
  const std::string host = "/opt/k/native_host";
  // clang-format off
  const std::vector<Case> cases = {
      {"ours", [&](Fake& f) { f.add_host(host); }, Verdict::ok, ""},
      {"missing", [](Fake&) {}, Verdict::bad_host, host + " names no file"},
      {"a folder", [&](Fake& f) { f.folders.insert(host); }, Verdict::bad_host, "not a regular file"},
      {"not executable", [&](Fake& f) { f.files[host] = host_image(); }, Verdict::bad_host, "is not executable"},
      {"no marker", [&](Fake& f) { f.files[host] = "#!/bin/sh\nexit 0\n"; f.executables.insert(host); },
       Verdict::bad_host, "has no identity marker"},
      {"the prefix without its object, like the check's own text",
       [&](Fake& f) {
         // The checker's own program holds the prefix as text for its search. A prefix not
         // followed by an object must therefore not count as a marker.
         f.files[host] = std::string(check::marker_prefix) + std::string(1, '\0') + "more";
         f.executables.insert(host);
       },
       Verdict::bad_host, "has no identity marker"},
      {"the check's own text before the real marker",
       [&](Fake& f) {
         // The first prefix is a false one, so the search has to go on behind it to reach the real
         // marker.
         f.files[host] = std::string(check::marker_prefix) + std::string(1, '\0') + host_image();
         f.executables.insert(host);
       },
       Verdict::ok, ""},
      {"the marker cut across the pieces the file is read in",
       [&](Fake& f) {
         f.add_host(host);
         // With 7 bytes at a time the marker is spread over many reads, so a search that looked at
         // each piece by itself would miss it.
         f.piece = 7;
       },
       Verdict::ok, ""},
      {"many prefixes, starts of markers and a marker cut short before the real one",
       [&](Fake& f) {
         std::string image;
         // 500 objects that open a string and never close it before the next prefix starts.
         for (int i = 0; i < 500; ++i) image += std::string(check::marker_prefix) + "{\"name\": \"x";
         // A closed object with name and application but without version and company, which is not
         // enough for a marker. The search must go on to the full one behind it.
         image += std::string(check::marker_prefix) + "{\"name\": \"com.kestrix.native_host\", \"app\": \"A\"}";
         f.files[host] = image + host_image();
         f.executables.insert(host);
         f.piece = 4096;
       },
       Verdict::ok, ""},
      {"a marker longer than a marker may be",
       [&](Fake& f) {
         // Complete and of this build's name, but with an application name of 5000 letters the
         // object exceeds the length the search accepts.
         f.files[host] = host_image("com.kestrix.native_host", "Kestrix Software, Inc.", std::string(5000, 'a'));
         f.executables.insert(host);
       },
       Verdict::bad_host, "has no identity marker"},
      {"another host name",
       [&](Fake& f) { f.files[host] = host_image("com.other.host"); f.executables.insert(host); }, Verdict::bad_host,
       "a host of another build (com.other.host, Kestrix Software, Inc.)"},
      {"another company",
       [&](Fake& f) { f.files[host] = host_image("com.kestrix.native_host", "Other Ltd."); f.executables.insert(host); },
       Verdict::bad_host, "another build"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake fake;
    fake.files[chrome_user] = chrome_manifest(host);
    c.set_up(fake);
    const auto report = run_check(fake, "chrome");
    EXPECT_EQ(check::verdict_word(report.verdict), check::verdict_word(c.verdict)) << report.reason;
    EXPECT_THAT(report.reason, HasSubstr(c.reason));
    // The path is reported in the failing cases too, so the user learns which file was judged.
    EXPECT_EQ(report.host, host);
  }
}

TEST(Host, OnWindowsARelativePathIsBesideTheManifestAndTheHostMustBeAnExe) {
  struct Case {
    std::string manifest;
    std::string path;
    // The expected join, spelled as it stands: "..\" is kept and not resolved, and forward slashes
    // stay. The fake compares paths as text, so the host is added under this spelling.
    std::string host;
  };
  const std::vector<Case> cases = {
      {"C:\\P\\m.json", "native_host.exe", "C:\\P\\native_host.exe"},
      {"C:\\P\\m.json", "bin\\native_host.exe", "C:\\P\\bin\\native_host.exe"},
      {"C:\\P\\sub\\m.json", "..\\native_host.exe", "C:\\P\\sub\\..\\native_host.exe"},
      {"C:/P/m.json", "native_host.exe", "C:/P/native_host.exe"},
      {"C:\\P\\m.json", "D:\\x\\native_host.exe", "D:\\x\\native_host.exe"},
      {"C:\\P\\m.json", "D:/x/native_host.exe", "D:/x/native_host.exe"},
      {"C:\\P\\m.json", "\\\\server\\share\\native_host.exe", "\\\\server\\share\\native_host.exe"},
      {"C:\\P\\m.json", "NATIVE_HOST.EXE", "C:\\P\\NATIVE_HOST.EXE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest + " + " + c.path);
    Fake fake = windows_fake();
    std::string escaped;
    // Doubles each backslash for JSON: bin\native_host.exe becomes bin\\native_host.exe in the
    // manifest and is read back as the former.
    for (char ch : c.path) escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    fake.files[c.manifest] = chrome_manifest(escaped);
    fake.keys[{Hive::current_user, View::shared, chrome_key}] = c.manifest;
    fake.add_host(c.host);
    const auto report = run_check(fake, "chrome");
    EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
    EXPECT_EQ(report.host, c.host);
  }
  Fake fake = windows_fake();
  // The file exists, is marked executable and carries this build's marker, so its ending is the
  // one thing left to refuse. NATIVE_HOST.EXE in the table shows that case does not matter.
  fake.files["C:\\P\\m.json"] = chrome_manifest("native_host.bat");
  fake.keys[{Hive::current_user, View::shared, chrome_key}] = "C:\\P\\m.json";
  fake.add_host("C:\\P\\native_host.bat");
  const auto report = run_check(fake, "chrome");
  EXPECT_EQ(report.verdict, Verdict::bad_host);
  EXPECT_THAT(report.reason, HasSubstr("is not an .exe"));
}

// ---- The log ------------------------------------------------------------------------

TEST(Log, ThePathIsTheOneTheHostComputesAndMustBeWritable) {
  // Built from the marker's fields: the company "Kestrix Software, Inc." gives .kestrix_software,
  // and "Kestrix Opener Host" gives the file name with underscores for the blanks.
  const std::string log = "/home/u/.kestrix_software/Kestrix_Opener_Host.log";
  Fake fake;
  fake.add_host("/opt/k/native_host");
  fake.files[chrome_user] = chrome_manifest("/opt/k/native_host");
  auto report = run_check(fake, "chrome");
  EXPECT_EQ(report.log, log);
  EXPECT_THAT(report.details, Contains("log: " + log + " (not written yet; the host makes its folder)"));

  // The host's own identity names its log, not the check's.
  fake.files["/opt/k/native_host"] = host_image("com.kestrix.native_host", "Kestrix Software, Inc.", "Renamed  App");
  EXPECT_EQ(run_check(fake, "chrome").log, "/home/u/.kestrix_software/Renamed__App.log");
  // Restores the build's own host, because the cases below expect the first log name again.
  fake.add_host("/opt/k/native_host");

  struct Case {
    const char* label;
    std::function<void(Fake&)> set_up;
    Verdict verdict;
    // The text in brackets behind the path. Empty where no path can be worked out; the reason is
    // compared then.
    std::string state;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"exists", [&](Fake& f) { f.files[log] = "x"; }, Verdict::ok, "exists, writable"},
      {"exists, read-only", [&](Fake& f) { f.files[log] = "x"; f.read_only.insert(log); }, Verdict::bad_log,
       "exists, NOT writable"},
      {"a folder of that name", [&](Fake& f) { f.folders.insert(log); }, Verdict::bad_log, "NOT a file"},
      {"folder there", [](Fake& f) { f.folders.insert("/home/u/.kestrix_software"); }, Verdict::ok, "not written yet"},
      {"folder read-only",
       [](Fake& f) {
         f.folders.insert("/home/u/.kestrix_software");
         // The folder exists but cannot be written. The log is missing as well, so the folder's
         // permission decides.
         f.read_only.insert("/home/u/.kestrix_software");
       },
       Verdict::bad_log, "not written yet; its folder is NOT writable"},
      {"home read-only", [](Fake& f) { f.read_only.insert("/home/u"); }, Verdict::bad_log, "not written yet; its folder cannot be made"},
      {"no HOME", [](Fake& f) { f.env.clear(); f.files[chrome_system] = chrome_manifest("/opt/k/native_host"); },
       Verdict::bad_log, ""},
      {"a relative HOME",
       [](Fake& f) {
         f.env["HOME"] = "home/u";
         // Without a usable HOME the per-user manifest is not found either. The system one brings
         // the check as far as the log.
         f.files[chrome_system] = chrome_manifest("/opt/k/native_host");
       },
       Verdict::bad_log, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fake with = fake;
    c.set_up(with);
    report = run_check(with, "chrome");
    EXPECT_EQ(check::verdict_word(report.verdict), check::verdict_word(c.verdict)) << report.reason;
    if (!c.state.empty()) EXPECT_THAT(report.details, Contains("log: " + log + " (" + c.state + ")"));
    else
      EXPECT_THAT(report.reason, AnyOf("HOME is not set: the host stops at start-up",
                                       "HOME is not a full path: the host stops at start-up"));
  }
}

// On Windows the log lies directly in TEMP. The product name of the host's version resource names
// it where there is one, and the marker's application name otherwise.
TEST(Log, OnWindowsTheHostsVersionResourceNamesTheLogInTemp) {
  Fake fake = windows_fake();
  fake.env = {{"TEMP", "C:\\Users\\u\\Temp"}};
  fake.folders.insert("C:\\Users\\u\\Temp");
  fake.keys[{Hive::current_user, View::shared, chrome_key}] = "C:\\P\\chrome.json";
  auto report = run_check(fake, "chrome");
  EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
  // No resource is set yet, so the name comes from the marker.
  EXPECT_EQ(report.log, "C:\\Users\\u\\Temp\\Kestrix_Opener_Host.log");

  // Keyed by the host's full path as the check joins it from the manifest's folder and the
  // relative name.
  fake.resources["C:\\P\\native_host.exe"] = {{"ProductName", "Resource Name"},
                                              {"CompanyName", "Kestrix Software, Inc."}};
  report = run_check(fake, "chrome");
  EXPECT_EQ(report.log, "C:\\Users\\u\\Temp\\Resource_Name.log");
  EXPECT_THAT(report.details,
              Contains("version resource: ProductName Resource Name, CompanyName Kestrix Software, Inc."));

  // The manifest is found through the registry, so the check still reaches the log without any
  // variable.
  fake.env.clear();
  report = run_check(fake, "chrome");
  EXPECT_EQ(report.verdict, Verdict::bad_log);
  EXPECT_EQ(report.reason, "TEMP is not set: the host stops at start-up");
  // Set and absolute, but not among the fake's folders.
  fake.env = {{"TEMP", "C:\\Gone"}};
  EXPECT_THAT(run_check(fake, "chrome").reason, HasSubstr("TEMP C:\\Gone is not a folder"));
  // A relative TEMP, as the host takes it: missing.
  fake.env = {{"TEMP", "Temp"}};
  EXPECT_EQ(run_check(fake, "chrome").reason, "TEMP is not a full path: the host stops at start-up");
}

// A TEMP that ends in a separator of either kind gets no second one, as the
// host joins it; its folder is what the check looks into.
TEST(Log, OnWindowsATempEndingInASeparatorGetsNoSecondOne) {
  struct Case {
    // The variable as set, the folder that must be looked into, and the resulting path of the log.
    std::string temp, folder, log;
  };
  // A separator at the end is used as it is, of either kind; without one a backslash is added,
  // even behind a path with forward slashes. For the root of a drive the folder comes out as "C:".
  const Case cases[] = {
      {"C:\\Temp\\", "C:\\Temp", "C:\\Temp\\Kestrix_Opener_Host.log"},
      {"C:/Temp/", "C:/Temp", "C:/Temp/Kestrix_Opener_Host.log"},
      {"C:/Temp", "C:/Temp", "C:/Temp\\Kestrix_Opener_Host.log"},
      {"C:\\", "C:", "C:\\Kestrix_Opener_Host.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temp);
    Fake fake = windows_fake();
    fake.env = {{"TEMP", c.temp}};
    // The fake knows a folder by one spelling: TEMP as set, and as the log's folder.
    fake.folders = {c.temp, c.folder};
    fake.keys[{Hive::current_user, View::shared, chrome_key}] = "C:\\P\\chrome.json";
    auto report = run_check(fake, "chrome");
    EXPECT_EQ(report.verdict, Verdict::ok) << report.reason;
    EXPECT_EQ(report.log, c.log);
    EXPECT_THAT(report.details, Contains("log: " + c.log + " (not written yet)"));
    // The folder the log would be made in is the one looked into.
    fake.read_only.insert(c.folder);
    report = run_check(fake, "chrome");
    EXPECT_EQ(report.reason, "the host cannot make its log in " + c.folder + " and stops at start-up");
  }
}

// ---- The program: options, report, exit status ---------------------------------------

TEST(Program, TheExitStatusIsZeroOnlyWhenEveryBrowserCheckedFindsTheHost) {
  // Chrome and Firefox are registered for the user and nothing else is, so the outcome depends on
  // which browsers are asked for.
  Fake fake;
  fake.add_host("/opt/k/native_host");
  fake.files[chrome_user] = chrome_manifest("/opt/k/native_host");
  fake.files["/home/u/.mozilla/native-messaging-hosts/com.kestrix.native_host.json"] =
      firefox_manifest("/opt/k/native_host");

  // The capital F is on purpose: names are accepted in any case and reported in lower case.
  Ran ran = run_program(fake, {"--browser", "chrome", "--browser", "Firefox"});
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_THAT(ran.out,
              HasSubstr("\nverdict: chrome: OK: Chrome starts /opt/k/native_host for this build's extensions\n"));
  EXPECT_THAT(ran.out, HasSubstr("\nverdict: firefox: OK: "));
  EXPECT_THAT(ran.out, HasSubstr("\nsummary: OK: every browser checked finds the host\n"));
  EXPECT_THAT(ran.out, HasSubstr("    1. " + chrome_user + ": found\n"));
  EXPECT_EQ(ran.err, "");

  ran = run_program(fake, {});
  // With all 16 browsers checked, 3 are fine, namely Chrome, Firefox and Waterfox, which reads
  // Firefox's folder. 3 are not counted, so 16 - 3 - 3 = 10 fail.
  EXPECT_EQ(ran.status, 1);
  EXPECT_THAT(ran.out, HasSubstr("\nverdict: edge: NOT FOUND: no manifest in any place Edge looks\n"));
  // Chrome's channels and Brave share Chrome's system folder, Edge's channels Edge's: the installation
  // registers them all, so they count; Vivaldi, Opera and LibreWolf it does not.
  EXPECT_THAT(ran.out, HasSubstr("\nsummary: FAILED: 10 of 16 browsers would not find or start the host: "
                                 "chrome-beta NOT FOUND, chrome-dev NOT FOUND, chrome-canary NOT FOUND, "
                                 "chromium NOT FOUND, edge NOT FOUND, edge-beta NOT FOUND, edge-dev NOT FOUND, "
                                 "brave NOT FOUND, brave-beta NOT FOUND, brave-nightly NOT FOUND\n"));
  // Opera and LibreWolf are left out of the failures for the same reason.
  EXPECT_THAT(ran.out, HasSubstr("\nverdict: vivaldi: NOT INSTALLED: not installed, not registered: "));

  // A browser whose places are unknown, or a family this build has no extension for, is not checked.
  fake.system = System::Windows;
  // What cannot be judged does not fail, so the status stays 0.
  ran = run_program(fake, {"--browser", "opera"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ran.out, HasSubstr("verdict: opera: NOT CHECKED: where Opera looks on this system is not known\n"));
  fake.system = System::Linux;
  check::Build no_chrome = test_build();
  // An empty list of ids means that the build serves no browser of that family, so Edge is not
  // looked into at all.
  no_chrome.chrome_ids.clear();
  ran = run_program(fake, {"--browser", "edge"}, no_chrome);
  EXPECT_EQ(ran.status, 0);
  EXPECT_THAT(ran.out, HasSubstr("verdict: edge: NOT CHECKED: this build allows no Chrome-family extension\n"));
}

// Paths and manifest texts come from files others may have written. Printed raw, they could add
// lines to the report or send commands to the terminal.
TEST(Program, TextFromOutsideIsPrintedWithItsControlCharactersEscaped) {
  struct Case {
    std::string raw, shown;
  };
  const std::vector<Case> cases = {
      {"plain /opt/k", "plain /opt/k"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x85 \xc2\x9b", "c1 \\u0085 \\u009b"},
      {"lines \xe2\x80\xa8 \xe2\x80\xa9", "lines \\u2028 \\u2029"},
      {"bytes \x9b \xff \xc3", "bytes \\x9b \\xff \\xc3"},
      {"kept: \xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
       "kept: \xc3\xa9t\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(check::printable(c.raw), c.shown);
  }

  // A host path that would forge a verdict line and drive the terminal.
  const std::string forged = "/opt/k/x\nverdict: chrome: OK: forged\x1b[2J\x07\r\xc2\x9b\xe2\x80\xa8";
  Fake fake;
  // The fake holds the host under its raw name, so the check must look it up unescaped and escape
  // it just for printing.
  fake.add_host(forged);
  fake.files[chrome_user] = chrome_manifest("/opt/k/x\\nverdict: chrome: OK: forged\\u001b[2J\\u0007\\r\\u009b\\u2028");
  // Both output forms have to be free of raw control characters.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    std::vector<std::string> arguments = {"--browser", "chrome"};
    if (json) arguments.push_back("--json");
    const Ran ran = run_program(fake, arguments);
    EXPECT_EQ(ran.status, 0) << ran.out;
    for (std::size_t i = 0; i < ran.out.size(); ++i) {
      // Plain char may be signed, and bytes from 0x80 up would then compare as negative.
      const auto byte = static_cast<unsigned char>(ran.out[i]);
      ASSERT_TRUE(byte >= 0x20 || byte == '\n') << "a raw control character at " << i << ":\n" << ran.out;
      ASSERT_NE(byte, 0x7f);
      // c2 followed by a byte below a0 is a character from U+0080 to U+009F, the control
      // characters that take two bytes in UTF-8.
      ASSERT_FALSE(byte == 0xc2 && i + 1 < ran.out.size() && static_cast<unsigned char>(ran.out[i + 1]) < 0xa0);
      ASSERT_NE(ran.out.compare(i, 3, "\xe2\x80\xa8"), 0);
    }
    if (json) {
      const json::Value document = json::parse(ran.out);
      // Parsing gives back the exact path, so the escaping in the JSON form loses nothing.
      EXPECT_EQ(document.find("browsers")->as_array()[0].find("host")->as_string(), forged);
    } else {
      std::size_t verdicts = 0;
      // Counts the lines that begin like a verdict. A forged line would make two where one browser
      // was asked for.
      for (std::size_t at = ran.out.find("\nverdict: "); at != std::string::npos;
           at = ran.out.find("\nverdict: ", at + 1))
        ++verdicts;
      EXPECT_EQ(verdicts, 1u);
      EXPECT_THAT(ran.out, Not(HasSubstr("\nverdict: chrome: OK: forged")));
      EXPECT_THAT(ran.out, HasSubstr("\nverdict: chrome: OK: Chrome starts /opt/k/x\\nverdict: chrome: OK: "
                                     "forged\\x1b[2J\\x07\\r\\u009b\\u2028 for this build's extensions\n"));
    }
  }
}

// Four browsers cover four outcomes: found, broken manifest, not installed, and installed without
// a manifest.
TEST(Program, TheJsonReportHoldsWhatTheTextDoes) {
  Fake fake;
  fake.add_host("/opt/k/native_host");
  fake.files[chrome_user] = chrome_manifest("/opt/k/native_host");
  fake.files[chrome_system] = chrome_manifest("/opt/k/native_host");
  // Firefox passes over this unfinished object and finds nothing else.
  fake.files[firefox_user] = "{";
  fake.files["/opt/vivaldi/vivaldi"] = "x";
  fake.executables.insert("/opt/vivaldi/vivaldi");
  // The array of browsers follows the order of these arguments, which the indices 0 to 3 below
  // rely on.
  const Ran ran = run_program(
      fake, {"--json", "--browser", "chrome", "--browser", "firefox", "--browser", "opera", "--browser", "vivaldi"});
  EXPECT_EQ(ran.status, 1);
  // The sole newline ends the document, so a caller can read it as one line.
  ASSERT_EQ(std::count(ran.out.begin(), ran.out.end(), '\n'), 1) << "one document on one line";
  const json::Value document = json::parse(ran.out);
  // Integers are compared by their text as parsed.
  EXPECT_EQ(document.find("format")->as_integer().text, "1");
  EXPECT_EQ(document.find("name")->as_string(), "com.kestrix.native_host");
  // No root was given, which is null and not an empty string.
  EXPECT_EQ(document.find("root")->kind(), json::Value::Kind::null);
  EXPECT_EQ(document.find("build")->find("version")->as_string(), "5.21.6001.0");
  EXPECT_EQ(document.find("build")->find("chrome_ids")->as_array(), json::Array{json::Value(chrome_id)});

  const json::Array& browsers = document.find("browsers")->as_array();
  ASSERT_EQ(browsers.size(), 4u);
  const json::Value& chrome = browsers[0];
  EXPECT_EQ(chrome.find("browser")->as_string(), "chrome");
  EXPECT_EQ(chrome.find("title")->as_string(), "Chrome");
  EXPECT_EQ(chrome.find("verdict")->as_string(), "OK");
  EXPECT_EQ(chrome.find("fails")->as_bool(), false);
  EXPECT_EQ(chrome.find("reason")->as_string(), "Chrome starts /opt/k/native_host for this build's extensions");
  EXPECT_EQ(chrome.find("manifest")->as_string(), chrome_user);
  EXPECT_EQ(chrome.find("host")->as_string(), "/opt/k/native_host");
  EXPECT_EQ(chrome.find("log")->as_string(), "/home/u/.kestrix_software/Kestrix_Opener_Host.log");
  EXPECT_EQ(chrome.find("sandbox")->kind(), json::Value::Kind::null);
  const json::Array& looked = chrome.find("looked")->as_array();
  ASSERT_EQ(looked.size(), 2u);
  // Compared as a whole object, so an added or missing member fails too.
  EXPECT_EQ(looked[0], (json::Value(json::Object{{"place", chrome_user}, {"state", "used"}, {"outcome", "found"}})));
  EXPECT_EQ(looked[1].find("state")->as_string(), "shadowed");
  EXPECT_THAT(chrome.find("details")->as_array(), Contains(json::Value("name: com.kestrix.native_host")));

  const json::Value& firefox = browsers[1];
  EXPECT_EQ(firefox.find("verdict")->as_string(), "BAD MANIFEST");
  EXPECT_EQ(firefox.find("fails")->as_bool(), true);
  // The manifest was skipped and not used, so none is named. The list of places still shows it.
  EXPECT_EQ(firefox.find("manifest")->kind(), json::Value::Kind::null);
  EXPECT_EQ(firefox.find("looked")->as_array()[0].find("state")->as_string(), "skipped");
  EXPECT_EQ(browsers[2].find("verdict")->as_string(), "NOT INSTALLED");
  EXPECT_EQ(browsers[2].find("installed")->as_array(), json::Array{});
  // Its program is there, so the missing manifest counts, unlike Opera's.
  EXPECT_EQ(browsers[3].find("verdict")->as_string(), "NOT FOUND");
  EXPECT_EQ(browsers[3].find("installed")->as_array(), json::Array{json::Value("program /opt/vivaldi/vivaldi")});

  const json::Value& summary = *document.find("summary");
  EXPECT_EQ(summary.find("verdict")->as_string(), "FAILED");
  EXPECT_EQ(summary.find("exit_status")->as_integer().text, "1");
  // Each entry is the browser's name with its verdict, in the order asked for.
  EXPECT_EQ(summary.find("failed")->as_array(),
            (json::Array{json::Value("firefox BAD MANIFEST"), json::Value("vivaldi NOT FOUND")}));
  EXPECT_EQ(summary.find("not_counted")->as_array(), json::Array{json::Value("opera NOT INSTALLED")});
  // Two fail of the four asked for. Opera is part of the four although it is not counted.
  EXPECT_EQ(summary.find("text")->as_string(),
            "FAILED: 2 of 4 browsers would not find or start the host: firefox BAD MANIFEST, vivaldi NOT FOUND");
}

// A wrong command line gives status 2, apart from the 1 for a failed check, so that scripts can
// tell the two apart.
TEST(Program, UsageErrorsExitWithTwoAndNameTheFault) {
  Fake fake;
  // The arguments and the first line of the error text. The argument with control characters shows
  // that messages are escaped as the report is.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--browser"}, "--browser needs a value"},
      {{"--browser", "netscape"}, "unknown browser 'netscape'"},
      {{"--browser", "x\x1b]0;title\x07"}, "unknown browser 'x\\x1b]0;title\\x07'"},
      {{"--root"}, "--root needs a value"},
      {{"--root", ""}, "--root needs a folder"},
      {{"-x"}, "unknown argument '-x'"},
      {{"chrome-extension://abc/"}, "unknown argument 'chrome-extension://abc/'"},
  };
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    const Ran ran = run_program(fake, arguments);
    EXPECT_EQ(ran.status, 2);
    EXPECT_THAT(ran.err, StartsWith("native_host_check: " + message + "\n"));
    EXPECT_THAT(ran.err, HasSubstr("usage: native_host_check"));
    // Nothing goes to standard output, so no caller can take a usage error for a report.
    EXPECT_EQ(ran.out, "");
  }
  fake.system = System::Windows;
  // The option is refused on Windows even with a folder given.
  EXPECT_EQ(run_program(fake, {"--root", "C:\\x"}).status, 2);
  EXPECT_EQ(run_program(fake, {"--help"}).status, 0);
  const Ran version = run_program(fake, {"--version"});
  EXPECT_EQ(version.out,
            "native_host_check 5.21.6001.0: Kestrix Opener Host (Kestrix Software, Inc.), host name "
            "com.kestrix.native_host\n");
}

// The option changes which manifest is searched and which name it must hold. The host keeps the
// build's own name in its marker and still passes, so the identity is compared with the build and
// not with the option.
TEST(Program, AnotherHostNameIsLookedForUnderItsOwnFileName) {
  Fake fake;
  fake.add_host("/opt/k/native_host");
  std::string manifest = chrome_manifest("/opt/k/native_host");
  // Replaces the 23 characters of the host name in the "name" field, since the manifest must hold
  // the name it is looked up by.
  manifest.replace(manifest.find("com.kestrix.native_host"), 23, "com.other");
  // The file is named after the host, so the new name changes the path as well.
  fake.files["/home/u/.config/google-chrome/NativeMessagingHosts/com.other.json"] = manifest;
  const Ran ran = run_program(fake, {"--name", "com.other", "--browser", "chrome"});
  EXPECT_THAT(ran.out, HasSubstr("native messaging host com.other of"));
  EXPECT_THAT(ran.out, HasSubstr("com.other.json: found"));
  // The host still has to be one of this build.
  EXPECT_THAT(ran.out, HasSubstr("verdict: chrome: OK"));
}

}  // namespace
