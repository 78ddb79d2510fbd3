// The Windows installer as a deployment tool and a browser meet it: built by
// the cross build's `installer` target for three releases (one signed with a
// throwaway certificate authority made here, and its Windows Installer
// package built too), run silently under Wine per user and per machine in one
// fresh 64-bit prefix. Each case reads the keys back through both registry
// views, finds the host in each browser's own lookup order, follows the
// manifest to the host and gets an answer from it, then uninstalls with the
// command that Add/Remove Programs holds and compares the registry and the
// disk with how they were before.
// Without Wine, mingw-w64, makensis, wixl, msitools, osslsigncode or openssl
// it says so and exits 77 (SKIP); under CI=true a missing tool is a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "install_support.h"
#include "json.h"
#include "support/test_support.h"
#include "support/wine.h"
#include "unicode.h"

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
const char* const wine64 = wine::loader64;

// The release identity of the builds: a folder name of several scripts, and a
// legal name whose quotation marks and ampersand must survive every layer.
const std::string app_name = "Kestrix Packaged H\xc3\xb4st";
const std::string company_name = "Kestrix T\xc3\xabst & Co, \"Ltd.\"";
const std::string vendor_folder = "Kestrix T\xc3\xabst & Co";
const std::string manifest_name = "com.kestrix.packaged_test";
const std::string chrome_id = "abcdefghijklmnopabcdefghijklmnop";
const std::string firefox_id = "packaged@tests.kestrix.invalid";
// An earlier release, the one that upgrades it (its suffix is not numeric;
// signed, and its Windows Installer package built too), and a later one that
// no longer registers the host with Firefox.
const std::string version_a = "5.20.3";
const std::string version_b = "5.21.6001.7-rc1";
const std::string version_c = "5.22.0";

const std::string expected_answer = "{\"supportedSchemes\": [], \"protocols\": \"[]\"}";

// The password's variable: another name than the default, as a build may choose.
const std::string password_variable = "KESTRIX_TEST_SIGNING_PASSWORD";

// One release build: its installer and the host it ships.
struct Release {
  std::string version;
  bool firefox = true;  // whether it registers the host with Firefox
  bool signed_ = false;
  fs::path installer;
  fs::path msi;  // its Windows Installer package, when built
  fs::path build_log;
  // What the installer ships, by installed name: copies of the files that the
  // build's generated NSIS header lists, so that a program added to the list
  // is checked too.
  std::map<std::string, fs::path> payload;
};

struct Suite : wine::Suite {
  // `cross` is the cross build of the releases, reconfigured for each.
  std::string source;
  std::string cmake;
  std::string generator;
  Release a, b, c;
  // Known after the prefix exists.
  std::string local_app_data;     // C:\users\<name>\AppData\Local
  std::string program_files_x86;  // where a 32-bit program goes per machine
  std::string program_files;      // the 64-bit programs' Program Files
  std::string temp;               // the user's %TEMP%
  // A Windows program of the suite's own: see probe_source.
  fs::path probe;
  // The package suite's helper (tests/support/windows/msi_helper.cpp): holds files open.
  fs::path helper;
  // The throwaway authority that signs release b, and its time-stamp server.
  install::Authority authority;
  std::string timestamp_url;
};
Suite suite;

// ---- Running things ------------------------------------------------------------------

// A shell command with the suite's environment; its output is appended to `log`.
int sh(const std::string& command, const fs::path& log) { return suite.sh(command, log); }

// Configures a cross build of this source tree with the given cache variables.
std::string configure_command(const fs::path& build, const std::map<std::string, std::string>& variables) {
  return install::configure_command(suite.cmake, suite.source, build, suite.generator, variables);
}

test_support::RunResult run(std::vector<std::string> argv, const std::string& input = "") {
  test_support::RunOptions options;
  options.argv = std::move(argv);
  options.env = suite.env;
  options.input = input;
  options.timeout_seconds = 120;
  return test_support::run(options);
}

// Where a C: path of the prefix lies on this side.
fs::path linux_path(const std::string& windows) {
  EXPECT_THAT(lower(windows), StartsWith("c:\\"));
  return install::linux_path(suite, windows);
}

std::string windows_join(const std::string& folder, const std::string& name) { return folder + "\\" + name; }

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> items;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find(separator, begin);
    if (end == std::string::npos) end = text.size();
    items.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return items;
}

// Programs that Wine runs for the prefix, apart from its own (C:\windows\...),
// by process id: an installer may return before the work is done, and an
// uninstaller hands its work to a copy of itself and returns at once.
std::map<std::string, std::string> programs_running() {
  std::map<std::string, std::string> found;
  const std::string mark = "WINEPREFIX=" + suite.prefix.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environ_bytes = test_support::read_file(entry.path() / "environ");
    if (environ_bytes.find(mark + '\0') == std::string::npos && !environ_bytes.ends_with(mark)) continue;
    std::string command = test_support::read_file(entry.path() / "cmdline");
    for (char& c : command)
      if (c == '\0') c = ' ';
    if (command.size() < 3 || command[1] != ':' || command[2] != '\\') continue;  // a Linux process
    if (lower(command).starts_with("c:\\windows\\")) continue;
    found[pid] = command;
  }
  return found;
}

// Waits for the programs that were not running `before` (a host that a case
// keeps in use is no installer's).
void wait_for_programs(const std::map<std::string, std::string>& before = {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::map<std::string, std::string> running;
  auto still = [&] {
    running = programs_running();
    std::erase_if(running, [&](const auto& program) { return before.contains(program.first); });
    return !running.empty();
  };
  while (still()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "still running after 60 s: " << ::testing::PrintToString(running);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Runs a Windows program to its end, helpers it started included. Its output
// goes to a file, not a pipe: a program of Wine's own that it starts (the
// desktop process, RPCSS) keeps the descriptors it was given while it runs.
int run_windows(const std::string& program, const std::vector<std::string>& arguments) {
  std::string command = shell_quote(wine32) + " " + shell_quote(program);
  for (const auto& argument : arguments) command += " " + shell_quote(argument);
  const auto before = programs_running();
  const int status = sh(command, suite.work / "run-windows.log");
  wait_for_programs(before);
  return status;
}

// The probe, built with the cross compiler. Given `--short PATH` it prints the
// 8.3 form of PATH. Given `--run COMMAND-LINE` it starts that command line as
// it stands, as a deployment tool does (Wine would quote an argument with
// blanks, and NSIS takes /D= only unquoted), with its own standard handles,
// prints "exit <code>" with the whole 32-bit code (Linux sees its low byte
// only) and ends with that code. Run otherwise (planted as an uninstall.exe), it
// only leaves its command line in a file beside itself, <name>.ran, so that a
// test sees whether anything started it.
const char* const probe_source = R"(#include <windows.h>
static void put(HANDLE to, const wchar_t* text) {
  char bytes[4096];
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, NULL, NULL);
  DWORD written = 0;
  if (size > 1) WriteFile(to, bytes, static_cast<DWORD>(size - 1), &written, NULL);
}
int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && lstrcmpW(argv[1], L"--run") == 0) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(NULL, argv[2], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) return 255;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 255;
    GetExitCodeProcess(process.hProcess, &code);
    wchar_t line[32];
    wsprintfW(line, L"exit %lu\n", code);
    put(GetStdHandle(STD_OUTPUT_HANDLE), line);
    return static_cast<int>(code);
  }
  if (argc == 3 && lstrcmpW(argv[1], L"--short") == 0) {
    wchar_t path[MAX_PATH * 2];
    const DWORD size = GetShortPathNameW(argv[2], path, MAX_PATH * 2);
    if (size == 0 || size >= MAX_PATH * 2) return 1;
    put(GetStdHandle(STD_OUTPUT_HANDLE), path);
    return 0;
  }
  wchar_t self[MAX_PATH * 2];
  const DWORD size = GetModuleFileNameW(NULL, self, MAX_PATH * 2 - 8);
  if (size == 0 || size >= MAX_PATH * 2 - 8) return 1;
  lstrcatW(self, L".ran");
  const HANDLE file = CreateFileW(self, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  put(file, GetCommandLineW());
  CloseHandle(file);
  return 0;
}
)";

