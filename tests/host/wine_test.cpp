// The 32-bit Windows host, run for real under Wine and driven over pipes as a
// browser drives it. The suite runs the cross-built host and its helper programs,
// makes a fresh Wine prefix with one persistent wineserver, writes registry
// fixtures, and checks the identity, the log, discovery and launches.
// Without Wine or mingw-w64 it says so and exits 77 (SKIP); under CI=true a
// missing tool is a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/wine.h"
#include "unicode.h"
#include "win.h"

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

using wine::reg_string;
using wine::shell_quote;
using wine::windows_path;
const char* const wine_loader = wine::loader;

// What the cross build bakes into the resource and the defaults.
const std::string app_name = "Kestrix Wine Host";
const std::string version = "5.21.6001.0";
const std::string company_name = "Kestrix Test, Inc.";

struct Suite : wine::Suite {
  fs::path temp;     // the hosts' TEMP
  fs::path records;  // where the opener writes
  fs::path host_exe;
  fs::path opener_exe;
  fs::path job_run_exe;
  fs::path handlers;   // batch-file handlers, which must never run
  fs::path batch_out;  // what a batch handler or an injected command would write
  fs::path probe_dll;  // records its loading beside itself
  fs::path plants;     // a host's own folder and a working folder, with programs planted in them
};
Suite suite;

int wine(const std::string& arguments) { return suite.wine(arguments); }

std::string hex_utf16le(const std::string& text) {
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (char16_t unit : unicode::to_utf16(text)) {
    for (unsigned byte : {unsigned(unit & 0xFF), unsigned(unit >> 8)}) {
      if (!out.empty()) out += ',';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

void set_temp(const std::optional<std::string>& value) {
  if (value) ASSERT_EQ(wine("reg add 'HKCU\\Environment' /v TEMP /d " + shell_quote(*value) + " /f"), 0);
  else ASSERT_EQ(wine("reg delete 'HKCU\\Environment' /v TEMP /f"), 0);
}

// Copies the host with every UTF-16LE occurrence of `from` in its version
// resource replaced by `to` (same length). Only the resource is touched: the
// compiled-in defaults and the reader's own property names stay as they are.
fs::path patched_host(const std::string& name, const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string image = test_support::read_file(suite.host_exe);
  const std::u16string marker = u"VS_VERSION_INFO";
  const std::size_t begin = image.find(std::string(reinterpret_cast<const char*>(marker.data()), marker.size() * 2));
  EXPECT_NE(begin, std::string::npos);
  std::string resource = image.substr(begin, 2048);
  for (const auto& [from, to] : edits) {
    const std::u16string f = unicode::to_utf16(from), t = unicode::to_utf16(to);
    EXPECT_EQ(f.size(), t.size());
    const std::string fb(reinterpret_cast<const char*>(f.data()), f.size() * 2);
    const std::string tb(reinterpret_cast<const char*>(t.data()), t.size() * 2);
    std::size_t hits = 0;
    for (std::size_t at = resource.find(fb); at != std::string::npos; at = resource.find(fb, at + tb.size()), ++hits)
      resource.replace(at, fb.size(), tb);
    EXPECT_GT(hits, 0u) << from;
  }
  image.replace(begin, resource.size(), resource);
  const fs::path out = suite.work / (name + ".exe");
  test_support::write_file(out, image);
  return out;
}

struct HostRun {
  test_support::RunResult result;
  std::vector<std::string> answers;
  std::string log_bytes;
  std::vector<test_support::LogLine> log;
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : log) out.push_back(line.level + " " + line.message);
    return out;
  }
};

struct Launch {
  std::map<std::string, std::string> env;  // added to the suite's
  std::vector<std::string> prefix_argv;    // programs in front of the host (job_run)
  fs::path exe;                            // the host, unless another
  std::vector<std::string> arguments;      // after the host's path, as a browser adds them
  std::string log_name = "Kestrix_Wine_Host.log";
  fs::path cwd;  // the host's working folder, unless ours
};

HostRun run_host(const std::vector<std::string>& requests, const Launch& launch = {}) {
  std::string input;
  for (const auto& request : requests) input += test_support::frame(request);
  test_support::RunOptions options;
  options.argv = {wine_loader};
  options.argv.insert(options.argv.end(), launch.prefix_argv.begin(), launch.prefix_argv.end());
  options.argv.push_back(windows_path(launch.exe.empty() ? suite.host_exe : launch.exe));
  options.argv.insert(options.argv.end(), launch.arguments.begin(), launch.arguments.end());
  options.env = suite.env;
  options.env["OPENER_RECORD"] = windows_path(suite.records);
  for (const auto& [name, value] : launch.env) options.env[name] = value;
  options.input = input;
  options.timeout_seconds = 60;
  options.cwd = launch.cwd.string();
  HostRun run;
  run.result = test_support::run(options);
  run.answers = test_support::unframe(run.result.out);
  const fs::path log_file = suite.temp / launch.log_name;
  if (fs::exists(log_file)) {
    run.log_bytes = test_support::read_file(log_file);
    run.log = test_support::parse_log(run.log_bytes);
    // The line ends are checked on the bytes; the messages are compared without them.
    for (auto& line : run.log) {
      std::string cleaned;
      for (std::size_t i = 0; i < line.message.size(); ++i)
        if (!(line.message[i] == '\r' && (i + 1 == line.message.size() || line.message[i + 1] == '\n')))
          cleaned += line.message[i];
      line.message = cleaned;
    }
  }
  return run;
}

// What one opener recorded.
struct OpenerRecord {
  std::string command_line;
  std::vector<std::string> arguments;
  bool in_job = false;
  bool has_console_or_handles = false;
  bool ended = false;
};

std::vector<OpenerRecord> opener_records() {
  std::vector<OpenerRecord> records;
  for (const auto& entry : fs::directory_iterator(suite.records)) {
    const std::string text = test_support::read_file(entry.path());
    OpenerRecord record;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t blank = text.find(' ', at), newline = text.find('\n', at);
      if (blank == std::string::npos || newline == std::string::npos || blank > newline) break;  // still being written
      const std::string tag = text.substr(at, blank - at);
      const std::size_t length = std::stoul(text.substr(blank + 1, newline - blank - 1));
      if (newline + 1 + length + 1 > text.size()) break;
      const std::string bytes = text.substr(newline + 1, length);
      at = newline + 1 + length + 1;
      if (tag == "cmdline") record.command_line = bytes;
      if (tag == "arg") record.arguments.push_back(bytes);
      if (tag == "in_job") record.in_job = bytes == "1";
      if (tag == "console") record.has_console_or_handles = bytes == "1";
      if (tag == "ended") record.ended = true;
    }
    records.push_back(record);
  }
  return records;
}

