// native_host_check.exe under Wine: the suite runs the cross-built 32-bit check
// and host, makes one fresh 64-bit prefix with one
// persistent wineserver, writes registrations with reg.exe (per user in HKCU,
// per machine through the 32-bit view as a 32-bit installer writes them, and
// in the 64-bit view only), and reads the check's verdicts and exit status.
// Without Wine or mingw-w64 it says so and exits 77 (SKIP); under CI=true a
// missing tool is a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/wine.h"

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

using wine::windows_path;
const char* const wine_loader = wine::loader;  // 32-bit: its reg.exe writes what a 32-bit installer writes
// Expected in the check's host line and ProductName line and, with its spaces turned into
// underscores, as the log file Kestrix_Wine_Host.log.
const std::string app_name = "Kestrix Wine Host";
const std::string company_name = "Kestrix Test, Inc.";

// Adds the paths this file needs to the common suite. They are derived from its work and cross
// folders, so main() fills them after the base part.
struct Suite : wine::Suite {
  fs::path temp, check_exe, host_exe;
};
// Shared by the helpers, the tests and WinePrefix. It is empty until main() fills it, so no static
// initializer may use its paths.
Suite suite;

// Commands pass through a shell, which would eat the backslashes of a registry key or a Windows
// path left unquoted.
std::string quote(const std::string& text) { return wine::shell_quote(text); }
int sh(const std::string& command) { return suite.sh(command); }

// reg.exe of the 32-bit loader; "/reg:64" among the arguments reaches the 64-bit view.
void reg(const std::string& arguments) {
  // A fatal assertion in a helper returns from the helper only: the test is marked as failed but
  // goes on with its next line.
  ASSERT_EQ(sh(std::string(wine_loader) + " reg " + arguments), 0) << arguments;
}

// Writes the manifest's path as the key's default value (/ve), where the browsers look for it.
// `view` is appended as it stands, so it has to begin with a space, as " /reg:64" does. When it is
// empty, an HKLM key lands in the 32-bit view.
void register_key(const std::string& key, const fs::path& manifest, const std::string& view = "") {
  reg("add " + quote(key) + " /ve /d " + quote(windows_path(manifest)) + " /f" + view);
}

struct Checked {
  int status;
  std::string out;
};

// Runs the check as a fresh process, so each call sees the registry as the test has just left it.
// `more` follows the host name, for instance {"--browser", "chrome"}.
Checked run_check(const std::string& name, const std::vector<std::string>& more = {}) {
  test_support::RunOptions options;
  options.argv = {wine_loader, windows_path(suite.check_exe), "--name", name};
  options.argv.insert(options.argv.end(), more.begin(), more.end());
  options.env = suite.env;
  const auto result = test_support::run(options);
  // The console's text mode ends lines in CR LF, as Windows users expect.
  std::string out;
  // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR, even as the last
  // character, stays and can break a match.
  for (std::size_t i = 0; i < result.out.size(); ++i)
    if (!(result.out[i] == '\r' && i + 1 < result.out.size() && result.out[i + 1] == '\n')) out += result.out[i];
  return {result.exit_status, out};
}