// Runs a command line exactly as typed at a prompt, and waits for what it
// started unless `wait` is false; exit_status is the program's whole exit
// code, and `out` what it wrote before the probe's line.
test_support::RunResult run_line(const std::string& line, bool wait = true) {
  const fs::path out = suite.work / "run-line.out";
  const fs::path err = suite.work / "run-line.err";
  fs::remove(out);
  fs::remove(err);
  const auto before = programs_running();
  // Files, not pipes, as for run_windows.
  sh("sh -c " + shell_quote(shell_quote(wine32) + " " + shell_quote(wine::windows_path(suite.probe)) + " --run " +
                            shell_quote(line) + " 2>" + shell_quote(err.string())),
     out);
  if (wait) wait_for_programs(before);
  test_support::RunResult result;
  result.out = test_support::read_file(out);
  result.err = test_support::read_file(err);
  const std::size_t at = result.out.rfind("exit ");
  EXPECT_NE(at, std::string::npos) << line << ": " << result.out << result.err;
  if (at != std::string::npos) {
    result.exit_status = std::stoi(result.out.substr(at + 5));
    result.out.erase(at);
  }
  return result;
}

// Runs an installer with these switches on its command line exactly, as
// typed at a prompt: "<installer>" /S /D=C:\Some Folder.
test_support::RunResult run_installer(const Release& release, const std::vector<std::string>& switches) {
  std::string line = "\"" + wine::windows_path(release.installer) + "\"";
  for (const auto& item : switches) line += " " + item;
  return run_line(line);
}

// The 8.3 form of an existing path, as Windows and Wine give every long name one.
std::string short_path(const std::string& windows) {
  const test_support::RunResult result = run({wine32, wine::windows_path(suite.probe), "--short", windows});
  EXPECT_EQ(result.exit_status, 0) << windows;
  return result.out;
}

const std::string session_manager = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager";
const std::string uninstall_key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// The trees that an installer of browser hosts writes, read in both views.
// HKLM\Software as a whole is too large to export for every case (about
// 10 s under Wine). Session Manager holds the deletions left for a restart.
const std::vector<std::string> watched_keys = {
    "HKEY_CURRENT_USER\\Software",
    "HKEY_LOCAL_MACHINE\\Software\\Google",
    "HKEY_LOCAL_MACHINE\\Software\\Chromium",
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Edge",
    "HKEY_LOCAL_MACHINE\\Software\\Mozilla",
    "HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\Google",
    "HKEY_LOCAL_MACHINE\\" + uninstall_key,
    session_manager,
};

using install::browsers;
using install::Registration;
using install::Snapshot;

// The watched keys in both views.
Snapshot snapshot() { return install::snapshot(suite, watched_keys); }

// ---- What the browsers do ------------------------------------------------------------

std::optional<Registration> find_registration(const Snapshot& now, const install::Browser& browser) {
  return install::find_registration(now, browser, manifest_name);
}

// A manifest's member as text; "" when it is missing or not a string.
std::string member(const json::Value& manifest, std::string_view key) {
  const json::Value* value = manifest.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : "";
}

json::Array array_member(const json::Value& manifest, std::string_view key) {
  const json::Value* value = manifest.find(key);
  return value != nullptr && value->is_array() ? value->as_array() : json::Array{};
}

// Follows a registration as the browser does: reads the manifest, checks it
// names this host for the right extension, starts the host through its path
// and returns what the host answered to get_protocols.
std::vector<std::string> start_through(const install::Browser& browser, const Registration& registration) {
  SCOPED_TRACE(browser.name + " through " + registration.manifest);
  const std::string text = test_support::read_file(linux_path(registration.manifest));
  const json::Value manifest = json::parse(text);
  EXPECT_EQ(member(manifest, "name"), manifest_name);
  EXPECT_EQ(member(manifest, "type"), "stdio");
  // The arguments each family starts its host with.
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
  std::vector<std::string> argv = {wine32, path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = run(argv, test_support::frame("{\"act\": \"get_protocols\", \"b_name\": \"" + browser.name +
                                                    "\", \"b_ver\": \"1.0\"}"));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  return test_support::unframe(result.out);
}

// What differs from `before`, apart from what NSIS itself leaves: the empty
// folder %TEMP%\~nsuN.tmp that held the uninstaller's copy (the copy goes at
// the next restart), and the log that the host writes to %TEMP%; and apart
// from Wine's own PROCESSOR_* variables, which each restart of the prefix
// writes again, as x86 or AMD64 after the loader that last ran wineboot.
std::vector<std::string> changes_since(const Snapshot& before) {
  const std::string temp = fs::relative(linux_path(suite.temp), suite.prefix / "drive_c").string() + "/";
  std::string log = temp;
  for (char c : app_name) log += c == ' ' ? '_' : c;
  log += ".log";
  std::vector<std::string> out = install::differences(before, snapshot(), [&](const std::string& file) {
    const bool nsis_folder =
        file.starts_with(temp + "~nsu") && file.ends_with(".tmp/") && file.find('/', temp.size()) == file.size() - 1;
    return nsis_folder || file == log;
  });
  std::erase_if(out, [](const std::string& change) {
    return change.find("\\session manager\\environment [processor_") != std::string::npos;
  });
  return out;
}

// ---- The installation ----------------------------------------------------------------

struct Mode {
  std::string name;
  std::vector<std::string> switches;
  std::string root;  // where its keys go
  int view = 0;      // where a 32-bit installer's keys land
  std::string folder() const {
    return (root == "HKEY_CURRENT_USER" ? suite.local_app_data + "\\Programs" : suite.program_files_x86) + "\\" +
           vendor_folder + "\\" + app_name;
  }
};
const Mode per_user = {"per user", {"/S"}, "HKEY_CURRENT_USER", 64};
const Mode per_machine = {"per machine", {"/S", "/AllUsers"}, "HKEY_LOCAL_MACHINE", 32};

// Every entry of Add/Remove Programs that shows our product: per user, and
// per machine for 32-bit and for 64-bit programs.
std::vector<std::map<std::string, std::string>> product_entries(const Snapshot& now) {
  std::vector<std::map<std::string, std::string>> entries;
  for (const auto& [root, view] : std::vector<std::pair<std::string, int>>{
           {"HKEY_CURRENT_USER", 64}, {"HKEY_LOCAL_MACHINE", 32}, {"HKEY_LOCAL_MACHINE", 64}}) {
    const std::string under = lower(root + "\\" + uninstall_key + "\\");
    for (const auto& [key, values] : now.views.at(view)) {
      const auto name = values.find("displayname");
      if (key.starts_with(under) && name != values.end() && name->second == app_name) entries.push_back(values);
    }
  }
  return entries;
}

std::uintmax_t folder_bytes(const fs::path& folder) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) total += entry.file_size();
  return total;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (fs::is_directory(folder))
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Checks one installation of `release` in `mode` at `folder`, the way a
// deployment tool and the four browsers see it; `now` is the registry read.
// The folder holds uninstall.exe and the version's own folder, named after
// it (`version_folder` when the same version was installed again), and the
// folders of earlier versions that were `left_over` in use.
void expect_installed(const Release& release, const Mode& mode, const std::string& folder, Snapshot& now,
                      const std::set<std::string>& left_over = {}, const std::string& version_folder = "") {
  const std::string own = version_folder.empty() ? release.version : version_folder;
  SCOPED_TRACE(mode.name + " installation of " + release.version + " in " + folder + "\\" + own);
  const fs::path files = linux_path(folder) / own;
  std::set<std::string> top = left_over, shipped;
  top.insert({"uninstall.exe", own});
  EXPECT_EQ(names_in(linux_path(folder)), top);
  for (const auto& [name, copy] : release.payload) {
    shipped.insert(name);
    EXPECT_EQ(test_support::read_file(files / name), test_support::read_file(copy))
        << name << " is not the one of " << release.version;
  }
  EXPECT_EQ(names_in(files), shipped);

  now = snapshot();
  const auto entries = product_entries(now);
  ASSERT_EQ(entries.size(), 1u) << "one entry in Add/Remove Programs";
  auto entry = [&](const std::string& name) {
    const auto found = entries[0].find(name);
    return found == entries[0].end() ? "<missing>" : found->second;
  };
  ASSERT_TRUE(now.key(mode.root + "\\" + uninstall_key + "\\" + manifest_name, mode.view))
      << "the entry is not under " << mode.root;
  const std::string uninstaller = windows_join(folder, "uninstall.exe");
  EXPECT_EQ(entry("displayversion"), release.version);
  EXPECT_EQ(entry("publisher"), company_name);
  EXPECT_EQ(entry("installlocation"), folder);
  EXPECT_EQ(entry("versionfolder"), own);
  std::set<std::string> noted;
  for (const std::string& item : split(entries[0].contains("leftoverfolders") ? entry("leftoverfolders") : "", '|'))
    noted.insert(item.substr(item.rfind('\\') + 1));
  EXPECT_EQ(noted, left_over) << "the entry's LeftoverFolders";
  EXPECT_EQ(entry("uninstallstring"), "\"" + uninstaller + "\"");
  EXPECT_EQ(entry("quietuninstallstring"), "\"" + uninstaller + "\" /S");
  EXPECT_EQ(entry("nomodify"), "dword:00000001");
  EXPECT_EQ(entry("norepair"), "dword:00000001");
  ASSERT_THAT(entry("estimatedsize"), StartsWith("dword:"));
  const auto size_kib = std::stoul(entry("estimatedsize").substr(6), nullptr, 16);
  EXPECT_NEAR(static_cast<double>(size_kib), static_cast<double>(folder_bytes(linux_path(folder))) / 1024, 4.0);

  for (const auto& browser : browsers()) {
    SCOPED_TRACE(browser.name);
    const auto found = find_registration(now, browser);
    if (browser.manifest == "firefox" && !release.firefox) {
      EXPECT_FALSE(found) << "still registered: " << found->manifest;
      continue;
    }
    ASSERT_TRUE(found) << "no key in the browser's lookup order";
    // The first place that the browser looks in and that we write.
    EXPECT_EQ(found->root, mode.root);
    EXPECT_EQ(found->view, mode.root == "HKEY_CURRENT_USER" ? browser.order[0].second : 32);
    EXPECT_EQ(found->manifest, windows_join(folder + "\\" + own, manifest_name + "." + browser.manifest + ".json"));
    EXPECT_THAT(start_through(browser, *found), ElementsAre(expected_answer));
  }
  if (mode.root == "HKEY_LOCAL_MACHINE") {
    // A 32-bit installer's HKLM\Software is the WOW6432Node of the 64-bit view.
    const std::string key = "Software\\Google\\Chrome\\NativeMessagingHosts\\" + manifest_name;
    EXPECT_FALSE(now.default_value("HKEY_LOCAL_MACHINE\\" + key, 64));
    EXPECT_TRUE(now.default_value("HKEY_LOCAL_MACHINE\\Software\\WOW6432Node\\" + key.substr(9), 64));
  }
}