std::string request(const std::string& act, const std::string& more = "") {
  return "{\"act\": \"" + act + "\"" + more + "}";
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += std::string("\\") + c;
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out + "\"";
}

const std::string expected_get_protocols_answer =
    "{\"supportedSchemes\": [\"ms-word\", \"ms-visio\", \"ms-infopath\"], \"protocols\": "
    "\"[{\\\"version\\\": \\\"5.21.6001.0\\\", \\\"protocol\\\": \\\"dav10\\\"}, "
    "{\\\"version\\\": \\\"5.3.0\\\", \\\"protocol\\\": \\\"dav12\\\"}, "
    "{\\\"version\\\": \\\"5.4.3.2\\\", \\\"protocol\\\": \\\"dav13\\\"}, "
    "{\\\"version\\\": \\\"5.5.5\\\", \\\"protocol\\\": \\\"\\\\u0434\\\\u0430\\\\u04325\\\"}]\"}";

// A scheme's keys: "URL Protocol", as the system wants of a URL scheme (unless
// not), and its open command.
std::string scheme_keys(const std::string& scheme, const std::string& command, bool url_protocol = true) {
  return "[HKEY_CLASSES_ROOT\\" + scheme + "]\r\n" + (url_protocol ? "\"URL Protocol\"=\"\"\r\n" : "") +
         "\r\n[HKEY_CLASSES_ROOT\\" + scheme + "\\shell\\open\\command]\r\n@=" + reg_string(command) + "\r\n\r\n";
}

// Batch-file handlers, each recording its arguments if it ever runs, and the
// schemes registered for them: the name as written, in upper case, and with
// trailing dots and blanks, which Windows drops from a file name.
const std::vector<std::pair<std::string, std::string>> batch_handlers = {{"davbat", "handler.bat"},
                                                                         {"davcmd", "HANDLER.CMD"},
                                                                         {"davbatdot", "handler.bat."},
                                                                         {"davbatblank", "handler.bat "},
                                                                         {"davbatmixed", "handler.Bat . ."}};

std::string batch_handler_fixture() {
  fs::create_directories(suite.handlers);
  const std::string script = "@echo %*> \"" + windows_path(suite.batch_out / "batch.txt") + "\"\r\n";
  test_support::write_file(suite.handlers / "handler.bat", script);
  test_support::write_file(suite.handlers / "HANDLER.CMD", script);
  std::string keys;
  for (const auto& [scheme, name] : batch_handlers)
    keys += scheme_keys(scheme, "\"" + windows_path(suite.handlers) + "\\" + name + "\" \"%1\"");
  return keys;
}

// Backslashes doubled and the path quoted, for a JScript string.
std::string js_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out + "\"";
}

// The system's programs that run what their arguments name, registered as
// handlers are registered for them. What a URL could make them run (the probe
// DLL, a script) and what the registered commands name each leave a record
// when they run.
const std::string system32 = "C:\\windows\\system32\\";

std::string launcher_fixture() {
  fs::create_directories(suite.handlers);
  fs::copy_file(suite.cross / "tests" / "support" / "windows" / "probe.dll", suite.probe_dll,
                fs::copy_options::overwrite_existing);
  const auto script = [](const std::string& record) {
    return "new ActiveXObject(\"Scripting.FileSystemObject\").CreateTextFile(" +
           js_string(windows_path(suite.batch_out / record)) + ").Write(\"ran\");\r\n";
  };
  test_support::write_file(suite.handlers / "handler.js", script("handler-js.txt"));
  test_support::write_file(suite.handlers / "evil.js", script("evil-js.txt"));
  test_support::write_file(suite.handlers / "x.bat",
                           "@echo %*> \"" + windows_path(suite.batch_out / "x-bat.txt") + "\"\r\n");
  const std::string handlers = windows_path(suite.handlers);
  return scheme_keys("rdl", "\"" + system32 + "rundll32.exe\" \"" + system32 + "shell32.dll\",Control_RunDLL \"%1\"") +
         scheme_keys("rdlurl", "\"" + system32 + "rundll32.exe\" \"%1\"") +
         scheme_keys("wsh", "\"" + system32 + "wscript.exe\" \"" + handlers + "\\handler.js\" \"%1\"") +
         scheme_keys("tst", "\"" + system32 + "cmd.exe\" /c \"" + handlers + "\\x.bat\" \"%1\"");
}

