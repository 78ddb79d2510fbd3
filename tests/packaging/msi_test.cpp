// The Windows Installer package as a deployment tool and a browser meet it:
// built by the cross build's msi target for four releases (one of them
// signed with a throwaway certificate authority made here), installed
// silently per machine under Wine in one fresh 64-bit prefix. Each case
// reads the keys back through both registry views, finds the host in each
// browser's own lookup order, follows the manifest to the host and gets an
// answer from it, runs the installed check, then removes the product by its
// product code and compares the registry and the disk with how they were.
// Without Wine, mingw-w64, wixl, msitools, osslsigncode or openssl it says so
// and exits 77 (SKIP); under CI=true a missing tool is a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "install_support.h"
#include "json.h"
#include "support/test_support.h"
#include "support/wine.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using install::lower;
using wine::env_or;
using wine::shell_quote;
const char* const wine32 = wine::loader;

// The release identity of the builds: names of the package's code page
// (Windows-1252) beyond ASCII, and a legal name whose quotation marks and
// ampersand must survive the XML, the package's tables and the registry.
const std::string app_name = "Kestrix Packaged H\xc3\xb4st";
const std::string company_name = "Kestrix T\xc3\xabst & Co, \"Ltd.\"";
const std::string vendor_folder = "Kestrix T\xc3\xabst & Co";
const std::string manifest_name = "com.kestrix.packaged_test";
const std::string chrome_id = "abcdefghijklmnopabcdefghijklmnop";
const std::string firefox_id = "packaged@tests.kestrix.invalid";
// The password's variable: another name than the default, as a build may choose.
const std::string password_variable = "KESTRIX_TEST_SIGNING_PASSWORD";

const std::string expected_answer = "{\"supportedSchemes\": [], \"protocols\": \"[]\"}";

// Exit codes of msiexec.
constexpr int success = 0;
constexpr int reboot_required = 3010;
constexpr int install_failure = 1603;

struct Release {
  std::string version;
  std::string product_version;  // what the package says: the first three numbers
  bool signed_ = false;
  fs::path msi;
  fs::path build_log;
  // What the package ships, by installed name: copies of the files that the
  // build staged for wixl, so that a program added to the list is checked too.
  std::map<std::string, fs::path> payload;
};

struct Suite : wine::Suite {
  std::string source;
  std::string cmake;
  std::string generator;
  // An earlier release, the one that upgrades it (signed; its suffix is not
  // numeric), a later one, and one that differs from it in a fourth number.
  Release a, b, c, d;
  fs::path helper;  // msi_helper.exe
  // The throwaway authority that signs release b, and its time-stamp server
  // on this machine.
  install::Authority authority;
  std::string timestamp_url;
  // Known after the prefix exists.
  std::string program_files_x86;
  std::string temp;
};
Suite suite;

// ---- Running things ------------------------------------------------------------------

int sh(const std::string& command, const fs::path& log) { return suite.sh(command, log); }

test_support::RunResult run(std::vector<std::string> argv, const std::string& input = "") {
  test_support::RunOptions options;
  options.argv = std::move(argv);
  options.env = suite.env;
  options.input = input;
  options.timeout_seconds = 120;
  return test_support::run(options);
}

// A Windows program run to its end through the helper, which reads its whole
// exit code (Linux sees its low byte only). Its output goes to a file, not a
// pipe: a program that msiexec starts, such as Wine's desktop process, keeps
// the descriptors it was given for as long as it runs.
int run_for_exit_code(const std::string& program, const std::vector<std::string>& arguments) {
  std::string command =
      shell_quote(wine32) + " " + shell_quote(wine::windows_path(suite.helper)) + " run " + shell_quote(program);
  for (const auto& argument : arguments) command += " " + shell_quote(argument);
  const fs::path out = suite.work / "run.out";
  fs::remove(out);
  sh(command, out);
  const std::string output = test_support::read_file(out);
  const std::string mark = "exit ";
  const std::size_t at = output.rfind(mark);
  if (at == std::string::npos) {
    ADD_FAILURE() << program << " did not run: " << output;
    return -1;
  }
  return std::stoi(output.substr(at + mark.size()));
}

// msiexec of the 64-bit system, as a deployment tool on 64-bit Windows runs it.
int msiexec(const std::vector<std::string>& arguments) {
  return run_for_exit_code("C:\\windows\\sysnative\\msiexec.exe", arguments);
}

// Installs silently, with a verbose log that a refusal's message goes to.
int install(const Release& release, const std::vector<std::string>& properties = {},
            const fs::path& log = suite.work / "msiexec.log") {
  std::vector<std::string> arguments = {"/i", wine::windows_path(release.msi), "/qn"};
  arguments.insert(arguments.end(), properties.begin(), properties.end());
  arguments.insert(arguments.end(), {"/l*v", wine::windows_path(log)});
  return msiexec(arguments);
}

fs::path linux_path(const std::string& windows) {
  EXPECT_THAT(lower(windows), StartsWith("c:\\"));
  return install::linux_path(suite, windows);
}