// A quoted program and its arguments, as an uninstall string holds them.
std::pair<std::string, std::vector<std::string>> split_command(const std::string& command) {
  EXPECT_THAT(command, StartsWith("\""));
  const std::size_t close = command.find('"', 1);
  std::vector<std::string> arguments;
  std::size_t at = close + 1;
  while (at < command.size()) {
    const std::size_t begin = command.find_first_not_of(' ', at);
    if (begin == std::string::npos) break;
    const std::size_t end = command.find(' ', begin);
    arguments.push_back(command.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    at = end == std::string::npos ? command.size() : end;
  }
  return {command.substr(1, close - 1), arguments};
}

// Uninstalls silently with the entry's QuietUninstallString, as a deployment
// tool does, and restarts the prefix so that the uninstaller's copy in %TEMP%
// goes as the uninstaller arranged; nothing else may be left. `spelling`, when
// given, is another path of the same uninstaller to start it by.
void uninstall_and_expect_nothing_left(const Snapshot& before, const Snapshot& installed,
                                       const std::string& spelling = "") {
  const auto entries = product_entries(installed);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].contains("quietuninstallstring"));
  const auto [program, arguments] = split_command(entries[0].at("quietuninstallstring"));
  EXPECT_EQ(run_windows(spelling.empty() ? program : spelling, arguments), 0);
  const Snapshot now = snapshot();
  EXPECT_THAT(product_entries(now), IsEmpty());
  // Only the uninstaller's own copy waits for the restart.
  const auto* session = now.key(session_manager, 64);
  ASSERT_NE(session, nullptr);
  const auto pending = session->find("pendingfilerenameoperations");
  if (pending != session->end()) {
    std::size_t begin = 0;
    while (begin < pending->second.size()) {
      std::size_t end = pending->second.find('\n', begin);
      if (end == std::string::npos) end = pending->second.size();
      const std::string name = pending->second.substr(begin, end - begin);
      if (!name.empty()) {
        EXPECT_THAT(lower(name), StartsWith(lower("\\??\\" + suite.temp + "\\~nsu")));
      }
      begin = end + 1;
    }
  }
  EXPECT_EQ(run({wine32, "wineboot", "-r"}).exit_status, 0);
  EXPECT_THAT(changes_since(before), IsEmpty());
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override { before_ = snapshot(); }
  Snapshot before_;
};

// The registration check the installer ships finds the host for every
// browser, through the key the mode wrote.
void expect_found_by_the_check(const Mode& mode, const Release& release) {
  const test_support::RunResult checked =
      run({wine32, windows_join(mode.folder() + "\\" + release.version, "native_host_check.exe"), "--browser", "chrome",
           "--browser", "chromium", "--browser", "edge", "--browser", "firefox"});
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
  for (const char* browser : {"chrome", "chromium", "edge", "firefox"})
    EXPECT_THAT(checked.out, HasSubstr(std::string("\nverdict: ") + browser + ": OK")) << checked.out;
  const std::string where =
      mode.root == "HKEY_CURRENT_USER" ? "HKCU\\Software\\Google\\Chrome" : "HKLM\\Software\\Google\\Chrome";
  EXPECT_THAT(checked.out, HasSubstr(where)) << checked.out;
  if (mode.root != "HKEY_CURRENT_USER") {
    EXPECT_THAT(checked.out, HasSubstr("(32-bit view: WOW6432Node): found"));
  }
}

TEST_F(Installer, PerUserAndPerMachineInstallsServeEveryBrowserAndUninstallWithoutATrace) {
  for (const Mode* mode : {&per_user, &per_machine}) {
    SCOPED_TRACE(mode->name);
    ASSERT_EQ(run_windows(wine::windows_path(suite.b.installer), mode->switches), 0);
    Snapshot installed;
    expect_installed(suite.b, *mode, mode->folder(), installed);
    expect_found_by_the_check(*mode, suite.b);
    uninstall_and_expect_nothing_left(before_, installed);
  }
}

TEST_F(Installer, AnUpgradeKeepsOneEntryTheFolderAndValidKeys) {
  // Per user into a folder of the user's choice, which the upgrade keeps.
  const std::string custom = "C:\\Kestrix_Custom_H\xc3\xb4st";
  for (const auto& [mode, folder] :
       std::vector<std::pair<const Mode*, std::string>>{{&per_user, custom}, {&per_machine, per_machine.folder()}}) {
    SCOPED_TRACE(mode->name);
    std::vector<std::string> switches = mode->switches;
    if (folder != mode->folder()) switches.push_back("/D=" + folder);
    ASSERT_EQ(run_windows(wine::windows_path(suite.a.installer), switches), 0);
    Snapshot installed;
    expect_installed(suite.a, *mode, folder, installed);
    ASSERT_EQ(run_windows(wine::windows_path(suite.b.installer), mode->switches), 0);
    expect_installed(suite.b, *mode, folder, installed);
    if (folder != mode->folder()) {
      EXPECT_FALSE(fs::exists(linux_path(mode->folder()))) << "the upgrade went to the default folder";
    }
    uninstall_and_expect_nothing_left(before_, installed);
  }
}