// A host in a folder of its own, and a working folder, with the opener
// planted under the names that a command not naming its program by an
// absolute path makes the system look for: "%1.exe" (an unquoted path yields
// its argument's "%1"), a relative "handler.exe", an unexpanded
// "%ProgramFiles%\My App\rec.exe".
fs::path plant_host_folder() { return suite.plants / "host"; }
fs::path plant_working_folder() { return suite.plants / "cwd"; }

std::string plant_fixture(const std::string& opener) {
  const fs::path host = plant_host_folder(), cwd = plant_working_folder();
  fs::create_directories(host);
  fs::create_directories(cwd / "%ProgramFiles%" / "My App");
  const auto copy = [](const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  copy(suite.host_exe, host / "native_host.exe");
  for (const fs::path& plant :
       {host / "%1.exe", cwd / "%1.exe", cwd / "handler.exe", cwd / "%ProgramFiles%" / "My App" / "rec.exe"})
    copy(suite.opener_exe, plant);
  return scheme_keys("davplant", windows_path(suite.plants / "apps" / "rec.exe") + " \"%1\"") +
         "[HKEY_CLASSES_ROOT\\davexpand]\r\n\"URL Protocol\"=\"\"\r\n\r\n"
         "[HKEY_CLASSES_ROOT\\davexpand\\shell\\open\\command]\r\n@=hex(2):" +
         hex_utf16le("\"%ProgramFiles%\\My App\\rec.exe\" \"%1\"") + ",00,00\r\n\r\n" +
         scheme_keys("davrelative", "\"handler.exe\" \"%1\"") +
         scheme_keys("davmissing", "\"C:\\no\\such\\opener.exe\" \"%1\"") + scheme_keys("davnoproto", opener, false);
}

// How many times `part` stands in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class WineHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(suite.records);
    fs::create_directories(suite.records);
    for (const auto& entry : fs::directory_iterator(suite.temp)) fs::remove_all(entry.path());
    fs::remove_all(suite.batch_out);
    fs::create_directories(suite.batch_out);
  }
};

// ---- Identity and log ------------------------------------------------------------

TEST_F(WineHost, EmptyInputLogsTheIdentityFromTheResourceInTempWithCrLf) {
  const fs::path exe =
      patched_host("resource_identity",
                   {{app_name, "Resource Wine Hst"}, {version, "5.77.6001.9"}, {company_name, "Resourced Co, Ltd."}});
  Launch launch;
  launch.exe = exe;
  // An argument naming another executable is not where the identity comes from.
  launch.arguments = {windows_path(suite.host_exe), "chrome-extension://abc/"};
  launch.log_name = "Resource_Wine_Hst.log";
  const HostRun run = run_host({}, launch);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.out, "");
  ASSERT_FALSE(run.log.empty()) << "no log in TEMP";
  EXPECT_THAT(run.messages(),
              AllOf(Contains("INFO \tApp Name: Resource Wine Hst"), Contains("INFO \tVersion: 5.77.6001.9"),
                    Contains("INFO \tCompany Name: Resourced Co, Ltd."), Contains("INFO \tMajor Version: 5"),
                    Contains(StartsWith("INFO \tOS: Windows"))));
  EXPECT_EQ(run.messages().back(), "INFO Exiting!");
  // Every line ends in CR LF, and no LF stands alone.
  std::size_t lf = 0, crlf = 0;
  for (std::size_t i = 0; i < run.log_bytes.size(); ++i)
    if (run.log_bytes[i] == '\n') ++lf, crlf += i > 0 && run.log_bytes[i - 1] == '\r';
  EXPECT_EQ(lf, run.log.size());
  EXPECT_EQ(crlf, lf);
}

TEST_F(WineHost, TheTakeoverStopsAtTheFirstMissingPropertyAndAnUnreadableResourceKeepsTheDefaults) {
  Launch launch;
  launch.exe = patched_host(
      "no_file_version",
      {{app_name, "Resource Wine Hst"}, {"FileVersion", "FileVersiom"}, {company_name, "Resourced Co, Ltd."}});
  launch.log_name = "Resource_Wine_Hst.log";
  HostRun run = run_host({}, launch);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_THAT(run.messages(),
              AllOf(Contains("INFO \tApp Name: Resource Wine Hst"), Contains("INFO \tVersion: " + version),
                    Contains("INFO \tCompany Name: " + company_name)));

  launch.exe = patched_host("no_translation", {{app_name, "Resource Wine Hst"}, {"Translation", "Translatiom"}});
  launch.log_name = "Kestrix_Wine_Host.log";
  run = run_host({}, launch);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_THAT(run.messages(), Contains("INFO \tApp Name: " + app_name));
}

TEST_F(WineHost, ATempThatIsMissingOrNamesNoFolderEndsStartUp) {
  const fs::path missing = suite.work / "no-such-folder";
  set_temp(windows_path(missing));
  HostRun run = run_host({request("get_protocols")});
  EXPECT_NE(run.result.exit_status, 0);
  EXPECT_EQ(run.result.out, "");
  EXPECT_NE(run.result.err, "");
  EXPECT_FALSE(fs::exists(missing)) << "the folder is not created";

  // Missing, or relative: the log would land beside the working folder.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("temp")}) {
    set_temp(value);
    run = run_host({request("get_protocols")});
    EXPECT_NE(run.result.exit_status, 0);
    EXPECT_EQ(run.result.out, "");
    EXPECT_THAT(run.result.err, StartsWith("'TEMP'"));
  }
  set_temp(windows_path(suite.temp));
}