std::string windows_join(const std::string& folder, const std::string& name) { return folder + "\\" + name; }

std::string product_folder() { return suite.program_files_x86 + "\\" + vendor_folder + "\\" + app_name; }
std::string folder_of(const Release& release) { return windows_join(product_folder(), release.version); }

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (fs::is_directory(folder))
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// ---- Snapshots -----------------------------------------------------------------------

const std::string session_manager = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager";
const std::string uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// What an installation of browser hosts writes, Windows Installer's own
// records of products, components and upgrade codes, and the deletions left
// for a restart.
const std::vector<std::string> watched_keys = {
    "HKEY_CURRENT_USER\\Software",
    "HKEY_LOCAL_MACHINE\\Software\\Google",
    "HKEY_LOCAL_MACHINE\\Software\\Chromium",
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Edge",
    "HKEY_LOCAL_MACHINE\\Software\\Mozilla",
    "HKEY_LOCAL_MACHINE\\" + uninstall_key,
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer",
    "HKEY_LOCAL_MACHINE\\Software\\Classes\\Installer",
    session_manager,
};

install::Snapshot snapshot() { return install::snapshot(suite, watched_keys); }

// What differs from `before`, apart from the log that the host writes to %TEMP%.
std::vector<std::string> changes_since(const install::Snapshot& before) {
  std::string host_log = fs::relative(linux_path(suite.temp), suite.prefix / "drive_c").string() + "/";
  for (char c : app_name) host_log += c == ' ' ? '_' : c;
  host_log += ".log";
  return install::differences(before, snapshot(), [&](const std::string& file) { return file == host_log; });
}

// Every entry of Add/Remove Programs that shows our product, by its key's name.
std::map<std::string, std::map<std::string, std::string>> product_entries(const install::Snapshot& now) {
  std::map<std::string, std::map<std::string, std::string>> entries;
  for (const auto& [root, view] : std::vector<std::pair<std::string, int>>{
           {"HKEY_CURRENT_USER", 64}, {"HKEY_LOCAL_MACHINE", 32}, {"HKEY_LOCAL_MACHINE", 64}}) {
    const std::string under = lower(root + "\\" + uninstall_key + "\\");
    for (const auto& [key, values] : now.views.at(view)) {
      const auto name = values.find("displayname");
      if (key.starts_with(under) && name != values.end() && name->second == app_name)
        entries[root + " " + std::to_string(view) + " " + key.substr(under.size())] = values;
    }
  }
  return entries;
}

// Removes the product by the product code of its entry, as deployment tools do.
int remove_product(const install::Snapshot& now) {
  const auto entries = product_entries(now);
  EXPECT_EQ(entries.size(), 1u);
  if (entries.empty()) return -1;
  const std::string code = entries.begin()->first.substr(entries.begin()->first.rfind(' ') + 1);
  return msiexec({"/x", code, "/qn"});
}

// ---- What the browsers do ------------------------------------------------------------

std::string member(const json::Value& manifest, std::string_view key) {
  const json::Value* value = manifest.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : "";
}

json::Array array_member(const json::Value& manifest, std::string_view key) {
  const json::Value* value = manifest.find(key);
  return value != nullptr && value->is_array() ? value->as_array() : json::Array{};
}

// The host a registration names, and the arguments its browser family starts
// it with, read as the browser reads the manifest.
std::pair<std::string, std::vector<std::string>> host_of(const install::Browser& browser,
                                                         const install::Registration& registration) {
  const json::Value manifest = json::parse(test_support::read_file(linux_path(registration.manifest)));
  EXPECT_EQ(member(manifest, "name"), manifest_name);
  EXPECT_EQ(member(manifest, "type"), "stdio");
  std::vector<std::string> arguments;
  if (browser.manifest == "chrome") {
    EXPECT_EQ(array_member(manifest, "allowed_origins"),
              json::Array{json::Value("chrome-extension://" + chrome_id + "/")});
    arguments = {"chrome-extension://" + chrome_id + "/"};
  } else {
    EXPECT_EQ(array_member(manifest, "allowed_extensions"), json::Array{json::Value(firefox_id)});
    arguments = {registration.manifest, firefox_id};
  }
  // A path relative to the manifest is taken from the manifest's folder.
  std::string path = member(manifest, "path");
  EXPECT_EQ(path, "native_host.exe");
  if (!(path.size() > 2 && path[1] == ':'))
    path = windows_join(registration.manifest.substr(0, registration.manifest.rfind('\\')), path);
  return {path, arguments};
}

std::string request(const std::string& who) {
  return test_support::frame("{\"act\": \"get_protocols\", \"b_name\": \"" + who + "\", \"b_ver\": \"1.0\"}");
}