TEST_F(Installer, AnUpgradeRemovesWhatTheEarlierReleaseHadAndThisOneHasNot) {
  ASSERT_EQ(run_windows(wine::windows_path(suite.b.installer), per_user.switches), 0);
  ASSERT_EQ(run_windows(wine::windows_path(suite.c.installer), per_user.switches), 0);
  // No Firefox manifest, no Firefox key, and no Software\Mozilla made for it.
  Snapshot installed;
  expect_installed(suite.c, per_user, per_user.folder(), installed);
  EXPECT_FALSE(installed.key("HKEY_CURRENT_USER\\Software\\Mozilla", 64));
  uninstall_and_expect_nothing_left(before_, installed);
}

TEST_F(Installer, ASilentRunThatCannotGoOnEndsWithACodeAndWritesNothing) {
  struct Case {
    std::vector<std::string> switches;
    std::string line;  // on the standard error
  };
  const std::vector<Case> cases = {
      // Both modes at once: an answer, not a message box that nobody sees.
      {{"/S", "/AllUsers", "/CurrentUser"}, "exclude each other"},
      // A typo would install per user and say 0.
      {{"/S", "/AllUser"}, "Unknown switch /AllUser: setup takes /S, /AllUsers, /CurrentUser and /D=<folder>"},
      {{"/AllUsers", "/S", "AllUsers"}, "Unknown switch AllUsers:"},
      // NSIS takes /D= only so written, unquoted: otherwise the default folder.
      {{"/S", "\"/D=C:\\Kestrix Custom\""}, "Unknown switch /D=C:\\Kestrix Custom:"},
      {{"/S", "/d=C:\\Kestrix_Custom"}, "Unknown switch /d=C:\\Kestrix_Custom:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.switches));
    const auto result = run_installer(suite.b, c.switches);
    EXPECT_EQ(result.exit_status, 87);
    EXPECT_THAT(result.err, HasSubstr(c.line));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_THAT(changes_since(before_), IsEmpty());
  }
}

// As GetOptions reads /AllUsers, in any case; /s too, which NSIS itself
// takes only in capitals (a window would wait for an answer that never comes).
TEST_F(Installer, SwitchesAreTakenInAnyCase) {
  ASSERT_EQ(run_installer(suite.b, {"/s", "/allusers"}).exit_status, 0);
  Snapshot installed;
  expect_installed(suite.b, per_machine, per_machine.folder(), installed);
  uninstall_and_expect_nothing_left(before_, installed);
}

// The waiting uninstall, as the README gives it: `uninstall.exe /S _?=<folder>`,
// the folder unquoted, blanks and all (NSIS takes the rest of the line as the
// folder). NSIS reads `_?=` before any of the script runs: quoted as a whole,
// the argument is not seen, and the uninstaller hands its work to a copy of
// itself in %TEMP% and returns at once; a quoted folder is no folder, and the
// uninstaller ends with exit code 2 having removed nothing.
TEST_F(Installer, TheWaitingUninstallTakesItsFolderUnquoted) {
  enum class Outcome { done_on_return, handed_to_a_copy, refused };
  const std::string folder = per_user.folder();
  ASSERT_NE(folder.find(' '), std::string::npos);
  for (const auto& [form, outcome] :
       std::vector<std::pair<std::string, Outcome>>{{"_?=" + folder, Outcome::done_on_return},
                                                    {"\"_?=" + folder + "\"", Outcome::handed_to_a_copy},
                                                    {"_?=\"" + folder + "\"", Outcome::refused}}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(run_windows(wine::windows_path(suite.b.installer), per_user.switches), 0);
    Snapshot installed;
    expect_installed(suite.b, per_user, folder, installed);
    const auto result = run_line("\"" + windows_join(folder, "uninstall.exe") + "\" /S " + form, false);
    const Snapshot returned = snapshot();
    wait_for_programs();
    switch (outcome) {
      case Outcome::done_on_return: {
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_THAT(product_entries(returned), IsEmpty());
        for (const auto& browser : browsers()) EXPECT_FALSE(find_registration(returned, browser)) << browser.name;
        // It cannot delete itself: uninstall.exe and the folders above it stay.
        EXPECT_EQ(names_in(linux_path(folder)), std::set<std::string>{"uninstall.exe"});
        EXPECT_EQ(returned.files, snapshot().files) << "something went on after the uninstaller returned";
        for (fs::path left = linux_path(folder); left != suite.prefix / "drive_c"; left = left.parent_path()) {
          if (before_.files.contains(fs::relative(left, suite.prefix / "drive_c").string() + "/")) break;
          fs::remove_all(left);
        }
        EXPECT_THAT(changes_since(before_), IsEmpty());
        break;
      }
      case Outcome::handed_to_a_copy: {
        EXPECT_EQ(result.exit_status, 0);
        const Snapshot now = snapshot();
        EXPECT_THAT(product_entries(now), IsEmpty());
        // The copy waits for the restart to be deleted.
        const auto* session = now.key(session_manager, 64);
        ASSERT_NE(session, nullptr);
        EXPECT_THAT(
            lower(session->count("pendingfilerenameoperations") ? session->at("pendingfilerenameoperations") : ""),
            HasSubstr(lower(suite.temp + "\\~nsu")));
        EXPECT_EQ(run({wine32, "wineboot", "-r"}).exit_status, 0);
        EXPECT_THAT(changes_since(before_), IsEmpty());
        break;
      }
      case Outcome::refused:
        EXPECT_EQ(result.exit_status, 2);
        EXPECT_THAT(changes_since(installed), IsEmpty());
        uninstall_and_expect_nothing_left(before_, installed);
        break;
    }
  }
}

// Exit code of a per-machine run refused for its folder.
constexpr int folder_refused = 161;

// Per machine the host is what every user's browser starts, and the next
// elevated upgrade runs the uninstaller beside it: the folder must be one that
// only administrators can change. On Windows a folder elsewhere takes what its
// parent allows (C:\ lets every user add and change files).
TEST_F(Installer, PerMachineTakesOnlyAFolderInsideProgramFiles) {
  const std::string host = "H\xc3\xb4st";
  for (const std::string& folder :
       {"C:\\Kestrix_Apps\\" + host, suite.program_files_x86 + "\\..\\Kestrix_Apps\\" + host,
        suite.program_files_x86 + "Kestrix\\" + host, suite.program_files_x86, per_user.folder()}) {
    SCOPED_TRACE(folder);
    const auto result = run_installer(suite.b, {"/S", "/AllUsers", "/D=" + folder});
    EXPECT_EQ(result.exit_status, folder_refused);
    // The line for the administrator, on the standard error a deployment tool keeps.
    EXPECT_THAT(result.err, HasSubstr("needs a folder inside Program Files"));
    EXPECT_THAT(result.err, HasSubstr(folder));
    EXPECT_THAT(changes_since(before_), IsEmpty());
  }
  // Inside either Program Files, in another spelling too: the installation
  // and its keys name the long form.
  for (const auto& [given, folder] : std::vector<std::pair<std::string, std::string>>{
           {short_path(suite.program_files_x86) + "\\" + vendor_folder + "\\" + app_name, per_machine.folder()},
           {suite.program_files + "\\Kestrix_64_" + host, suite.program_files + "\\Kestrix_64_" + host}}) {
    SCOPED_TRACE(given);
    ASSERT_EQ(run_installer(suite.b, {"/S", "/AllUsers", "/D=" + given}).exit_status, 0);
    Snapshot installed;
    expect_installed(suite.b, per_machine, folder, installed);
    uninstall_and_expect_nothing_left(before_, installed);
  }
}

// An earlier release installed per machine wherever /D= said. An upgrade runs
// the installed version's uninstaller elevated: never one that others could
// have replaced.
TEST_F(Installer, APerMachineRunNeverStartsAnUninstallerThatOthersCouldHaveReplaced) {
  struct Case {
    std::string folder;  // where the entry says the installation is
    std::string top;     // the first folder that planting it made
  };
  for (const auto& c : std::vector<Case>{{"C:\\Kestrix_Apps\\H\xc3\xb4st", "C:\\Kestrix_Apps"},
                                         {per_user.folder(), suite.local_app_data + "\\Programs"}}) {
    SCOPED_TRACE(c.folder);
    ASSERT_FALSE(fs::exists(linux_path(c.top)));
    fs::create_directories(linux_path(c.folder));
    fs::copy_file(suite.probe, linux_path(c.folder) / "uninstall.exe");
    const std::string uninstaller = windows_join(c.folder, "uninstall.exe");
    const std::string entry = "HKLM\\" + uninstall_key + "\\" + manifest_name;
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"DisplayName", app_name},
                                                          {"InstallLocation", c.folder},
                                                          {"UninstallString", "\"" + uninstaller + "\""},
                                                          {"QuietUninstallString", "\"" + uninstaller + "\" /S"}}) {
      ASSERT_EQ(run({wine32, "reg", "add", entry, "/v", name, "/d", value, "/f"}).exit_status, 0);
    }
    const Snapshot planted = snapshot();
    const fs::path ran = linux_path(c.folder) / "uninstall.exe.ran";

    // Upgraded where it is: refused.
    auto result = run_installer(suite.b, per_machine.switches);
    EXPECT_EQ(result.exit_status, folder_refused);
    EXPECT_THAT(result.err, HasSubstr("its uninstaller is not run"));
    EXPECT_THAT(changes_since(planted), IsEmpty());
    EXPECT_FALSE(fs::exists(ran)) << test_support::read_file(ran);

    // Into Program Files: installed, with the earlier uninstaller left alone.
    result = run_installer(suite.b, {"/S", "/AllUsers", "/D=" + per_machine.folder()});
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_THAT(result.err, HasSubstr("Not running the uninstaller of the installation in " + c.folder));
    EXPECT_FALSE(fs::exists(ran)) << test_support::read_file(ran);
    Snapshot installed;
    expect_installed(suite.b, per_machine, per_machine.folder(), installed);
    fs::remove_all(linux_path(c.top));
    uninstall_and_expect_nothing_left(before_, installed);
  }
}