TEST_F(WineHost, ATempWithCharactersOfAnyScriptHoldsTheLog) {
  const fs::path folder = suite.work / "t\xc3\xa9mp \xd0\x96 \xe6\x96\x87";
  fs::create_directories(folder);
  suite.import_registry("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Environment]\r\n\"TEMP\"=" +
                        reg_string(windows_path(folder)) + "\r\n");
  const HostRun run = run_host({request("get_protocols")});
  set_temp(windows_path(suite.temp));
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_THAT(run.answers, ElementsAre(expected_get_protocols_answer));
  ASSERT_TRUE(fs::exists(folder / "Kestrix_Wine_Host.log"));
  EXPECT_THAT(test_support::read_file(folder / "Kestrix_Wine_Host.log"), HasSubstr("Exiting!"));
}

TEST_F(WineHost, FramesPassInBinaryMode) {
  // Length bytes 1A 00 00 00 (a text-mode end of file) and 0D 0A 00 00 (a
  // text-mode line end), and a CR LF inside the payload.
  std::string small = request("get_protocols");
  small.insert(small.size() - 1, std::string(26 - small.size(), ' '));
  std::string large = "{\"act\":\r\n\"get_protocols\"}";
  large.insert(large.size() - 1, std::string(0x0A0D - large.size(), ' '));
  ASSERT_EQ(small.size(), 26u);
  const HostRun run = run_host({small, large});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_THAT(run.answers, ElementsAre(expected_get_protocols_answer, expected_get_protocols_answer));
}

TEST_F(WineHost, ARolloverRenamesTheFileHeldByAnotherHostWhoFollowsThePath) {
  // Host A holds the log open while its opener runs.
  HostRun first;
  std::thread holder([&] {
    Launch launch;
    launch.env = {{"OPENER_SLEEP_MS", "4000"}};
    first = run_host({request("open_protocol", ", \"url\": \"dav10:hold\"")}, launch);
  });
  const fs::path log_file = suite.temp / "Kestrix_Wine_Host.log";
  for (int i = 0;
       i < 200 && (!fs::exists(log_file) || test_support::read_file(log_file).find("dav10:hold") == std::string::npos);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Fill the log up to its limit, so that host B's first line rolls it over.
  {
    std::ofstream out(log_file, std::ios::binary | std::ios::app);
    const auto size = fs::file_size(log_file);
    out << std::string(5'242'880 - size - 2, 'x') << "\r\n";
  }
  const HostRun second = run_host({request("get_protocols")});
  holder.join();
  EXPECT_EQ(second.result.exit_status, 0);
  EXPECT_THAT(second.answers, ElementsAre(expected_get_protocols_answer));
  EXPECT_EQ(second.result.err, "");
  EXPECT_EQ(first.result.exit_status, 0) << first.result.err;
  EXPECT_EQ(first.result.err, "");
  // The full file became the backup under host A; A's later lines found it
  // full, and the path naming another file, and went to the new log.
  const std::string backup = test_support::read_file(log_file.string() + ".1");
  EXPECT_THAT(backup, HasSubstr("dav10:hold"));
  EXPECT_THAT(backup, Not(HasSubstr("Opener returned")));
  EXPECT_THAT(first.messages(), AllOf(Contains("INFO Opener returned, 0"), Contains("INFO Exiting!")));
}

// ---- Discovery ---------------------------------------------------------------------

TEST_F(WineHost, GetProtocolsReportsTheOfficeSchemesAndTheOpenerRegistrationsOfTheOwnMajorVersion) {
  const HostRun run = run_host({request("get_protocols", ", \"b_name\": \"firefox\", \"b_ver\": \"128.0\"")});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_THAT(run.answers, ElementsAre(expected_get_protocols_answer));
  EXPECT_THAT(run.messages(), Contains("INFO firefox 128.0"));
  EXPECT_THAT(run.messages(), Contains(StartsWith("INFO \tProtocol Names: [{\"version\": \"5.21.6001.0\"")));
}

TEST_F(WineHost, AnOpenerRegistrationWithoutAVersionMarkEndsStartUpBeforeAnyRequest) {
  ASSERT_EQ(wine("reg add 'HKCR\\Applications\\Kestrix.Lumbrook.dav16.exe' /v FriendlyAppName /d "
                 "'Lumbrook Viewer 5.21' /f"),
            0);
  const HostRun run = run_host({request("get_protocols")});
  ASSERT_EQ(wine("reg delete 'HKCR\\Applications\\Kestrix.Lumbrook.dav16.exe' /f"), 0);
  EXPECT_NE(run.result.exit_status, 0);
  EXPECT_EQ(run.result.out, "");
  EXPECT_THAT(run.result.err, HasSubstr("Can't get version from: Lumbrook Viewer 5.21 "));
  EXPECT_THAT(run.log_bytes, Not(HasSubstr("Can't get version")));
  EXPECT_THAT(run.log_bytes, Not(HasSubstr("Got request")));
}

// ---- Launch ------------------------------------------------------------------------

TEST_F(WineHost, OpenProtocolStartsTheRegisteredOpenerAndLogsItsFullExitCode) {
  for (const char* code : {"0", "7", "0xC0000005"}) {
    SCOPED_TRACE(code);
    SetUp();
    Launch launch;
    launch.env = {{"OPENER_EXIT_CODE", code}};
    const HostRun run = run_host({request("open_protocol", ", \"url\": \"dav10:item\"")}, launch);
    EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_THAT(run.answers, ElementsAre("{\"cmd_result\": \"Success\"}"));
    const std::string path = windows_path(suite.opener_exe);
    EXPECT_THAT(run.messages(), Contains("DEBUG \"" + path + "\" \"dav10:item\""));
    EXPECT_THAT(run.messages(), Contains("INFO Opener returned, " + std::to_string(std::stoul(code, nullptr, 0))));
    const auto records = opener_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0].arguments, ElementsAre("dav10:item"));
    EXPECT_FALSE(records[0].has_console_or_handles) << "detached, nothing inherited";
    EXPECT_FALSE(records[0].in_job);
  }
}