// Starts the host through the registration as the browser does and returns
// what it answered to get_protocols.
std::vector<std::string> start_through(const install::Browser& browser, const install::Registration& registration) {
  SCOPED_TRACE(browser.name + " through " + registration.manifest);
  const auto [path, arguments] = host_of(browser, registration);
  std::vector<std::string> argv = {wine32, path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = run(argv, request(browser.name));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return test_support::unframe(result.out);
}

using install::read_bytes;

// One request to a host that keeps running, and its answer.
std::string ask(test_support::Process& host, const std::string& who) { return install::ask(host, request(who)); }

// ---- The installation ----------------------------------------------------------------

// The browser families that an installation leaves out, by property name.
using LeftOut = std::set<std::string>;

bool serves(const install::Browser& browser, const LeftOut& left_out) {
  std::string property = browser.name;
  for (char& c : property) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return !left_out.contains(property);
}

// The registration check that the package installs finds the host for each
// browser served, through the 32-bit view of HKLM.
void expect_found_by_the_check(const Release& release, const LeftOut& left_out) {
  std::vector<std::string> argv = {wine32, windows_join(folder_of(release), "native_host_check.exe")};
  std::vector<std::string> served;
  for (const auto& browser : install::browsers()) {
    if (!serves(browser, left_out)) continue;
    served.push_back(lower(browser.name));
    argv.insert(argv.end(), {"--browser", lower(browser.name)});
  }
  const test_support::RunResult checked = run(argv);
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  for (const auto& browser : served)
    EXPECT_THAT(checked.out, HasSubstr("\nverdict: " + browser + ": OK")) << checked.out;
  EXPECT_THAT(checked.out, HasSubstr("(32-bit view: WOW6432Node): found")) << checked.out;
}

// Checks one installation of `release` the way a deployment tool and the four
// browsers see it; `now` is the registry read.
void expect_installed(const Release& release, const LeftOut& left_out, install::Snapshot& now) {
  SCOPED_TRACE("installation of " + release.version);
  const std::string folder = folder_of(release);
  const fs::path files = linux_path(folder);
  std::set<std::string> shipped;
  for (const auto& [name, copy] : release.payload) {
    const bool chrome_family_out =
        left_out.contains("CHROME") && left_out.contains("CHROMIUM") && left_out.contains("EDGE");
    if ((name.ends_with(".firefox.json") && left_out.contains("FIREFOX")) ||
        (name.ends_with(".chrome.json") && chrome_family_out))
      continue;
    shipped.insert(name);
    EXPECT_EQ(test_support::read_file(files / name), test_support::read_file(copy))
        << name << " is not the one of " << release.version;
  }
  EXPECT_EQ(names_in(files), shipped);

  now = snapshot();
  const auto entries = product_entries(now);
  ASSERT_EQ(entries.size(), 1u) << "one entry in Add/Remove Programs: " << ::testing::PrintToString(entries);
  const auto& [where, values] = *entries.begin();
  // Per machine, written by the 32-bit package: the 32-bit view of HKLM.
  EXPECT_THAT(where, StartsWith("HKEY_LOCAL_MACHINE 32 {"));
  auto entry = [&values = values](const std::string& name) {
    const auto found = values.find(name);
    return found == values.end() ? "<missing>" : found->second;
  };
  const std::string code = where.substr(where.rfind(' ') + 1);
  EXPECT_EQ(entry("displayversion"), release.product_version);
  EXPECT_EQ(entry("publisher"), company_name);
  EXPECT_EQ(entry("installlocation"), folder + "\\");
  EXPECT_EQ(lower(entry("uninstallstring")), lower("MsiExec.exe /X" + code));
  EXPECT_EQ(entry("nomodify"), "dword:00000001");
  EXPECT_EQ(entry("norepair"), "dword:00000001");
  EXPECT_EQ(entry("windowsinstaller"), "dword:00000001");

  for (const auto& browser : install::browsers()) {
    SCOPED_TRACE(browser.name);
    const auto found = install::find_registration(now, browser, manifest_name);
    if (!serves(browser, left_out)) {
      EXPECT_FALSE(found) << "registered although left out: " << found->manifest;
      continue;
    }
    ASSERT_TRUE(found) << "no key in the browser's lookup order";
    EXPECT_EQ(found->root, "HKEY_LOCAL_MACHINE");
    EXPECT_EQ(found->view, 32);
    EXPECT_EQ(found->manifest, windows_join(folder, manifest_name + "." + browser.manifest + ".json"));
    EXPECT_THAT(start_through(browser, *found), ElementsAre(expected_answer));
    // Nothing in the 64-bit view of HKLM\Software.
    EXPECT_FALSE(now.default_value("HKEY_LOCAL_MACHINE\\" + browser.key + "\\" + manifest_name, 64));
  }
  expect_found_by_the_check(release, left_out);
}

class Msi : public ::testing::Test {
 protected:
  void SetUp() override { before_ = snapshot(); }
  // A case that failed half-way leaves no product for the next one.
  void TearDown() override {
    if (!HasFailure()) return;
    const install::Snapshot now = snapshot();
    for (const auto& [where, values] : product_entries(now)) msiexec({"/x", where.substr(where.rfind(' ') + 1), "/qn"});
    fs::remove_all(linux_path(product_folder()));
  }
  void expect_removed_without_a_trace() {
    const install::Snapshot now = snapshot();
    EXPECT_EQ(remove_product(now), success);
    EXPECT_THAT(changes_since(before_), IsEmpty());
  }
  install::Snapshot before_;
};

TEST_F(Msi, InstallsPerMachineForEveryBrowserAndGoesWithoutATrace) {
  // The signed release: a signature must not stand in the package's way.
  ASSERT_EQ(install(suite.b), success);
  install::Snapshot installed;
  expect_installed(suite.b, {}, installed);
  expect_removed_without_a_trace();
}

TEST_F(Msi, EachReleaseReplacesTheOneBeforeAndAnOlderOneIsRefused) {
  install::Snapshot installed;
  const Release* before = nullptr;
  // The last step differs in a fourth number only: it replaces too.
  for (const Release* release : {&suite.a, &suite.b, &suite.c, &suite.d}) {
    SCOPED_TRACE("upgrade to " + release->version);
    ASSERT_EQ(install(*release), success);
    expect_installed(*release, {}, installed);
    if (before != nullptr) {
      EXPECT_FALSE(fs::exists(linux_path(folder_of(*before)))) << "the earlier release's folder stayed";
    }
    before = release;
  }
  EXPECT_THAT(names_in(linux_path(product_folder())), ElementsAre(suite.d.version));

  // An older package refuses because it found the newer one, and changes
  // nothing. (Its message goes to a message box, and to the log on Windows;
  // Wine's msiexec logs no message of a launch condition.)
  const install::Snapshot newer = snapshot();
  const auto entries = product_entries(newer);
  ASSERT_EQ(entries.size(), 1u);
  const std::string newer_code = entries.begin()->first.substr(entries.begin()->first.rfind(' ') + 1);
  const fs::path log = suite.work / "refused.log";
  EXPECT_EQ(install(suite.a, {}, log), install_failure);
  EXPECT_THAT(lower(test_support::read_file(log)), HasSubstr(lower("NH_NEWER_FOUND = " + newer_code)));
  EXPECT_THAT(install::differences(newer, snapshot()), IsEmpty());
  expect_installed(suite.d, {}, installed);
  expect_removed_without_a_trace();
}

TEST_F(Msi, APropertyOfZeroLeavesItsBrowsersOut) {
  for (const LeftOut& left_out : std::vector<LeftOut>{{"FIREFOX"}, {"CHROME", "CHROMIUM", "EDGE"}}) {
    std::vector<std::string> properties;
    for (const auto& property : left_out) properties.push_back(property + "=0");
    SCOPED_TRACE(::testing::PrintToString(properties));
    ASSERT_EQ(install(suite.c, properties), success);
    install::Snapshot installed;
    expect_installed(suite.c, left_out, installed);
    // No key made for a browser left out, not even its vendor's.
    if (left_out.contains("FIREFOX")) {
      EXPECT_FALSE(installed.key("HKEY_LOCAL_MACHINE\\Software\\Mozilla", 32));
    } else {
      EXPECT_FALSE(installed.key("HKEY_LOCAL_MACHINE\\Software\\Chromium", 32));
    }
    expect_removed_without_a_trace();
  }
}

// What the installed host's image refuses while it is in use, one try each.
std::map<std::string, std::string> probe(const std::string& path) {
  const test_support::RunResult probed = run({wine32, wine::windows_path(suite.helper), "probe", path});
  EXPECT_EQ(probed.exit_status, 0) << probed.out << probed.err;
  std::map<std::string, std::string> outcome;
  std::size_t begin = 0;
  while (begin < probed.out.size()) {
    std::size_t end = probed.out.find('\n', begin);
    if (end == std::string::npos) end = probed.out.size();
    std::string line = probed.out.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.rfind(' ');
    if (space != std::string::npos) outcome[line.substr(0, space)] = line.substr(space + 1);
    begin = end + 1;
  }
  return outcome;
}

std::string describe(const std::map<std::string, std::string>& outcome) {
  std::string out;
  for (const auto& [what, result] : outcome) out += (out.empty() ? "" : ", ") + what + " " + result;
  return out;
}

// A browser keeps its host running while a port is open, and other programs
// may hold the file without letting anyone write or delete it. The upgrade
// must leave every key naming the new release while the old host answers on.
TEST_F(Msi, AnUpgradeMovesEveryKeyWhileTheOldHostIsInUse) {
  struct Case {
    std::string name;
    bool through_manifest;                       // the host runs; otherwise a program holds its file
    std::map<std::string, std::string> refused;  // what its use refuses
  };
  // As measured under Wine 8, which keeps the Windows rule for a running
  // image: renamed, yes; written or deleted, no. Error 32: in use by another
  // process; 5: access denied.
  const std::vector<Case> cases = {
      {"a host started through its manifest",
       true,
       {{"write", "32"}, {"overwrite", "32"}, {"replace", "5"}, {"rename", "ok"}, {"delete", "5"}}},
      {"a host file held without write or delete sharing",
       false,
       {{"write", "32"}, {"overwrite", "32"}, {"replace", "5"}, {"rename", "32"}, {"delete", "32"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(install(suite.a), success);
    install::Snapshot installed;
    expect_installed(suite.a, {}, installed);
    const std::string old_host = windows_join(folder_of(suite.a), "native_host.exe");

    std::unique_ptr<test_support::Process> user;
    if (c.through_manifest) {
      const auto& chrome = install::browsers().front();
      const auto registration = install::find_registration(installed, chrome, manifest_name);
      ASSERT_TRUE(registration);
      const auto [path, arguments] = host_of(chrome, *registration);
      ASSERT_EQ(lower(path), lower(old_host));
      std::vector<std::string> argv = {wine32, path};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      user = std::make_unique<test_support::Process>(argv, suite.env);
      ASSERT_EQ(ask(*user, "before the upgrade"), expected_answer);
    } else {
      user = std::make_unique<test_support::Process>(
          std::vector<std::string>{wine32, wine::windows_path(suite.helper), "hold", old_host}, suite.env);
      ASSERT_EQ(read_bytes(user->out(), 4), "held");
    }
    const auto outcome = probe(old_host);
    EXPECT_EQ(outcome, c.refused) << describe(outcome);
    EXPECT_EQ(names_in(linux_path(folder_of(suite.a))).size(), suite.a.payload.size()) << "the probe left a file";

    const auto started = std::chrono::steady_clock::now();
    const int status = install(suite.b);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_THAT(status, ::testing::AnyOf(success, reboot_required));
    expect_installed(suite.b, {}, installed);
    if (c.through_manifest) {
      EXPECT_EQ(ask(*user, "after the upgrade"), expected_answer) << "the running host stopped answering";
    }
    // Of the earlier release, only the file in use may stay.
    const auto left = names_in(linux_path(folder_of(suite.a)));
    EXPECT_THAT(left, ::testing::AnyOf(IsEmpty(), ElementsAre("native_host.exe")));
    const auto* session = installed.key(session_manager, 64);
    const bool scheduled = session != nullptr && session->contains("pendingfilerenameoperations") &&
                           lower(session->at("pendingfilerenameoperations")).find(lower(old_host)) != std::string::npos;
    std::cerr << "msi-suite: " << c.name << ": " << describe(outcome) << "; upgrade exit " << status << " in "
              << milliseconds << " ms; left behind: " << (left.empty() ? "nothing" : *left.begin())
              << (left.empty() ? ""
                  : scheduled  ? " (deletion scheduled for the restart)"
                               : " (no deletion scheduled)")
              << "\n";

    user->close_in();
    EXPECT_EQ(user->wait(), 0);
    if (!left.empty()) {
      if (status == reboot_required || scheduled) {
        // Windows Installer's way: the restart deletes it.
        EXPECT_TRUE(scheduled) << "exit 3010 and no deletion left for the restart";
        EXPECT_EQ(suite.wine("wineboot -r"), 0);
      } else {
        // Wine's msiexec neither deletes a file in use nor leaves its
        // deletion for the restart, and says 0; Windows Installer leaves it
        // for the restart and says 3010.
        fs::remove_all(linux_path(folder_of(suite.a)));
      }
    }
    EXPECT_FALSE(fs::exists(linux_path(folder_of(suite.a))));
    expect_removed_without_a_trace();
  }
}

// An upgrade that cannot complete says so and leaves the earlier release
// installed. A folder where the new host goes makes it fail.
TEST_F(Msi, AFailedUpgradeSaysSoAndLeavesTheEarlierReleaseInstalled) {
  ASSERT_EQ(install(suite.a), success);
  install::Snapshot installed;
  expect_installed(suite.a, {}, installed);
  const fs::path blocked = linux_path(windows_join(folder_of(suite.b), "native_host.exe"));
  fs::create_directories(blocked);

  EXPECT_EQ(install(suite.b), install_failure);
  const install::Snapshot now = snapshot();
  const auto entries = product_entries(now);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->second.at("displayversion"), suite.a.product_version);
  std::set<std::string> shipped;
  for (const auto& [name, copy] : suite.a.payload) shipped.insert(name);
  EXPECT_EQ(names_in(linux_path(folder_of(suite.a))), shipped);
  // The keys are not checked: Windows Installer's rollback keeps them, while
  // Wine's incomplete one removes them (see the README).
  std::size_t keys = 0;
  for (const auto& browser : install::browsers())
    keys += install::find_registration(now, browser, manifest_name) ? 1 : 0;
  std::cerr << "msi-suite: a failed upgrade: " << keys << " of " << install::browsers().size()
            << " keys of the earlier release left by Wine's msiexec\n";

  fs::remove_all(linux_path(folder_of(suite.b)));
  EXPECT_EQ(remove_product(now), success);
  // Wine also leaves the records of the components that it could not
  // install; Windows Installer's rollback removes them.
  std::vector<std::string> changes;
  const std::string records = "installer\\userdata\\s-1-5-18\\components\\";
  for (const auto& change : changes_since(before_))
    if (!(change.starts_with("64-bit view: new key ") && change.find(records) != std::string::npos))
      changes.push_back(change);
  EXPECT_THAT(changes, IsEmpty());
}

// ---- The package file ----------------------------------------------------------------

// osslsigncode verify's verdict on a file against an authority, and its report.
std::pair<int, std::string> verify(const fs::path& file, const fs::path& ca) {
  return install::verify_signature(suite, file, ca);
}

TEST(MsiPackage, EveryShippedFileOfTheSignedReleaseVerifiesAgainstItsAuthority) {
  // The programs as msiextract takes them out of the package, by release.
  std::map<std::string, std::vector<fs::path>> programs;
  for (const Release* release : {&suite.a, &suite.b}) {
    const fs::path out = suite.work / ("extracted-" + release->version);
    ASSERT_EQ(sh("msiextract -C " + shell_quote(out.string()) + " " + shell_quote(release->msi.string()),
                 suite.work / "extract.log"),
              0);
    for (const auto& entry : fs::recursive_directory_iterator(out))
      if (entry.path().extension() == ".exe") programs[release->version].push_back(entry.path());
    EXPECT_EQ(programs[release->version].size(), 2u) << "the host and the check";
  }

  std::vector<fs::path> signed_files = programs[suite.b.version];
  signed_files.push_back(suite.b.msi);
  for (const fs::path& file : signed_files) {
    SCOPED_TRACE(file.string());
    const auto [status, report] = verify(file, suite.authority.ca);
    EXPECT_EQ(status, 0) << report;
    EXPECT_THAT(report, HasSubstr("\nSignature verification: ok")) << report;
    // Time-stamped by the authority that the build was given.
    EXPECT_THAT(report, HasSubstr("Timestamp Server Signature verification: ok")) << report;
    // Another authority's chain does not hold: verify checks the issuer.
    EXPECT_NE(verify(file, suite.authority.other_ca).first, 0);
  }
  std::vector<fs::path> unsigned_files = programs[suite.a.version];
  unsigned_files.push_back(suite.a.msi);
  for (const fs::path& file : unsigned_files) {
    SCOPED_TRACE(file.string());
    const auto [status, report] = verify(file, suite.authority.ca);
    EXPECT_NE(status, 0);
    EXPECT_THAT(report, HasSubstr("Unable to extract existing signature")) << report;
  }
  // The verbose build log of the signed release names the password's
  // variable, never the password.
  const std::string log = test_support::read_file(suite.b.build_log);
  EXPECT_THAT(log, HasSubstr(password_variable));
  EXPECT_THAT(log, Not(HasSubstr(suite.authority.password)));
}

// A property of the package, as msiinfo reads its Property table.
std::map<std::string, std::string> package_properties(const Release& release) {
  const fs::path log = suite.work / ("properties-" + release.version + ".txt");
  fs::remove(log);
  EXPECT_EQ(sh("msiinfo export " + shell_quote(release.msi.string()) + " Property", log), 0);
  const std::string text = test_support::read_file(log);
  std::map<std::string, std::string> properties;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) properties[line.substr(0, tab)] = line.substr(tab + 1);
    begin = end + 1;
  }
  return properties;
}

// One UpgradeCode for the product, a ProductCode of each version, and the
// version as Windows Installer compares it: the first three numbers.
TEST(MsiPackage, CarriesOneUpgradeCodeAndAProductCodeAndVersionOfEachRelease) {
  std::set<std::string> upgrade_codes, product_codes;
  for (const Release* release : {&suite.a, &suite.b, &suite.c, &suite.d}) {
    SCOPED_TRACE(release->version);
    auto properties = package_properties(*release);
    EXPECT_EQ(properties["ProductVersion"], release->product_version);
    EXPECT_EQ(properties["ProductName"], app_name);
    EXPECT_EQ(properties["Manufacturer"], company_name);
    EXPECT_EQ(properties["ALLUSERS"], "1");
    upgrade_codes.insert(properties["UpgradeCode"]);
    product_codes.insert(properties["ProductCode"]);
  }
  EXPECT_EQ(upgrade_codes.size(), 1u);
  EXPECT_EQ(product_codes.size(), 4u);

  // The refusal of an older package, with its message.
  const fs::path log = suite.work / "launch-condition.txt";
  EXPECT_EQ(sh("msiinfo export " + shell_quote(suite.a.msi.string()) + " LaunchCondition", log), 0);
  EXPECT_THAT(test_support::read_file(log),
              HasSubstr("NOT NH_NEWER_FOUND OR Installed\tA newer version of [ProductName] is installed: this package "
                        "(5.20.3) does not replace it. Uninstall that version first to go back to this one."));
  // And while the NSIS installer's installation for all users is there (the
  // installer suite installs the package over one).
  EXPECT_THAT(
      test_support::read_file(log),
      HasSubstr("NOT NH_NSIS_FOUND OR Installed\t[ProductName] is installed for all users by its setup program, "
                "in [NH_NSIS_FOUND]: upgrade it with a newer setup program, or uninstall it (Add/Remove Programs) "
                "before installing this package."));
}

// The target refuses what it cannot turn into a working package, and says why.
TEST(MsiPackage, TheTargetRefusesWhatItCannotShip) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string reason;
  };
  const std::map<std::string, std::string> release = {{"NATIVE_HOST_APP_NAME", app_name},
                                                      {"NATIVE_HOST_VERSION", "5.21.1"},
                                                      {"NATIVE_HOST_COMPANY_NAME", company_name}};
  auto with = [&](const std::string& name, const std::string& value) {
    auto variables = release;
    variables[name] = value;
    return variables;
  };
  const std::vector<Case> cases = {
      {with("NATIVE_HOST_VERSION", "#VERSION#"), "NATIVE_HOST_VERSION is the placeholder"},
      // Cyrillic: wixl would crash on it.
      {with("NATIVE_HOST_APP_NAME", "Kestrix \xd0\xa5\xd0\xbe\xd1\x81\xd1\x82"),
       "code page (Windows-1252) cannot hold"},
      {with("NATIVE_HOST_VERSION", "256.1.0"), "at most 255 for the first two numbers"},
      {with("NATIVE_HOST_SIGN_PKCS12", (suite.work / "missing.p12").string()), "missing.p12' is no file"},
  };
  const fs::path build = suite.work / "refused";
  const fs::path log = suite.work / "refused-build.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove(log);
    auto variables = c.variables;
    variables.emplace("NATIVE_HOST_SIGN_PKCS12", "");
    std::string configure = shell_quote(suite.cmake) + " -S " + shell_quote(suite.source) + " -B " +
                            shell_quote(build.string()) + " -G " + shell_quote(suite.generator) +
                            " -DCMAKE_TOOLCHAIN_FILE=" + shell_quote(suite.source + "/cmake/mingw-i686.cmake");
    for (const auto& [name, value] : variables) configure += " -D" + name + "=" + shell_quote(value);
    ASSERT_EQ(sh(configure, log), 0) << test_support::read_file(log);
    EXPECT_NE(sh(shell_quote(suite.cmake) + " --build " + shell_quote(build.string()) + " --target msi", log), 0);
    EXPECT_THAT(test_support::read_file(log), HasSubstr(c.reason));
  }
  bool any_package = false;
  for (const auto& entry : fs::directory_iterator(build)) any_package |= entry.path().extension() == ".msi";
  EXPECT_FALSE(any_package);
}