// The uninstaller finds its installation by the folder, not by how its path
// is spelled: started through the 8.3 form it still removes every key.
TEST_F(Installer, AnUninstallerStartedThroughTheShortFormOfItsPathRemovesEverything) {
  for (const Mode* mode : {&per_machine, &per_user}) {
    SCOPED_TRACE(mode->name);
    ASSERT_EQ(run_windows(wine::windows_path(suite.b.installer), mode->switches), 0);
    Snapshot installed;
    expect_installed(suite.b, *mode, mode->folder(), installed);
    const std::string uninstaller = short_path(windows_join(mode->folder(), "uninstall.exe"));
    ASSERT_NE(lower(uninstaller), lower(windows_join(mode->folder(), "uninstall.exe")));
    uninstall_and_expect_nothing_left(before_, installed, uninstaller);
  }
}

// ---- Over a host in use ------------------------------------------------------------

std::string request(const std::string& who) {
  return test_support::frame("{\"act\": \"get_protocols\", \"b_name\": \"" + who + "\", \"b_ver\": \"1.0\"}");
}

// The installed host kept in use: started through the Chrome manifest as a
// browser starts it, waiting on its input; or held by a program that lets
// nobody write or delete the file, as a scanner or an indexer may.
std::unique_ptr<test_support::Process> use_host(const Snapshot& installed, bool through_manifest) {
  const auto registration = find_registration(installed, browsers().front());
  EXPECT_TRUE(registration);
  if (!registration) return nullptr;
  const std::string host =
      windows_join(registration->manifest.substr(0, registration->manifest.rfind('\\')), "native_host.exe");
  std::unique_ptr<test_support::Process> user;
  if (through_manifest) {
    user = std::make_unique<test_support::Process>(
        std::vector<std::string>{wine32, host, "chrome-extension://" + chrome_id + "/"}, suite.env);
    EXPECT_EQ(install::ask(*user, request("before the upgrade")), expected_answer);
  } else {
    user = std::make_unique<test_support::Process>(
        std::vector<std::string>{wine32, wine::windows_path(suite.helper), "hold", host}, suite.env);
    EXPECT_EQ(install::read_bytes(user->out(), 4), "held");
  }
  return user;
}

// A browser keeps its host running while a port is open, and other programs
// may hold its file. An upgrade writes the new version beside the old one,
// moves every key to it and leaves the old version's folder, with only the
// file in use, until it is free: the next installation removes it.
TEST_F(Installer, AnUpgradeMovesEveryKeyWhileTheOldHostIsInUse) {
  for (const bool through_manifest : {true, false}) {
    const std::string what =
        through_manifest ? "a host started through its manifest" : "a host file held without write or delete sharing";
    SCOPED_TRACE(what);
    const std::string folder = per_machine.folder();
    ASSERT_EQ(run_installer(suite.a, per_machine.switches).exit_status, 0);
    Snapshot installed;
    expect_installed(suite.a, per_machine, folder, installed);
    const auto user = use_host(installed, through_manifest);
    ASSERT_TRUE(user);

    const auto started = std::chrono::steady_clock::now();
    const auto result = run_installer(suite.b, per_machine.switches);
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expect_installed(suite.b, per_machine, folder, installed, {suite.a.version});
    const auto left = names_in(linux_path(windows_join(folder, suite.a.version)));
    EXPECT_THAT(left, ElementsAre("native_host.exe"));
    if (through_manifest) {
      EXPECT_EQ(install::ask(*user, request("after the upgrade")), expected_answer) << "the running host stopped";
    }
    std::cerr << "installer-suite: " << what << ": upgrade exit " << result.exit_status << " in " << milliseconds
              << " ms; every key names " << suite.b.version
              << "; left in use: " << (left.empty() ? "nothing" : suite.a.version + "\\" + *left.begin()) << "\n";
    user->close_in();
    EXPECT_EQ(user->wait(), 0);

    // Free now: the next upgrade removes it with the version it replaces.
    ASSERT_EQ(run_installer(suite.c, per_machine.switches).exit_status, 0);
    expect_installed(suite.c, per_machine, folder, installed);
    uninstall_and_expect_nothing_left(before_, installed);
  }
}

// The same version installed again while its host runs (a deployment tool
// runs its command again) goes to a folder of its own; the uninstall removes
// the one left in use once it is free.
TEST_F(Installer, TheSameVersionInstalledAgainOverItsRunningHostGoesBesideIt) {
  ASSERT_EQ(run_installer(suite.b, per_user.switches).exit_status, 0);
  Snapshot installed;
  expect_installed(suite.b, per_user, per_user.folder(), installed);
  const auto user = use_host(installed, true);
  ASSERT_TRUE(user);
  ASSERT_EQ(run_installer(suite.b, per_user.switches).exit_status, 0);
  expect_installed(suite.b, per_user, per_user.folder(), installed, {suite.b.version}, suite.b.version + " (2)");
  EXPECT_EQ(install::ask(*user, request("after the installation")), expected_answer);
  user->close_in();
  EXPECT_EQ(user->wait(), 0);
  uninstall_and_expect_nothing_left(before_, installed);
}