TEST_F(WineHost, InitAnonLaunchesTheHighestOpenerScheme) {
  const HostRun run = run_host({request("init_anon", ", \"params\": \"User=a b\"")});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_THAT(run.answers, ElementsAre("{\"cmd_result\": \"Success\"}"));
  const auto records = opener_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].arguments, ElementsAre("dav13:act=init_anon;ItemUrl=NONE;User=a b"));
  EXPECT_THAT(run.messages(), Contains("INFO Opener returned, 0"));
}

TEST_F(WineHost, UrlsWithBlanksQuotesAndTrailingBackslashesArriveAsOneIdenticalArgument) {
  const std::vector<std::string> urls = {
      "dav10:a b  c", "dav10:say \"hi\" now",          "dav10:ends\\", "dav10:ends\\\\", "dav10:\\\"x\\\"", "dav10:\"",
      "dav10:\t tab", "dav10:\xe6\x96\x87 \xc3\xa9\\",
  };
  std::vector<std::string> requests;
  for (const auto& url : urls) requests.push_back(request("open_protocol", ", \"url\": " + json_string(url)));
  const HostRun run = run_host(requests);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  std::vector<std::vector<std::string>> arrived;
  for (const auto& record : opener_records()) arrived.push_back(record.arguments);
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_THAT(arrived, Contains(ElementsAre(url)));
  }
  EXPECT_EQ(arrived.size(), urls.size());
}

TEST_F(WineHost, LaunchesThatCannotStartFailOnTheirThreadAfterSuccess) {
  const HostRun run = run_host({
      request("open_protocol", ", \"url\": \"da\\\\v10:x\""),  // a scheme with a backslash
      request("open_protocol", ", \"url\": \"davquoted:x\""),  // the argument's quotes hold "%1"
      request("open_protocol", ", \"url\": \"davbare:x\""),    // no quotation mark at all
      request("open_protocol", ", \"url\": \"davnone:x\""),    // nothing registered
  });
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.answers, std::vector<std::string>(4, "{\"cmd_result\": \"Success\"}"));
  EXPECT_THAT(run.messages(), AllOf(Contains("DEBUG \"\" \"da\\v10:x\""), Contains("DEBUG \"%1\" \"davquoted:x\""),
                                    Contains("DEBUG \"\" \"davnone:x\""),
                                    Not(Contains(AllOf(StartsWith("DEBUG"), HasSubstr("davbare")))),
                                    Not(Contains(HasSubstr("Opener returned")))));
  EXPECT_THAT(run.result.err,
              AllOf(HasSubstr("'da\\v10'"), HasSubstr("'davquoted'"), HasSubstr("'davbare'"), HasSubstr("'davnone'")));
  EXPECT_TRUE(opener_records().empty());
}

// The system runs a batch file through the command interpreter, which ignores
// the backslash before a quotation mark and expands "%...%" inside quotes: the
// first URL would run a command of its own, the second reach the script expanded.
TEST_F(WineHost, BatchFileHandlersAreNeverStartedWhateverTheUrl) {
  // Run directly, a handler leaves its record: no record below means it never ran.
  ASSERT_EQ(wine("cmd /c " + shell_quote(windows_path(suite.handlers / "handler.bat")) + " probe"), 0);
  ASSERT_THAT(test_support::read_file(suite.batch_out / "batch.txt"), HasSubstr("probe"));
  fs::remove(suite.batch_out / "batch.txt");

  const std::string pwned = windows_path(suite.batch_out / "pwned.txt");
  std::vector<std::string> requests;
  for (const auto& [scheme, name] : batch_handlers) {
    requests.push_back(request(
        "open_protocol", ", \"url\": " + json_string(scheme + ":x\\\" & echo INJECTED> " + pwned + " & rem \\\"")));
    requests.push_back(request("open_protocol", ", \"url\": " + json_string(scheme + ":%PATH%")));
  }
  requests.push_back(request("open_protocol", ", \"url\": \"dav10:after\""));
  const HostRun run = run_host(requests);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.answers, std::vector<std::string>(requests.size(), "{\"cmd_result\": \"Success\"}"));
  EXPECT_FALSE(fs::exists(suite.batch_out / "pwned.txt")) << "the injected command ran";
  EXPECT_FALSE(fs::exists(suite.batch_out / "batch.txt")) << "a batch handler ran";
  for (const auto& [scheme, name] : batch_handlers) {
    SCOPED_TRACE(scheme);
    const std::string refusal = "Launch of '" + scheme + "' failed: The opener '" + windows_path(suite.handlers) +
                                "\\" + name + "' is a batch file and is not started";
    std::size_t refusals = 0;
    for (std::size_t at = run.result.err.find(refusal); at != std::string::npos;
         at = run.result.err.find(refusal, at + 1))
      ++refusals;
    EXPECT_EQ(refusals, 2u) << run.result.err;
  }
  // The one launch of an ordinary opener is the only one that started.
  const auto records = opener_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].arguments, ElementsAre("dav10:after"));
  const auto messages = run.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO Opener returned, 0"), 1);
}