// ---- Set-up of the whole suite -------------------------------------------------------

// Not made while the builds run: a prefix made on a busy machine came out
// slow (programs took seconds to start, its services restarted).
class WinePrefix : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto started = std::chrono::steady_clock::now();
    wine::start_prefix(suite);
    // A prefix fresh from wineboot -i runs two service managers, and msiexec
    // then waits 10 s for RPCSS after every pause; restarted, it runs one.
    suite.sh(std::string(wine::server) + " -k");
    suite.sh(std::string(wine::server) + " -w");
    suite.sh(std::string(wine::server) + " -p");
    ASSERT_EQ(suite.wine("wineboot"), 0);
    auto echo = [](const std::string& variable) {
      std::string out = run({wine::loader64, "cmd", "/c", "echo", "%" + variable + "%"}).out;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      return out;
    };
    suite.program_files_x86 = echo("ProgramFiles(x86)");
    // Windows Installer has run on every real machine before: its folder and
    // the empty keys of its records are there. One installation and removal
    // of the earliest release make them.
    ASSERT_EQ(install(suite.a), success);
    ASSERT_EQ(remove_product(snapshot()), success);
    suite.temp = echo("TEMP");
    ASSERT_THAT(suite.program_files_x86, StartsWith("C:\\"));
    ASSERT_THAT(suite.temp, StartsWith("C:\\"));
    std::cerr << "msi-suite: prefix ready in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
  }
  void TearDown() override { wine::end_prefix(suite, !::testing::UnitTest::GetInstance()->Failed()); }
};