// An upgrade that cannot complete gives up before it changes anything, and
// says so in its exit code: the earlier version keeps serving every browser.
// Here another program holds the installed uninstaller, which the upgrade
// has to replace.
TEST_F(Installer, AnUpgradeThatCannotCompleteGivesUpAndLeavesTheEarlierVersionWorking) {
  const std::string folder = per_machine.folder();
  ASSERT_EQ(run_installer(suite.a, per_machine.switches).exit_status, 0);
  Snapshot installed;
  expect_installed(suite.a, per_machine, folder, installed);
  test_support::Process holder(
      {wine32, wine::windows_path(suite.helper), "hold", windows_join(folder, "uninstall.exe")}, suite.env);
  ASSERT_EQ(install::read_bytes(holder.out(), 4), "held");

  const auto result = run_installer(suite.b, per_machine.switches);
  EXPECT_EQ(result.exit_status, 1603);
  EXPECT_THAT(result.err, HasSubstr("is in use by another program and cannot be replaced. Nothing was changed: " +
                                    app_name + " " + suite.a.version + " stays installed."));
  EXPECT_THAT(changes_since(installed), IsEmpty());
  expect_installed(suite.a, per_machine, folder, installed);

  holder.close_in();
  EXPECT_EQ(holder.wait(), 0);
  ASSERT_EQ(run_installer(suite.b, per_machine.switches).exit_status, 0);
  expect_installed(suite.b, per_machine, folder, installed);
  uninstall_and_expect_nothing_left(before_, installed);
}

// ---- The Windows Installer package beside it -----------------------------------------

// msiexec of the 64-bit system through the helper, which reads its whole exit
// code; the output goes to a file (a program that msiexec starts keeps the
// descriptors it was given).
int msiexec(const std::vector<std::string>& arguments) {
  std::string command = shell_quote(wine32) + " " + shell_quote(wine::windows_path(suite.helper)) +
                        " run C:\\\\windows\\\\sysnative\\\\msiexec.exe";
  for (const auto& argument : arguments) command += " " + shell_quote(argument);
  const fs::path out = suite.work / "msiexec.out";
  fs::remove(out);
  sh(command, out);
  const std::string output = test_support::read_file(out);
  const std::size_t at = output.rfind("exit ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "msiexec did not run: " << output;
    return -1;
  }
  return std::stoi(output.substr(at + 5));
}

// The package's entry in Add/Remove Programs: its key's name is the product code.
std::string package_code(const Snapshot& now) {
  const std::string under = lower("HKEY_LOCAL_MACHINE\\" + uninstall_key + "\\{");
  for (const auto& [key, values] : now.views.at(32))
    if (key.starts_with(under) && values.contains("windowsinstaller")) return key.substr(under.size() - 1);
  return "";
}

// Per machine the two would write the same keys, and removing either would
// take them from the other: each refuses to install while the other is
// there. Per user the installer goes beside the package, as beside its own
// installation for all users (the user's browsers read HKCU first).
TEST_F(Installer, TheInstallerAndThePackageRefuseToInstallOverEachOther) {
  // Windows Installer has run on any real machine before: its folder and the
  // empty keys of its records are there.
  const fs::path log = suite.work / "msiexec.log";
  const std::vector<std::string> install_package = {"/i", wine::windows_path(suite.b.msi), "/qn", "/l*v",
                                                    wine::windows_path(log)};
  ASSERT_EQ(msiexec(install_package), 0);
  ASSERT_EQ(msiexec({"/x", package_code(snapshot()), "/qn"}), 0);
  const Snapshot clean = snapshot();

  // The installer over the package.
  ASSERT_EQ(msiexec(install_package), 0);
  const Snapshot with_package = snapshot();
  const std::string code = package_code(with_package);
  ASSERT_THAT(code, StartsWith("{"));
  auto result = run_installer(suite.b, per_machine.switches);
  EXPECT_EQ(result.exit_status, 1638);
  // The product code as the system writes it, the key's name in lower case.
  EXPECT_THAT(lower(result.err), HasSubstr(lower(app_name +
                                                 " 5.21.6001 is installed for all users by its Windows "
                                                 "Installer package " +
                                                 code +
                                                 ": upgrade it with a newer package, or "
                                                 "remove it first (msiexec /x " +
                                                 code + ").")));
  EXPECT_THAT(changes_since(with_package), IsEmpty());
  // Beside it per user.
  ASSERT_EQ(run_installer(suite.b, per_user.switches).exit_status, 0);
  Snapshot both = snapshot();
  const auto found = find_registration(both, browsers().front());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->manifest, windows_join(per_user.folder() + "\\" + suite.b.version, manifest_name + ".chrome.json"));
  EXPECT_EQ(run_windows(windows_join(per_user.folder(), "uninstall.exe"), {"/S"}), 0);
  EXPECT_EQ(run({wine32, "wineboot", "-r"}).exit_status, 0);
  EXPECT_THAT(changes_since(with_package), IsEmpty());
  ASSERT_EQ(msiexec({"/x", code, "/qn"}), 0);

  // The package over the installer.
  ASSERT_EQ(run_installer(suite.b, per_machine.switches).exit_status, 0);
  Snapshot installed;
  expect_installed(suite.b, per_machine, per_machine.folder(), installed);
  fs::remove(log);
  EXPECT_EQ(msiexec(install_package), 1603);
  // Found by the installer's entry. (Wine's msiexec logs no message of a
  // launch condition; Windows Installer logs it and shows it in a box.)
  // (The log is in the package's code page: the folder's ASCII beginning.)
  EXPECT_THAT(lower(test_support::read_file(log)),
              HasSubstr(lower("Property(S): NH_NSIS_FOUND = " + suite.program_files_x86 + "\\Kestrix T")));
  EXPECT_THAT(changes_since(installed), IsEmpty());
  expect_installed(suite.b, per_machine, per_machine.folder(), installed);
  uninstall_and_expect_nothing_left(clean, installed);
}

// ---- Browsers' policies ------------------------------------------------------------------

// A Chrome-family browser whose policy switches hosts installed for one user
// off (NativeMessagingUserLevelHosts = 0) will not use a per-user
// installation. The installer installs for the others, says which on the
// standard error and ends with exit code 1260, which a deployment tool tells
// from success; per machine no such policy applies.
TEST_F(Installer, APerUserInstallationNamesTheBrowsersWhosePolicyKeepsThemFromIt) {
  struct Setting {
    std::string key;  // HKLM\... or HKCU\...
    int view;         // of the 64-bit reg.exe
    int value;
  };
  struct Case {
    std::string name;
    const Mode* mode;
    std::vector<Setting> settings;
    std::vector<std::string> refused;  // the places named on the standard error
  };
  const std::string chrome = "Software\\Policies\\Google\\Chrome";
  const std::string chromium = "Software\\Policies\\Chromium";
  const std::string edge = "Software\\Policies\\Microsoft\\Edge";
  // clang-format off
  const std::vector<Case> cases = {
      {"Edge's machine policy, as its security baseline sets it", &per_user, {{"HKLM\\" + edge, 64, 0}},
       {"HKLM\\" + edge}},
      {"the user's Chrome policy and Chromium's in the machine's 32-bit view", &per_user,
       {{"HKCU\\" + chrome, 64, 0}, {"HKLM\\" + chromium, 32, 0}}, {"HKLM\\" + chromium, "HKCU\\" + chrome}},
      {"the machine's 1 wins over the user's 0", &per_user, {{"HKLM\\" + chrome, 64, 1}, {"HKCU\\" + chrome, 64, 0}}, {}},
      {"per machine", &per_machine, {{"HKLM\\" + edge, 64, 0}}, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& setting : c.settings)
      ASSERT_EQ(run({wine64, "reg", "add", setting.key, "/v", "NativeMessagingUserLevelHosts", "/t", "REG_DWORD", "/d",
                     std::to_string(setting.value), "/f", "/reg:" + std::to_string(setting.view)})
                    .exit_status,
                0);
    const auto result = run_installer(suite.b, c.mode->switches);
    EXPECT_EQ(result.exit_status, c.refused.empty() ? 0 : 1260);
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), static_cast<long>(c.refused.size()))
        << result.err;
    for (const auto& place : c.refused) {
      EXPECT_THAT(result.err, HasSubstr("The policy NativeMessagingUserLevelHosts = 0 in " + place +
                                        " keeps that browser from starting hosts installed for one user: it will not "
                                        "use this installation. Install for all users (/AllUsers) instead."));
    }
    // Installed all the same: the other browsers use it, and these once the policy goes.
    Snapshot installed;
    expect_installed(suite.b, *c.mode, c.mode->folder(), installed);
    for (const auto& setting : c.settings) {
      // The first key of the policy's path that was not there before.
      std::string key = setting.key;
      if (key.starts_with("HKCU\\")) {
        for (std::string parent = key; parent.rfind('\\') > 4; parent = parent.substr(0, parent.rfind('\\')))
          if (!before_.key("HKEY_CURRENT_USER" + parent.substr(4), 64)) key = parent;
      }
      run({wine64, "reg", "delete", key, "/f", "/reg:" + std::to_string(setting.view)});
    }
    uninstall_and_expect_nothing_left(before_, installed);
  }
}