// Doubles each backslash, so that C:\a is written as C:\\a and survives JSON parsing. Nothing else
// is escaped: the path must hold no quotes or control characters.
std::string json_path(const std::string& path) {
  std::string out;
  for (char c : path) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// A folder with manifests for `name` whose path is `host` (relative to the folder or absolute).
fs::path manifests(const std::string& name, const std::string& host, const std::string& folder_name = "") {
  // `folder_name` lets one host name have several manifest folders, as the bad-host test needs.
  const fs::path folder = suite.work / (folder_name.empty() ? name : folder_name);
  test_support::write_file(folder / "chrome.json",
                           "{\"name\": \"" + name + "\", \"description\": \"d\", \"path\": \"" + json_path(host) +
                               "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" CHECK_CHROME_ID
                               "/\"]}");
  test_support::write_file(folder / "firefox.json",
                           "{\"name\": \"" + name + "\", \"description\": \"d\", \"path\": \"" + json_path(host) +
                               "\", \"type\": \"stdio\", \"allowed_extensions\": [\"" CHECK_FIREFOX_ID "\"]}");
  return folder;
}

// The leading newline ties the match to the start of a line. The end is left open, so "BAD HOST: "
// matches whatever reason follows.
std::string verdict(const std::string& browser, const std::string& word) {
  return "\nverdict: " + browser + ": " + word;
}

const std::string chrome = "Software\\Google\\Chrome\\NativeMessagingHosts\\";
const std::string chromium = "Software\\Chromium\\NativeMessagingHosts\\";
const std::string edge = "Software\\Microsoft\\Edge\\NativeMessagingHosts\\";
const std::string mozilla = "Software\\Mozilla\\NativeMessagingHosts\\";

TEST(WineCheck, APerUserRegistrationIsFoundThroughARelativePathAndNamesTheHostsLog) {
  const std::string name = "com.kestrix.per_user";
  // The manifest holds the bare file name, which has to be resolved against the manifest's own
  // folder; the "path:" line below must show the full path.
  const fs::path folder = manifests(name, "native_host.exe");
  // As a package ships it: stripped. The marker must survive that.
  ASSERT_EQ(sh("i686-w64-mingw32-strip -o " + quote((folder / "native_host.exe").string()) + " " +
               quote(suite.host_exe.string())),
            0);
  // Chromium and Edge get keys of their own here, so this test does not depend on their fallback
  // to Chrome's key.
  for (const auto& key : {chrome, chromium, edge}) register_key("HKCU\\" + key + name, folder / "chrome.json");
  register_key("HKCU\\" + mozilla + name, folder / "firefox.json");

  Checked checked = run_check(name);
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_THAT(checked.out, AllOf(HasSubstr(verdict("chrome", "OK")), HasSubstr(verdict("chromium", "OK")),
                                 HasSubstr(verdict("edge", "OK")), HasSubstr(verdict("firefox", "OK"))));
  EXPECT_THAT(checked.out,
              HasSubstr("    1. HKCU\\" + chrome + name + ": found: " + windows_path(folder / "chrome.json") + "\n"));
  EXPECT_THAT(checked.out, HasSubstr("  path: " + windows_path(folder / "native_host.exe") +
                                     " (executable; a host of this build: " + app_name + " "));
  EXPECT_THAT(checked.out, HasSubstr("  version resource: ProductName " + app_name));
  // The folder is the TEMP that WinePrefix::SetUp() writes into the prefix's user environment.
  const std::string log = windows_path(suite.temp / "Kestrix_Wine_Host.log");
  EXPECT_THAT(checked.out, HasSubstr("  log: " + log + " (not written yet)\n"));

  // The host writes the log the check names.
  test_support::RunOptions host;
  // Started without a browser's arguments, the host must still exit with 0 and leave its log. That
  // turns "(not written yet)" into "(exists, writable)" in the second check.
  host.argv = {wine_loader, windows_path(folder / "native_host.exe")};
  host.env = suite.env;
  ASSERT_EQ(test_support::run(host).exit_status, 0);
  EXPECT_TRUE(fs::exists(suite.temp / "Kestrix_Wine_Host.log"));
  checked = run_check(name, {"--browser", "firefox"});
  EXPECT_THAT(checked.out, HasSubstr("  log: " + log + " (exists, writable)\n"));
}

TEST(WineCheck, APerMachineRegistrationOfA32BitInstallerLandsInWow6432NodeAndIsFound) {
  const std::string name = "com.kestrix.per_machine";
  // An absolute path this time: the host lies outside the manifest's folder.
  const fs::path folder = manifests(name, windows_path(suite.host_exe));
  // Only the Chrome key: Chromium and Edge fall back to it.
  register_key("HKLM\\" + chrome + name, folder / "chrome.json");
  register_key("HKLM\\" + mozilla + name, folder / "firefox.json");
  // The key was written as HKLM\Software\Google by a 32-bit program, so the 64-bit view must show
  // it under WOW6432Node. A query that finds nothing fails the test.
  reg("query " + quote("HKLM\\Software\\WOW6432Node\\Google\\Chrome\\NativeMessagingHosts\\" + name) + " /reg:64");

  const Checked checked = run_check(name);
  EXPECT_EQ(checked.status, 0) << checked.out;
  const std::string found = " (32-bit view: WOW6432Node): found: ";
  // The numbers are places in a browser's search order. Each key takes three: HKCU, HKLM in the
  // 32-bit view, HKLM in the 64-bit view. The 32-bit place is thus 2 for the first key, 3 + 2 = 5
  // for the second and 6 + 2 = 8 for the third.
  EXPECT_THAT(checked.out, HasSubstr("    2. HKLM\\" + chrome + name + found));
  EXPECT_THAT(checked.out, HasSubstr("    5. HKLM\\" + chrome + name + found));  // Chromium
  EXPECT_THAT(checked.out, HasSubstr("    8. HKLM\\" + chrome + name + found));  // Edge
  EXPECT_THAT(checked.out, HasSubstr("    2. HKLM\\" + mozilla + name + found));
  EXPECT_THAT(checked.out, AllOf(HasSubstr(verdict("chrome", "OK")), HasSubstr(verdict("chromium", "OK")),
                                 HasSubstr(verdict("edge", "OK")), HasSubstr(verdict("firefox", "OK"))));
}

TEST(WineCheck, AKeyOnlyInThe64BitViewIsFoundLastAndThe32BitViewWinsWhenBothHoldOne) {
  const std::string name = "com.kestrix.view64";
  const fs::path folder = manifests(name, windows_path(suite.host_exe));
  // Without /reg:64 the 32-bit reg.exe would be redirected to WOW6432Node, which must stay empty
  // for this name.
  register_key("HKLM\\" + chrome + name, folder / "chrome.json", " /reg:64");
  register_key("HKLM\\" + mozilla + name, folder / "firefox.json", " /reg:64");
  Checked checked = run_check(name, {"--browser", "chrome", "--browser", "firefox"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_THAT(checked.out, HasSubstr("    2. HKLM\\" + chrome + name + " (32-bit view: WOW6432Node): no key\n"));
  EXPECT_THAT(checked.out, HasSubstr("    3. HKLM\\" + chrome + name + " (64-bit view): found: "));
  EXPECT_THAT(checked.out, HasSubstr("    3. HKLM\\" + mozilla + name + " (64-bit view): found: "));

  // A manifest of another name in the 32-bit view is read first, and refused.
  test_support::write_file(folder / "other.json", "{\"name\": \"com.other\", \"type\": \"stdio\"}");
  // These go to the 32-bit view while the good 64-bit keys stay. The check has to stop at the
  // first key it finds, although the next one would work, so the status turns from 0 to 1.
  register_key("HKLM\\" + chrome + name, folder / "other.json");
  register_key("HKLM\\" + mozilla + name, folder / "other.json");
  checked = run_check(name, {"--browser", "chrome", "--browser", "firefox"});
  EXPECT_EQ(checked.status, 1) << checked.out;
  // The 64-bit keys are still listed with the manifest they name, so the report shows the
  // registration that is being hidden.
  EXPECT_THAT(checked.out, AllOf(HasSubstr(verdict("chrome", "BAD MANIFEST: the manifest's name is 'com.other'")),
                                 HasSubstr(verdict("firefox", "BAD MANIFEST: the manifest's name is 'com.other'")),
                                 HasSubstr("(64-bit view): not reached; names ")));
}

TEST(WineCheck, ThePolicyThatSwitchesPerUserHostsOffSkipsHkcuForChromeOnly) {
  const std::string name = "com.kestrix.policy";
  const fs::path folder = manifests(name, windows_path(suite.host_exe));
  // The per-user key names a file that does not exist and the per-machine key a good one, so the
  // verdict tells which of the two was used.
  register_key("HKCU\\" + chrome + name, folder / "missing.json");
  register_key("HKLM\\" + chrome + name, folder / "chrome.json");
  // Firefox is registered per user only: were Chrome's policy applied to it as well, it would have
  // no registration left.
  register_key("HKCU\\" + mozilla + name, folder / "firefox.json");
  const std::vector<std::string> browsers = {"--browser", "chrome", "--browser", "firefox"};
  Checked checked = run_check(name, browsers);
  // The run without the policy shows that HKCU comes first and that its bad key is not passed
  // over.
  EXPECT_THAT(checked.out, HasSubstr(verdict("chrome", "BAD MANIFEST: no manifest file at")));

  const std::string policy = "HKLM\\Software\\Policies\\Google\\Chrome";
  reg("add " + quote(policy) + " /v NativeMessagingUserLevelHosts /t REG_DWORD /d 0 /f /reg:64");
  checked = run_check(name, browsers);
  // Removed right after the run, because the tests share one registry and a policy left behind
  // would hide Chrome's per-user keys from the tests that follow.
  reg("delete " + quote(policy) + " /f /reg:64");
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_THAT(checked.out, HasSubstr("    1. HKCU\\" + chrome + name +
                                     ": skipped: policy NativeMessagingUserLevelHosts is 0 in " + policy));
  EXPECT_THAT(checked.out, AllOf(HasSubstr(verdict("chrome", "OK")), HasSubstr(verdict("firefox", "OK"))));
}

TEST(WineCheck, AManifestNamingAnotherProgramAMissingOneOrANonExeIsABadHost) {
  const std::string name = "com.kestrix.broken";
  // The check's own .exe stands for a program that exists but carries no identity marker.
  const fs::path foreign = manifests(name, windows_path(suite.check_exe), "foreign");
  const fs::path missing = manifests(name, "gone.exe", "missing");
  const fs::path not_exe = manifests(name, "notes.txt", "text");
  // The file has to exist, so that it is refused for its extension and not for being absent.
  test_support::write_file(not_exe / "notes.txt", "text");
  // Chromium gets no key of its own and so inherits the foreign program from Chrome's key.
  register_key("HKCU\\" + chrome + name, foreign / "chrome.json");
  register_key("HKCU\\" + edge + name, missing / "chrome.json");
  register_key("HKCU\\" + mozilla + name, not_exe / "firefox.json");
  const Checked checked = run_check(name);
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_THAT(checked.out, AllOf(HasSubstr(verdict("chrome", "BAD HOST: ") + windows_path(suite.check_exe) +
                                           " is not a native host of this build (it has no identity marker)"),
                                 HasSubstr(verdict("chromium", "BAD HOST: ")),
                                 HasSubstr(verdict("edge", "BAD HOST: the manifest's path ") +
                                           windows_path(missing / "gone.exe") + " names no file"),
                                 HasSubstr(verdict("firefox", "BAD HOST: the manifest's path ") +
                                           windows_path(not_exe / "notes.txt") + " is not an .exe")));
  // Brave and Vivaldi read Chrome's key.
  EXPECT_THAT(checked.out, HasSubstr("\nsummary: FAILED: 6 of 6 browsers would not find or start the host: "
                                     "chrome BAD HOST, chromium BAD HOST, edge BAD HOST, brave BAD HOST, "
                                     "vivaldi BAD HOST, firefox BAD HOST\n"));
}

// A key's value that holds a lone surrogate is read and printed as the host
// reads its own text: the surrogate kept (shown escaped), never U+FFFD.
TEST(WineCheck, ALoneSurrogateInARegisteredPathIsKeptAndShownEscaped) {
  const std::string name = "com.kestrix.lone_surrogate";
  const std::string lone = "\xed\xa0\x80";  // U+D800 alone, as WTF-8
  // Nothing is created at this path, so the test looks at the printed text and not at the exit
  // status.
  const std::string manifest = windows_path(suite.work / "lone") + "\\a" + lone + "\\chrome.json";
  // "@=" sets the key's default value, as /ve does in register_key().
  suite.import_registry("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\" + chrome + name +
                        "]\r\n@=" + wine::reg_string(manifest) + "\r\n");
  const Checked checked = run_check(name, {"--browser", "chrome"});
  // The three bytes are expected as twelve visible characters, \xed\xa0\x80.
  const std::string shown = windows_path(suite.work / "lone") + "\\a\\xed\\xa0\\x80\\chrome.json";
  EXPECT_THAT(checked.out, HasSubstr("    1. HKCU\\" + chrome + name + ": found: " + shown + "\n"));
  EXPECT_THAT(checked.out, Not(HasSubstr("\xef\xbf\xbd")));
}

// Surrounds the whole run, not each test. Registrations therefore outlive the test that made them,
// and each test uses a host name of its own.
class WinePrefix : public ::testing::Environment {
 public:
  void SetUp() override {
    wine::start_prefix(suite);
    fs::create_directories(suite.temp);
    // Points TEMP inside the prefix to suite.temp, where the tests look for the host's log. It
    // needs the prefix that start_prefix() has set up.
    reg("add 'HKCU\\Environment' /v TEMP /d " + quote(windows_path(suite.temp)) + " /f");
  }
  // Failed() covers the whole run, so end_prefix() is told true only when nothing failed.
  void TearDown() override { wine::end_prefix(suite, !::testing::UnitTest::GetInstance()->Failed()); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  // Replaces the base part only; the three paths below are built from it and must come after.
  static_cast<wine::Suite&>(suite) = wine::make_suite("check-wine");
  suite.temp = suite.work / "temp";
  suite.check_exe = suite.cross / "check" / "native_host_check.exe";
  suite.host_exe = suite.cross / "native_host.exe";
  // A status other than 0 ends the program before any test runs, so that a skip reaches the caller
  // as the exit status.
  if (const int status = wine::check_tools(suite, "native_host_check.exe", {suite.check_exe, suite.host_exe}))
    return status;
  ::testing::AddGlobalTestEnvironment(new WinePrefix);
  return RUN_ALL_TESTS();
}