int skip_or_fail(const std::string& why) { return wine::skip_or_fail(suite, "the Windows Installer package", why); }

// Configures the cross build for one release and builds its package (and,
// once, the helper program).
bool build_release(Release& release, bool helper) {
  release.build_log = suite.work / ("build-" + release.version + ".log");
  const fs::path& log = release.build_log;
  std::map<std::string, std::string> variables = {
      {"NATIVE_HOST_APP_NAME", app_name},
      {"NATIVE_HOST_VERSION", release.version},
      {"NATIVE_HOST_COMPANY_NAME", company_name},
      {"NATIVE_HOST_MANIFEST_NAME", manifest_name},
      {"NATIVE_HOST_CHROME_EXTENSION_IDS", chrome_id},
      {"NATIVE_HOST_FIREFOX_EXTENSION_IDS", firefox_id},
      {"NATIVE_HOST_BUILD_WIN_TEST_PROGRAMS", "ON"},
      {"NATIVE_HOST_SIGN_PKCS12", release.signed_ ? suite.authority.pkcs12.string() : ""},
      {"NATIVE_HOST_SIGN_PASSWORD_VARIABLE", password_variable},
      {"NATIVE_HOST_SIGN_TIMESTAMP_URL", release.signed_ ? suite.timestamp_url : ""},
  };
  const std::string configure =
      install::configure_command(suite.cmake, suite.source, suite.cross, suite.generator, variables);
  // The password reaches the build through its environment only; the shell
  // reads it from the file, so that no command line holds it.
  const std::string password =
      release.signed_ ? password_variable + "=\"$(cat " + shell_quote(suite.authority.password_file.string()) + ")\" "
                      : "";
  const std::string targets = helper ? " --target msi win_msi_helper" : " --target msi";
  if (sh(configure + " && " + password + shell_quote(suite.cmake) + " --build " + shell_quote(suite.cross.string()) +
             targets + " -v",
         log) != 0)
    return false;
  std::string stem;
  for (char c : app_name) stem += c == ' ' ? '-' : c;
  const fs::path built = suite.cross / (stem + "-" + release.version + ".msi");
  if (!fs::exists(built)) {
    std::cerr << "msi-suite: no " << built << "\n";
    return false;
  }
  release.msi = suite.work / ("package-" + release.version + ".msi");
  fs::copy_file(built, release.msi);
  for (const auto& entry : fs::directory_iterator(suite.cross / "msi" / "payload")) {
    const fs::path copy = suite.work / ("payload-" + release.version) / entry.path().filename();
    fs::create_directories(copy.parent_path());
    fs::copy_file(entry.path(), copy);
    release.payload[entry.path().filename().string()] = copy;
  }
  for (const std::string& name :
       std::vector<std::string>{"native_host.exe", "native_host_check.exe", manifest_name + ".chrome.json",
                                manifest_name + ".firefox.json"}) {
    if (!release.payload.contains(name)) {
      std::cerr << "msi-suite: the package of " << release.version << " does not ship " << name << "\n";
      return false;
    }
  }
  if (helper) {
    suite.helper = suite.work / "msi_helper.exe";
    fs::copy_file(suite.cross / "tests" / "support" / "windows" / "win_msi_helper.exe", suite.helper);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  static_cast<wine::Suite&>(suite) = wine::make_suite("msi-suite");
  for (const char* tool : {wine::loader, wine::loader64, wine::server})
    if (!fs::exists(tool)) return skip_or_fail(std::string("Wine is missing (") + tool + ")");
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"i686-w64-mingw32-g++-posix", "the mingw-w64 cross compiler (package g++-mingw-w64-i686-posix)"},
      {"wixl", "package wixl"},
      {"msibuild", "package msitools"},
      {"msiinfo", "package msitools"},
      {"msiextract", "package msitools"},
      {"osslsigncode", "package osslsigncode"},
      {"openssl", "package openssl"},
  };
  if (const auto missing = install::missing_tool(tools)) return skip_or_fail(*missing);

  suite.source = env_or("NATIVE_HOST_SOURCE_DIR", "");
  suite.cross = env_or("NATIVE_HOST_MSI_BUILD_DIR", "");
  if (suite.source.empty() || suite.cross.empty()) {
    std::cerr << "msi-suite: NATIVE_HOST_SOURCE_DIR and NATIVE_HOST_MSI_BUILD_DIR must be set\n";
    return 1;
  }
  suite.cmake = env_or("NATIVE_HOST_CMAKE", "cmake");
  suite.generator = env_or("NATIVE_HOST_CMAKE_GENERATOR", "Ninja");

  const auto started = std::chrono::steady_clock::now();
  const fs::path certificates_log = suite.work / "certificates.log";
  const auto authority = install::make_authority(suite, suite.work / "ca", certificates_log);
  if (!authority) {
    std::cerr << "msi-suite: making the test certificates failed:\n"
              << test_support::read_file(certificates_log) << "\n";
    return 1;
  }
  suite.authority = *authority;
  // Only while the packages are built.
  const auto timestamps = install::start_timestamp_authority(suite, suite.work / "ca", suite.timestamp_url);
  if (!timestamps) {
    std::cerr << "msi-suite: the time-stamp authority did not start\n";
    return 1;
  }
  auto release = [](const std::string& version, const std::string& product_version, bool signed_) {
    Release made;
    made.version = version;
    made.product_version = product_version;
    made.signed_ = signed_;
    return made;
  };
  suite.a = release("5.20.3", "5.20.3", false);
  suite.b = release("5.21.6001.7-rc1", "5.21.6001", true);
  suite.c = release("5.22.0", "5.22.0", false);
  suite.d = release("5.22.0.4", "5.22.0", false);
  for (Release* release : {&suite.a, &suite.b, &suite.c, &suite.d}) {
    if (!build_release(*release, release == &suite.a)) {
      std::cerr << "msi-suite: building the package of " << release->version << " failed:\n"
                << test_support::read_file(release->build_log) << "\n";
      return 1;
    }
  }
  timestamps->kill(SIGTERM);
  timestamps->wait();
  std::cerr << "msi-suite: the packages of four releases built in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s (" << fs::file_size(suite.a.msi) << " bytes unsigned, " << fs::file_size(suite.b.msi)
            << " signed)\n";
  ::testing::AddGlobalTestEnvironment(new WinePrefix);
  const int result = RUN_ALL_TESTS();
  std::cerr << "msi-suite: "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s in all\n";
  return result;
}