// ---- The installer file itself -------------------------------------------------------

std::string utf16_bytes(const std::string& utf8) {
  const std::u16string units = unicode::to_utf16(utf8);
  return std::string(reinterpret_cast<const char*>(units.data()), units.size() * 2);
}

// A string of the version resource: the UTF-16 key, padding, the value.
std::string version_string(const std::string& image, const std::string& key) {
  const std::size_t at = image.find(utf16_bytes(key) + std::string(2, '\0'));
  if (at == std::string::npos) return "<missing>";
  std::size_t value = at + (key.size() + 1) * 2;
  while (value + 1 < image.size() && (value % 4 != 0 || (image[value] == '\0' && image[value + 1] == '\0'))) value += 2;
  std::size_t end = value;
  while (end + 1 < image.size() && (image[end] != '\0' || image[end + 1] != '\0')) end += 2;
  return install::from_utf16le(std::string_view(image).substr(value, end - value));
}

// The fixed part's numeric product version as N.N.N.N.
std::string numeric_version(const std::string& image) {
  const std::size_t at = image.find(std::string("\xbd\x04\xef\xfe", 4));
  if (at == std::string::npos || at + 24 > image.size()) return "<missing>";
  auto word = [&](std::size_t offset) {
    return static_cast<unsigned>(static_cast<unsigned char>(image[at + offset]) |
                                 static_cast<unsigned char>(image[at + offset + 1]) << 8);
  };
  // dwProductVersionMS at 16, dwProductVersionLS at 20; the high word first.
  return std::to_string(word(18)) + "." + std::to_string(word(16)) + "." + std::to_string(word(22)) + "." +
         std::to_string(word(20));
}

TEST(InstallerFile, CarriesTheReleaseIdentityInItsVersionResource) {
  for (const auto& [release, numeric] :
       std::vector<std::pair<Release, std::string>>{{suite.a, "5.20.3.0"}, {suite.b, "5.21.6001.7"}}) {
    SCOPED_TRACE(release.version);
    const std::string image = test_support::read_file(release.installer);
    EXPECT_EQ(numeric_version(image), numeric);
    EXPECT_EQ(version_string(image, "ProductVersion"), release.version);
    EXPECT_EQ(version_string(image, "ProductName"), app_name);
    EXPECT_EQ(version_string(image, "CompanyName"), company_name);
  }
}

// osslsigncode's verdict on one file: signed by the test authority and
// time-stamped by it, and not trusted through another authority; or not
// signed at all.
void expect_signed(const fs::path& file, bool signed_) {
  SCOPED_TRACE(file.string());
  const auto [status, report] = install::verify_signature(suite, file, suite.authority.ca);
  if (!signed_) {
    EXPECT_NE(status, 0);
    EXPECT_THAT(report, HasSubstr("Unable to extract existing signature")) << report;
    return;
  }
  EXPECT_EQ(status, 0) << report;
  EXPECT_THAT(report, HasSubstr("\nSignature verification: ok")) << report;
  EXPECT_THAT(report, HasSubstr("Timestamp Server Signature verification: ok")) << report;
  EXPECT_NE(install::verify_signature(suite, file, suite.authority.other_ca).first, 0);
}

// The signed release's installer and the programs it ships are signed; an
// unsigned build's are not (and it installs, as every other case shows).
TEST(InstallerFile, TheSignedReleaseShipsSignedProgramsInASignedInstaller) {
  for (const Release* release : {&suite.a, &suite.b}) {
    SCOPED_TRACE(release->version);
    expect_signed(release->installer, release->signed_);
    std::size_t programs = 0;
    for (const auto& [name, copy] : release->payload) {
      if (!name.ends_with(".exe")) continue;
      ++programs;
      expect_signed(copy, release->signed_);
    }
    EXPECT_EQ(programs, 2u) << "the host and the check";
  }
  // The verbose build log names the password's variable, never the password.
  const std::string log = test_support::read_file(suite.b.build_log);
  EXPECT_THAT(log, HasSubstr(password_variable));
  EXPECT_THAT(log, Not(HasSubstr(suite.authority.password)));
}

// The uninstaller that an installer writes is signed when the installer is
// (NSIS signs it before packing it into the installer).
TEST_F(Installer, TheSignedReleaseWritesASignedUninstaller) {
  Snapshot installed;
  for (const Release* release : {&suite.a, &suite.b}) {
    SCOPED_TRACE(release->version);
    ASSERT_EQ(run_installer(*release, per_user.switches).exit_status, 0);
    expect_installed(*release, per_user, per_user.folder(), installed);
    expect_signed(linux_path(windows_join(per_user.folder(), "uninstall.exe")), release->signed_);
  }
  uninstall_and_expect_nothing_left(before_, installed);
}

// The target refuses what it cannot turn into a working installer, and says why.
TEST(InstallerFile, TheTargetRefusesAnIdentityItCannotShip) {
  struct Case {
    std::string app, version, company, reason;
    std::string pkcs12 = "";
  };
  const std::vector<Case> cases = {
      {"#APP_NAME#", "#VERSION#", "#COMPANY_NAME#", "NATIVE_HOST_VERSION is the placeholder"},
      {app_name, "beta-2", company_name, "does not start with a number"},
      {app_name, version_b, "Kestrix <Labs>, Inc.", "cannot name a folder"},
      {"Host $1", version_b, company_name, "takes no '$'"},
      {app_name, version_b, company_name, "missing.p12' is no file", (suite.work / "missing.p12").string()},
  };
  const fs::path build = suite.work / "refused";
  const fs::path log = suite.work / "refused.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove(log);
    ASSERT_EQ(sh(configure_command(build, {{"NATIVE_HOST_APP_NAME", c.app},
                                           {"NATIVE_HOST_VERSION", c.version},
                                           {"NATIVE_HOST_COMPANY_NAME", c.company},
                                           {"NATIVE_HOST_SIGN_PKCS12", c.pkcs12}}),
                 log),
              0)
        << test_support::read_file(log);
    EXPECT_NE(sh(shell_quote(suite.cmake) + " --build " + shell_quote(build.string()) + " --target installer", log), 0);
    EXPECT_THAT(test_support::read_file(log), HasSubstr(c.reason));
  }
  bool any_installer = false;
  for (const auto& entry : fs::directory_iterator(build)) any_installer |= entry.path().string().ends_with("setup.exe");
  EXPECT_FALSE(any_installer);
}

// ---- Set-up of the whole suite -------------------------------------------------------