// A launcher started with the URL alone, or with the registered arguments
// dropped, runs what the URL names: a DLL of the URL's choosing through
// rundll32, a script through wscript, a command through cmd's "/c".
TEST_F(WineHost, LaunchersThatWouldRunWhatTheUrlNamesAreNeverStarted) {
  // Run directly, each probe leaves its record: no record below means it never ran.
  const fs::path dll_record = suite.probe_dll.string() + ".ran";
  fs::remove(dll_record);
  ASSERT_EQ(wine("rundll32 " + shell_quote(windows_path(suite.probe_dll) + ",Entry")), 0);
  ASSERT_TRUE(fs::exists(dll_record)) << "the probe DLL does not record its loading";
  ASSERT_EQ(wine("wscript " + shell_quote(windows_path(suite.handlers / "evil.js"))), 0);
  ASSERT_TRUE(fs::exists(suite.batch_out / "evil-js.txt")) << "the probe script does not record that it ran";
  fs::remove(dll_record);
  fs::remove(suite.batch_out / "evil-js.txt");

  // Up from the working folder to the root of its drive, then down to the file.
  std::string up;
  for (int i = 0; i < 40; ++i) up += "\\..";
  const auto from_root = [](const fs::path& file) { return windows_path(file).substr(2); };  // without "Z:"
  const std::string injected = windows_path(suite.batch_out / "inj2.txt");
  const std::vector<std::pair<std::string, std::string>> launches = {
      {"rdl", "rdl:" + up + from_root(suite.probe_dll) + ",Entry"},
      {"rdlurl", "rdlurl:" + up + from_root(suite.probe_dll) + ",Entry"},
      {"wsh", "wsh:" + up + from_root(suite.handlers / "evil.js")},
      {"tst", "tst:x /c echo INJECTED> " + injected},
  };
  std::vector<std::string> requests;
  for (const auto& [scheme, url] : launches)
    requests.push_back(request("open_protocol", ", \"url\": " + json_string(url)));
  requests.push_back(request("open_protocol", ", \"url\": \"dav10:after\""));
  const HostRun run = run_host(requests);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.answers, std::vector<std::string>(requests.size(), "{\"cmd_result\": \"Success\"}"));
  EXPECT_FALSE(fs::exists(dll_record)) << "the DLL that the URL named was loaded";
  EXPECT_FALSE(fs::exists(suite.batch_out / "evil-js.txt")) << "the script that the URL named ran";
  EXPECT_FALSE(fs::exists(suite.batch_out / "handler-js.txt")) << "wscript ran";
  EXPECT_FALSE(fs::exists(suite.batch_out / "inj2.txt")) << "the injected command ran";
  EXPECT_FALSE(fs::exists(suite.batch_out / "x-bat.txt")) << "cmd ran";
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"rdl", "rundll32.exe' is not started: rundll32 loads the DLL its arguments name"},
      {"rdlurl", "rundll32.exe' is not started: rundll32 loads the DLL its arguments name"},
      {"wsh", "wscript.exe' is not started: wscript, the script host, runs the script its arguments name"},
      {"tst", "cmd.exe' is not started: cmd, the command interpreter, runs the commands its arguments hold"},
  };
  for (const auto& [scheme, refusal] : refusals) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(occurrences(run.result.err, "Launch of '" + scheme + "' failed: The opener '" + system32), 1u)
        << run.result.err;
    EXPECT_THAT(run.result.err, HasSubstr(refusal));
  }
  // The refused command lines are in the log; only the ordinary opener started.
  const auto messages = run.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("DEBUG \"" + system32); }),
            4);
  const auto records = opener_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].arguments, ElementsAre("dav10:after"));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO Opener returned, 0"), 1);
}

// A program not named by an absolute path is looked for: "%1.exe" beside the
// host or in the working folder, "handler.exe" along the search path, the
// unexpanded "%ProgramFiles%\..." below the working folder. Planted files
// there never run.
TEST_F(WineHost, AProgramNotNamedByAnAbsolutePathOfAFileIsNeverLookedFor) {
  // Run directly, the planted opener leaves its record.
  test_support::RunOptions probe;
  probe.argv = {wine_loader, windows_path(plant_host_folder() / "%1.exe"), "probe"};
  probe.env = suite.env;
  probe.env["OPENER_RECORD"] = windows_path(suite.records);
  ASSERT_EQ(test_support::run(probe).exit_status, 0);
  ASSERT_EQ(opener_records().size(), 1u);
  SetUp();

  Launch launch;
  launch.exe = plant_host_folder() / "native_host.exe";
  launch.cwd = plant_working_folder();
  const std::vector<std::string> schemes = {"davplant", "davexpand", "davrelative", "davmissing"};
  std::vector<std::string> requests;
  for (const auto& scheme : schemes) requests.push_back(request("open_protocol", ", \"url\": \"" + scheme + ":x\""));
  requests.push_back(request("open_protocol", ", \"url\": \"dav10:after\""));
  const HostRun run = run_host(requests, launch);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.answers, std::vector<std::string>(requests.size(), "{\"cmd_result\": \"Success\"}"));
  EXPECT_THAT(
      run.result.err,
      AllOf(HasSubstr("Launch of 'davplant' failed: The opener '%1' is or holds a '%'"),
            HasSubstr("Launch of 'davexpand' failed: The opener '%ProgramFiles%\\My App\\rec.exe' is or holds"),
            HasSubstr("Launch of 'davrelative' failed: The opener 'handler.exe' is not an absolute path"),
            HasSubstr("Launch of 'davmissing' failed: The opener 'C:\\no\\such\\opener.exe' cannot be found: ")));
  EXPECT_THAT(run.messages(), AllOf(Contains("DEBUG \"%1\" \"davplant:x\""),
                                    Contains("DEBUG \"C:\\no\\such\\opener.exe\" \"davmissing:x\"")));
  const auto records = opener_records();
  ASSERT_EQ(records.size(), 1u) << "a planted program ran";
  EXPECT_THAT(records[0].arguments, ElementsAre("dav10:after"));
}