// Not made while the builds run: a prefix made on a busy machine came out
// slow (programs took seconds to start, its services restarted).
class WinePrefix : public ::testing::Environment {
 public:
  void SetUp() override {
    wine::start_prefix(suite);
    // A prefix fresh from wineboot -i runs two service managers, and msiexec
    // then waits 10 s for RPCSS after every pause; restarted, it runs one.
    suite.sh(std::string(wine::server) + " -k");
    suite.sh(std::string(wine::server) + " -w");
    suite.sh(std::string(wine::server) + " -p");
    ASSERT_EQ(suite.wine("wineboot"), 0);
    auto echo = [](const std::string& variable) {
      std::string out = run({wine64, "cmd", "/c", "echo", "%" + variable + "%"}).out;
      while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
      return out;
    };
    suite.local_app_data = echo("LOCALAPPDATA");
    suite.program_files_x86 = echo("ProgramFiles(x86)");
    suite.program_files = echo("ProgramFiles");
    suite.temp = echo("TEMP");
    ASSERT_THAT(suite.local_app_data, StartsWith("C:\\"));
    ASSERT_THAT(suite.program_files_x86, StartsWith("C:\\"));
    ASSERT_THAT(suite.program_files, StartsWith("C:\\"));
    ASSERT_THAT(suite.temp, StartsWith("C:\\"));
  }
  void TearDown() override { wine::end_prefix(suite, !::testing::UnitTest::GetInstance()->Failed()); }
};

int skip_or_fail(const std::string& why) { return wine::skip_or_fail(suite, "the Windows installer", why); }

// Configures the cross build for one release and builds its installer (and,
// for the signed release, its package).
bool build_release(Release& release) {
  release.build_log = suite.work / ("build-" + release.version + ".log");
  const fs::path& log = release.build_log;
  const std::string configure = configure_command(
      suite.cross, {{"NATIVE_HOST_APP_NAME", app_name},
                    {"NATIVE_HOST_VERSION", release.version},
                    {"NATIVE_HOST_COMPANY_NAME", company_name},
                    {"NATIVE_HOST_MANIFEST_NAME", manifest_name},
                    {"NATIVE_HOST_CHROME_EXTENSION_IDS", chrome_id},
                    {"NATIVE_HOST_FIREFOX_EXTENSION_IDS", release.firefox ? firefox_id : ""},
                    {"NATIVE_HOST_SIGN_PKCS12", release.signed_ ? suite.authority.pkcs12.string() : ""},
                    {"NATIVE_HOST_SIGN_PASSWORD_VARIABLE", password_variable},
                    {"NATIVE_HOST_SIGN_TIMESTAMP_URL", release.signed_ ? suite.timestamp_url : ""}});
  // The password reaches the build through its environment only; the shell
  // reads it from the file, so that no command line holds it.
  const std::string password =
      release.signed_ ? password_variable + "=\"$(cat " + shell_quote(suite.authority.password_file.string()) + ")\" "
                      : "";
  if (sh(configure + " && " + password + shell_quote(suite.cmake) + " --build " + shell_quote(suite.cross.string()) +
             " --target installer" + (release.signed_ ? " msi" : "") + " -v",
         log) != 0)
    return false;
  std::string stem;
  for (char c : app_name) stem += c == ' ' ? '-' : c;
  const fs::path built = suite.cross / (stem + "-" + release.version + "-setup.exe");
  if (!fs::exists(built)) {
    std::cerr << "installer-suite: no " << built << "\n";
    return false;
  }
  release.installer = suite.work / ("setup-" + release.version + ".exe");
  fs::copy_file(built, release.installer);
  if (release.signed_) {
    release.msi = suite.work / ("package-" + release.version + ".msi");
    fs::copy_file(suite.cross / (stem + "-" + release.version + ".msi"), release.msi);
  }
  // The payload's lines: File "/oname=<name>" "<source>".
  const std::string header = test_support::read_file(suite.cross / "installer" / "defines.nsh");
  const std::string mark = "File \"/oname=";
  for (std::size_t at = header.find(mark); at != std::string::npos; at = header.find(mark, at + 1)) {
    const std::size_t name_end = header.find('"', at + mark.size());
    const std::size_t source = header.find('"', name_end + 1) + 1;
    const std::string name = header.substr(at + mark.size(), name_end - at - mark.size());
    const fs::path copy = suite.work / ("payload-" + release.version) / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(header.substr(source, header.find('"', source) - source), copy);
    release.payload[name] = copy;
  }
  std::set<std::string> names;
  for (const auto& [name, copy] : release.payload) names.insert(name);
  std::set<std::string> expected = {"native_host.exe", manifest_name + ".chrome.json"};
  if (release.firefox) expected.insert(manifest_name + ".firefox.json");
  for (const auto& name : expected) {
    if (!names.contains(name)) {
      std::cerr << "installer-suite: the installer of " << release.version << " does not ship " << name << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  static_cast<wine::Suite&>(suite) = wine::make_suite("installer-suite");
  for (const char* tool : {wine::loader, wine::loader64, wine::server})
    if (!fs::exists(tool)) return skip_or_fail(std::string("Wine is missing (") + tool + ")");
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"i686-w64-mingw32-g++-posix", "the mingw-w64 cross compiler (package g++-mingw-w64-i686-posix)"},
      {"makensis", "package nsis"},
      {"wixl", "package wixl"},
      {"msibuild", "package msitools"},
      {"osslsigncode", "package osslsigncode"},
      {"openssl", "package openssl"},
  };
  if (const auto missing = install::missing_tool(tools)) return skip_or_fail(*missing);

  suite.source = env_or("NATIVE_HOST_SOURCE_DIR", "");
  suite.cross = env_or("NATIVE_HOST_INSTALLER_BUILD_DIR", "");
  if (suite.source.empty() || suite.cross.empty()) {
    std::cerr << "installer-suite: NATIVE_HOST_SOURCE_DIR and NATIVE_HOST_INSTALLER_BUILD_DIR must be set\n";
    return 1;
  }
  suite.cmake = env_or("NATIVE_HOST_CMAKE", "cmake");
  suite.generator = env_or("NATIVE_HOST_CMAKE_GENERATOR", "Ninja");

  const fs::path log = suite.work / "build.log";
  const auto started = std::chrono::steady_clock::now();
  const auto authority = install::make_authority(suite, suite.work / "ca", log);
  if (!authority) {
    std::cerr << "installer-suite: making the test certificates failed:\n" << test_support::read_file(log) << "\n";
    return 1;
  }
  suite.authority = *authority;
  // Only while the installers are built.
  const auto timestamps = install::start_timestamp_authority(suite, suite.work / "ca", suite.timestamp_url);
  if (!timestamps) {
    std::cerr << "installer-suite: the time-stamp authority did not start\n";
    return 1;
  }
  suite.a.version = version_a;
  suite.b.version = version_b;
  suite.b.signed_ = true;
  suite.c.version = version_c;
  suite.c.firefox = false;
  for (Release* release : {&suite.a, &suite.b, &suite.c}) {
    if (!build_release(*release)) {
      std::cerr << "installer-suite: building the installer of " << release->version << " failed:\n"
                << test_support::read_file(release->build_log) << "\n";
      return 1;
    }
  }
  timestamps->kill(SIGTERM);
  timestamps->wait();
  const fs::path probe_source_file = suite.work / "probe.cpp";
  test_support::write_file(probe_source_file, probe_source);
  suite.probe = suite.work / "probe.exe";
  suite.helper = suite.work / "msi_helper.exe";
  const std::string compile = "i686-w64-mingw32-g++-posix -municode -static -O -Wall -Werror -DUNICODE -D_UNICODE -o ";
  if (sh(compile + shell_quote(suite.probe.string()) + " " + shell_quote(probe_source_file.string()), log) != 0 ||
      sh(compile + shell_quote(suite.helper.string()) + " " +
             shell_quote(suite.source + "/tests/support/windows/msi_helper.cpp"),
         log) != 0) {
    std::cerr << "installer-suite: building the probe or the helper failed:\n" << test_support::read_file(log) << "\n";
    return 1;
  }
  std::cerr << "installer-suite: the installers of three releases built in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s (" << fs::file_size(suite.a.installer) << " bytes unsigned, " << fs::file_size(suite.b.installer)
            << " signed)\n";
  ::testing::AddGlobalTestEnvironment(new WinePrefix);
  const int result = RUN_ALL_TESTS();
  std::cerr << "installer-suite: "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s in all\n";
  return result;
}