// Every key under HKEY_CLASSES_ROOT has a name that reads as a scheme: Wine's
// exefile ("%1" %*) would run what the URL names, txtfile starts notepad. A
// URL scheme's key carries "URL Protocol"; an opener registered without it is
// not started either.
TEST_F(WineHost, OnlyKeysThatCarryUrlProtocolAreLaunched) {
  ASSERT_EQ(wine("reg query 'HKCR\\exefile\\shell\\open\\command'"), 0) << "the prefix has no exefile";
  ASSERT_EQ(wine("reg query 'HKCR\\txtfile\\shell\\open\\command'"), 0) << "the prefix has no txtfile";
  Launch launch;  // where exefile's "%1" would find a planted "%1.exe"
  launch.exe = plant_host_folder() / "native_host.exe";
  launch.cwd = plant_working_folder();
  const HostRun run = run_host(
      {request("open_protocol", ", \"url\": \"exefile:anything\""),
       request("open_protocol", ", \"url\": \"txtfile:x\""), request("open_protocol", ", \"url\": \"davnoproto:x\""),
       request("open_protocol", ", \"url\": \"dav10:after\"")},
      launch);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  for (const std::string scheme : {"exefile", "txtfile", "davnoproto"}) {
    SCOPED_TRACE(scheme);
    EXPECT_THAT(run.result.err, HasSubstr("Launch of '" + scheme + "' failed: HKEY_CLASSES_ROOT\\" + scheme +
                                          " has no \"URL Protocol\" value"));
  }
  const auto records = opener_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].arguments, ElementsAre("dav10:after"));
  const auto messages = run.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO Opener returned, 0"), 1);
}

// The system ends a command line at a NUL, and Wine cut one over the limit short
// without a word: the opener would get another URL than the one logged.
TEST_F(WineHost, AUrlWithANulOrOverTheCommandLineLimitStartsNothingAndOneAtTheLimitArrivesWhole) {
  const std::string path = windows_path(suite.opener_exe);
  const std::size_t room =
      win::max_command_line_units - (unicode::to_utf16(win::opener_command_line(path, "")).size() + 1);
  const std::string at_limit = "dav10:" + std::string(room - 6, 'a');
  std::string wide_at_limit = "dav10:";  // two UTF-16 units in four bytes each
  while (unicode::to_utf16(wide_at_limit).size() + 2 <= room) wide_at_limit += "\xf0\x9f\x98\x80";
  while (unicode::to_utf16(wide_at_limit).size() < room) wide_at_limit += "b";
  const HostRun run = run_host({
      request("open_protocol", ", \"url\": \"dav10:abc\\u0000def\""),
      request("open_protocol", ", \"url\": " + json_string(at_limit + "a")),
      request("open_protocol", ", \"url\": " + json_string(at_limit)),
      request("open_protocol", ", \"url\": " + json_string(wide_at_limit)),
  });
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.answers, std::vector<std::string>(4, "{\"cmd_result\": \"Success\"}"));
  EXPECT_THAT(run.result.err,
              AllOf(HasSubstr("Launch of 'dav10' failed: The URL holds a NUL character"),
                    HasSubstr("Launch of 'dav10' failed: The opener's command line is 32768 UTF-16 units long")));
  // What each opener got, in short: the URLs are too long to print.
  std::vector<std::string> arrived;
  for (const auto& record : opener_records()) {
    const std::vector<std::string>& got = record.arguments;
    if (got == std::vector<std::string>{at_limit}) arrived.push_back("the ASCII URL at the limit");
    else if (got == std::vector<std::string>{wide_at_limit}) arrived.push_back("the non-BMP URL at the limit");
    else
      arrived.push_back(std::to_string(got.size()) + " arguments, the first of " +
                        std::to_string(got.empty() ? 0 : got[0].size()) +
                        " bytes: " + (got.empty() ? std::string() : got[0].substr(0, 40)));
  }
  EXPECT_THAT(arrived, ::testing::UnorderedElementsAre("the ASCII URL at the limit", "the non-BMP URL at the limit"));
  const auto messages = run.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO Opener returned, 0"), 2);
}

TEST_F(WineHost, TheHostStaysUntilItsOpenerHasEnded) {
  Launch launch;
  launch.env = {{"OPENER_SLEEP_MS", "1500"}};
  const HostRun run = run_host({request("open_protocol", ", \"url\": \"dav10:slow\"")}, launch);
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  const auto records = opener_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].ended) << "the host ended before its opener";
  const auto messages = run.messages();
  const auto exiting = std::find(messages.begin(), messages.end(), "INFO Exiting!");
  ASSERT_NE(exiting, messages.end());
  EXPECT_THAT(std::vector<std::string>(exiting, messages.end()), Contains("INFO Opener returned, 0"));
}

// A browser runs its host in a job and kills the job when it is done with the
// host. An opener that broke away survives that; a job that forbids breakaway
// still gets its opener, inside the job.
TEST_F(WineHost, TheOpenerBreaksAwayFromTheHostsJobOrStartsInsideAJobThatForbidsIt) {
  for (const char* mode : {"allow-breakaway", "forbid-breakaway"}) {
    SCOPED_TRACE(mode);
    SetUp();
    Launch launch;
    // The job is killed while the opener still runs.
    launch.prefix_argv = {windows_path(suite.job_run_exe), mode, "2500"};
    launch.env = {{"OPENER_SLEEP_MS", "4000"}};
    const HostRun run = run_host({request("open_protocol", ", \"url\": \"dav10:job\"")}, launch);
    EXPECT_THAT(run.answers, ElementsAre("{\"cmd_result\": \"Success\"}"));
    const bool allowed = std::strcmp(mode, "allow-breakaway") == 0;
    // A surviving opener ends on its own a little later.
    for (int i = 0; allowed && i < 200 && !(opener_records().size() == 1 && opener_records()[0].ended); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto records = opener_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_THAT(records[0].arguments, ElementsAre("dav10:job"));
    EXPECT_EQ(records[0].in_job, !allowed);
    EXPECT_EQ(records[0].ended, allowed) << "killed with the job exactly when inside it";
  }
}

// ---- The executable ------------------------------------------------------------------

// A 32-bit host may use 4 GiB on a 64-bit system only with this mark.
TEST(WineExecutable, TheHostIsA32BitImageMarkedLargeAddressAware) {
  const std::string image = test_support::read_file(suite.host_exe);
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(image.at(at)) | static_cast<unsigned char>(image.at(at + 1))
                                                                                << 8);
  };
  ASSERT_EQ(image.substr(0, 2), "MZ");
  const std::size_t pe = u16(0x3C) | u16(0x3E) << 16;  // e_lfanew
  ASSERT_EQ(image.substr(pe, 4), std::string("PE\0\0", 4));
  EXPECT_EQ(u16(pe + 4), 0x014Cu) << "IMAGE_FILE_MACHINE_I386";
  EXPECT_NE(u16(pe + 4 + 18) & 0x0020u, 0u) << "IMAGE_FILE_LARGE_ADDRESS_AWARE in the file header's Characteristics";
}

// ---- Set-up of the whole suite -------------------------------------------------------

class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    wine::start_prefix(suite);
    const std::string opener = "\"" + windows_path(suite.opener_exe) + "\" \"%1\"";
    const std::string fixture =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager\\Environment]\r\n"
        "\"TEMP\"=-\r\n\r\n"
        "[HKEY_CURRENT_USER\\Environment]\r\n\"TEMP\"=" +
        reg_string(windows_path(suite.temp)) +
        "\r\n\r\n"
        // Office schemes: real, empty, missing and expandable commands.
        "[HKEY_CLASSES_ROOT\\ms-word\\shell\\open\\command]\r\n@=" +
        reg_string("\"C:\\x\\word.exe\" \"%1\"") +
        "\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\ms-excel\\shell\\open\\command]\r\n@=\"\"\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\ms-powerpoint\\shell\\open\\command]\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\ms-visio\\shell\\open\\command]\r\n@=hex(2):" +
        hex_utf16le("\"%ProgramFiles%\\v.exe\" \"%1\"") +
        ",00,00\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\ms-infopath\\shell\\open\\command]\r\n@=" +
        reg_string("\"C:\\x\\i.exe\" \"%1\"") +
        "\r\n\r\n"
        // Opener registrations.
        "[HKEY_CLASSES_ROOT\\Applications\\Kestrix.Lumbrook.dav10.exe]\r\n\"FriendlyAppName\"=\"Lumbrook "
        "v5.21.6001.0\"\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\Applications\\Kestrix.Lumbrook.dav9.exe]\r\n\"FriendlyAppName\"=\"Lumbrook "
        "v4.9.0.1\"\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\Applications\\KESTRIX.LUMBROOK.dav11.exe]\r\n\"FriendlyAppName\"=\"Lumbrook "
        "v5.1.1.1\"\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\Applications\\Kestrix.Lumbrook.dav12.exe.bak]\r\n\"FriendlyAppName\"=\"Lumbrook "
        "v5.3.0\"\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\Applications\\Kestrix.Lumbrook.dav13.exe]\r\n\"FriendlyAppName\"=hex(2):" +
        hex_utf16le("Developer Lumbrook v5.4.3.2.1 %X%") +
        ",00,00\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\Applications\\Kestrix.Lumbrook.\xd0\xb4\xd0\xb0\xd0\xb2"
        "5.exe]\r\n"
        "\"FriendlyAppName\"=\"v5.5.5\"\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\Applications\\Kestrix.Lumbrook.dav15.exe]\r\n\r\n"
        "[HKEY_CLASSES_ROOT\\Applications\\Other.App.exe]\r\n\"FriendlyAppName\"=\"Other\"\r\n\r\n" +
        // Launch commands.
        scheme_keys("dav10", opener) + scheme_keys("dav13", opener) +
        scheme_keys("davquoted", windows_path(suite.opener_exe) + " \"%1\"") +
        scheme_keys("davbare", windows_path(suite.opener_exe) + " %1") + launcher_fixture() + plant_fixture(opener) +
        batch_handler_fixture();
    suite.import_registry(fixture);
    fs::create_directories(suite.temp);
  }
  void TearDown() override { wine::end_prefix(suite, !::testing::UnitTest::GetInstance()->Failed()); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  static_cast<wine::Suite&>(suite) = wine::make_suite("wine-suite");
  suite.temp = suite.work / "temp";
  suite.records = suite.work / "records";
  suite.host_exe = suite.cross / "native_host.exe";
  suite.opener_exe = suite.cross / "tests" / "support" / "windows" / "win_opener.exe";
  suite.job_run_exe = suite.cross / "tests" / "support" / "windows" / "win_job_run.exe";
  suite.handlers = suite.work / "handlers";
  suite.batch_out = suite.work / "batch-out";
  suite.probe_dll = suite.handlers / "probe.dll";
  suite.plants = suite.work / "plants";
  if (const int status = wine::check_tools(suite, "the Windows host",
                                           {suite.host_exe, suite.opener_exe, suite.job_run_exe,
                                            suite.cross / "tests" / "support" / "windows" / "probe.dll"}))
    return status;
  ::testing::AddGlobalTestEnvironment(new WineEnvironment);
  return RUN_ALL_TESTS();
}
