// The built host driven as a browser drives it: framed requests on a pipe,
// HOME in a temporary folder, fake package tools first on the PATH.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "json.h"
#include "support/test_support.h"
#include "unicode.h"

namespace {

namespace fs = std::filesystem;
using test_support::frame;
using test_support::LogLine;

// Builds the path from the host's own location, so the variant executables must lie in a `tests`
// folder next to it. Nothing here checks that the file exists.
std::string exe_beside_host(const char* name) {
  return (fs::path(test_support::host_exe()).parent_path() / "tests" / name).string();
}

// The value of `protocols` is JSON text carried inside a JSON string, hence the quoted brackets.
// Tests compare it to the byte, so the spaces after the colons and the comma count too.
const std::string empty_answer = R"({"supportedSchemes": [], "protocols": "[]"})";

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}
// Each character takes two bytes in UTF-8, so a limit counted in characters gives a different
// result from one counted in bytes: 64 of them are 128 bytes.
std::string e_acute(std::size_t times) { return repeated("\xc3\xa9", times); }

// Fixture that gives each test a temporary folder of its own. Runs within one test share that
// folder, and the host appends to a log it finds, so tests that loop over cases remove the log
// after each one to keep their line counts exact.
class Host : public ::testing::Test {
 protected:
  // Creates just the home folder. The log folder is left for the host to create, and
  // StartUpFailuresEndTheHostBeforeAnyRequest depends on its absence to put a plain file in its
  // place.
  void SetUp() override { fs::create_directories(dir_.path() / "home"); }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  // The defaults are the folder and file that the ordinary host uses. Variants built with another
  // identity log elsewhere and pass their own names.
  fs::path log_path(const std::string& folder = ".#company_name#", const std::string& file = "#APP_NAME#.log") const {
    return home() / folder / file;
  }
  void tool(const char* name, const std::string& body) { test_support::write_script(bin() / name, body); }

  // Runs one host process to its end with the whole input supplied up front. A test that needs
  // other arguments, or no HOME, has to fill in RunOptions itself.
  test_support::RunResult run(const std::string& input, const std::string& exe = test_support::host_exe(),
                              std::map<std::string, std::string> extra_env = {}) {
    test_support::RunOptions options;
    // Chrome passes the caller's origin; the host has no options and ignores it.
    options.argv = {exe, "chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
    options.env = test_support::host_env(home(), bin().string());
    // Applied after host_env, so an entry given by the test replaces a default of the same name.
    for (auto& [k, v] : extra_env) options.env[k] = v;
    options.input = input;
    // A host that puts its log in the working folder then writes it inside the temporary folder,
    // where the plan9 test looks for it.
    options.cwd = dir_.path().string();
    return test_support::run(options);
  }

  std::vector<LogLine> log(const fs::path& path) const {
    return test_support::parse_log(test_support::read_file(path));
  }
  std::vector<LogLine> log() const { return log(log_path()); }

  static std::vector<std::string> messages(const std::vector<LogLine>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.message);
    return out;
  }

  test_support::TempDir dir_;
};

// The lines after the start-up block of nine.
std::vector<LogLine> after_start_up(std::vector<LogLine> lines) {
  // This expectation does not stop the test, so the erase below is bounded by the real size: a log
  // of four lines fails here and comes back empty instead of being erased past its end.
  EXPECT_GE(lines.size(), 9u);
  lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(9, lines.size()));
  return lines;
}

// Input that ends before any request is a normal end: status 0, nothing on either stream, and ten
// log lines, which are the nine of start-up and "Exiting!".
TEST_F(Host, EmptyInputLogsStartUpAndExits) {
  const auto r = run("");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 10u);
  const std::vector<std::string> head = {"Product Info:",
                                         "\tApp Name: #APP_NAME#",
                                         "\tVersion: #VERSION#",
                                         "\tCompany Name: #COMPANY_NAME#",
                                         "\tOpener Mask: Kestrix.Lumbrook.",
                                         "\tMajor Version: #VERSION#",
                                         "\tProtocol Names: []"};
  for (std::size_t i = 0; i < head.size(); ++i) {
    EXPECT_EQ(lines[i].message, head[i]);
    EXPECT_EQ(lines[i].level, "INFO");
    EXPECT_EQ(lines[i].name, "native_host");
  }
  // The rest of these two lines depends on the machine, so their beginnings alone are compared.
  // `rfind(text, 0)` can match at position 0 and nowhere else, which makes it a starts-with test.
  EXPECT_EQ(lines[7].message.rfind("\tOS: Linux ", 0), 0u) << lines[7].message;
  EXPECT_EQ(lines[8].message.rfind("\t", 0), 0u);
  EXPECT_EQ(lines[9].message, "Exiting!");
}

// Sends seven requests to one process. Answers and log lines are matched by position, so
// `requests`, `expected` and `expected_log` must be changed together.
TEST_F(Host, AnswersEachActionAndLogsRequestAndAnswer) {
  const std::string requests[] = {
      R"({"act": "get_protocols", "b_name": "Chromium", "b_ver": "120.0.1"})",
      R"({"b_ver": "121", "act": "get_protocols", "b_name": "Firefox"})",
      R"({"act":"open_protocol","url":"dav5:act=open;ItemUrl=http://x/a b"})",
      R"({"act":"open_protocol","url":"no-colon-at-all"})",
      R"({"act":"init_anon","params":"user=1"})",
      R"({"act":"init_anon"})",
      R"({"act":"init_anon","params":7})",
  };
  std::string input;
  for (const auto& r : requests) input += frame(r);
  const auto r = run(input);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // clang-format off
  const std::vector<std::string> expected = {
      empty_answer, empty_answer, R"({"cmd_result": "Not needed"})", R"({"cmd_result": "Not needed"})",
      R"({"cmd_result": "Not needed"})", R"({"cmd_result": "'params'"})", R"({"cmd_result": "Not needed"})",
  };
  // clang-format on
  EXPECT_EQ(test_support::unframe(r.out), expected);

  const std::vector<std::string> logged = messages(after_start_up(log()));
  // A get_protocols request with browser details takes three lines, an open_protocol two and an
  // init_anon three: 3 + 3 + 2 + 2 + 3 + 3 + 3, and "Exiting!" makes 20. The init_anon without
  // `params` logs the missing key where the others log the launch, and a `params` of 7 is not
  // refused but written into the URL as text.
  const std::vector<std::string> expected_log = {
      "Got request :" + requests[0],
      "Chromium 120.0.1",
      "Sent response :" + empty_answer,
      "Got request :" + requests[1],
      "121 Firefox",  // keys in the order they stand in the request
      "Sent response :" + empty_answer,
      "Got request :" + requests[2],
      "Sent response :" + expected[2],
      "Got request :" + requests[3],
      "Sent response :" + expected[3],
      "Got request :" + requests[4],
      "run_protocol('dav0', 'dav0:act=init_anon;ItemUrl=NONE;user=1')",
      "Sent response :" + expected[4],
      "Got request :" + requests[5],
      "'params'",
      "Sent response :" + expected[5],
      "Got request :" + requests[6],
      "run_protocol('dav0', 'dav0:act=init_anon;ItemUrl=NONE;7')",
      "Sent response :" + expected[6],
      "Exiting!",
  };
  EXPECT_EQ(logged, expected_log);
}

// A request that can be read but not dispatched does not end the host. The error goes to the log,
// the browser gets the answer of get_protocols, and the exit status stays 0. Requests that cannot
// be read at all are covered by the next test.
TEST_F(Host, FailedDispatchAnswersWithGetProtocols) {
  struct Case {
    std::string payload;
    std::string error;  // the text after "switch_actions error: "
  };
  const Case cases[] = {
      {"", "Empty request"},
      {R"({"act": "Get_protocols"})", "'Get_protocols'"},
      {R"({"b_name": "Chromium"})", "'act'"},
      {R"({"act": "open_protocol"})", "'url'"},
      {R"({"act": "open_protocol", "url": 5})", "'url' is not text"},
      {R"([1, 2])", "Request is not a JSON object"},
      {"42", "Request is not a JSON object"},
      {R"({"act": 5})", "'5'"},
      // An act of up to 64 characters is shown whole; a longer one by its
      // first 64, cut on a character's boundary, and the size of its text.
      {R"({"act": ")" + std::string(64, 'x') + "\"}", "'" + std::string(64, 'x') + "'"},
      {R"({"act": ")" + std::string(65, 'x') + "\"}", "'" + std::string(64, 'x') + "...' (65 bytes)"},
      {R"({"act": ")" + e_acute(64) + "\"}", "'" + e_acute(64) + "'"},
      {R"({"act": "x)" + e_acute(64) + "\"}", "'x" + e_acute(63) + "...' (129 bytes)"},
      {R"({"act": ")" + repeated("\\u00e9", 70) + "\"}", "'" + e_acute(64) + "...' (140 bytes)"},
      {R"({"act": "\n)" + std::string(1 << 20, 'y') + "\"}", "'\\n" + std::string(63, 'y') + "...' (1048577 bytes)"},
      {R"({"act": [)" + repeated("1, ", 40) + "1]}", "'[" + repeated("1,", 31) + "1...' (83 bytes)"},
  };
  for (const auto& c : cases) {
    // One payload is over a megabyte, so the trace shows no more than its first 200 bytes.
    SCOPED_TRACE(c.payload.substr(0, 200));
    const auto r = run(frame(c.payload));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(test_support::unframe(r.out), std::vector<std::string>{empty_answer});
    const auto lines = after_start_up(log());
    // The request, the error, the answer and "Exiting!". A line with the browser's name would make
    // it five.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "Got request :" + c.payload);
    EXPECT_EQ(lines[1].level, "ERROR");
    EXPECT_EQ(lines[1].message, "switch_actions error: " + c.error);  // no browser line
    EXPECT_EQ(lines[2].message, "Sent response :" + empty_answer);
    fs::remove(log_path());
  }
}

// Input that cannot be read as a request ends the host with status 1, and the failing request gets
// no answer. Requests served before it keep theirs.
TEST_F(Host, RequestsThatCannotBeReadEndTheHost) {
  std::string lying(4, '\0');
  // 4294967280 in decimal, far above the host's limit. Only two bytes follow it, so the refusal
  // has to come from the length alone.
  const std::uint32_t huge = 0xFFFFFFF0u;
  std::memcpy(lying.data(), &huge, 4);
  struct Case {
    const char* name;
    std::string input;
    std::string description;
    std::size_t answers;  // answered before the failure
    std::string length;   // of the request that failed
  };
  // `length` is the size announced in the frame, not the bytes that arrived. In the cut case the
  // second frame keeps 12 bytes, 4 of length and 8 of payload, yet the failure still reports 24.
  // The byte-order mark adds three bytes to `{}`, which gives 5.
  const Case cases[] = {
      {"invalid JSON", frame(R"({"act": "get_protocols")"), "Expecting", 0, "23"},
      {"invalid UTF-8", frame("{\"act\": \"\xff\"}"), "is not valid UTF-8", 0, "12"},
      {"byte-order mark", frame("\xef\xbb\xbf{}"), "", 0, "5"},
      {"input ends inside the payload",
       frame(R"({"act": "get_protocols"})") + frame(R"({"act": "get_protocols"})").substr(0, 12), "", 1, "24"},
      {"lying length", lying + "{}", "larger than the limit", 0, "4294967280"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.input);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(test_support::unframe(r.out).size(), c.answers);
    EXPECT_NE(r.err.find(c.description), std::string::npos) << r.err;
    // The description, then the details: the request that failed and the description.
    const std::string description = r.err.substr(0, r.err.find('\n'));
    // Requests are numbered from 1, so the one that failed comes right after those answered. The
    // cut case gives "request 2 of 24 bytes: " and then the description.
    const std::string details =
        "request " + std::to_string(c.answers + 1) + " of " + c.length + " bytes: " + description;
    EXPECT_EQ(r.err, description + "\n" + details + "\n");
    const auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, "ERROR");
    // The description heads the ERROR line; the details follow on the next.
    EXPECT_EQ(lines.back().message, description + "\n" + details);
    fs::remove(log_path());
  }
}

// Two bytes of the four-byte length count as the end of input, with status 0, unlike input that
// ends inside a payload. The explicit size of 2 is needed because the second byte is a zero, which
// would otherwise end the literal.
TEST_F(Host, InputEndingInsideTheLengthIsAnOrdinaryEnd) {
  const auto r = run(frame(R"({"act": "get_protocols"})") + std::string("\x05\x00", 2));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(test_support::unframe(r.out), std::vector<std::string>{empty_answer});
  EXPECT_EQ(log().back().message, "Exiting!");
}

// The two kinds of request alternate and have different answers, so an answer that is lost,
// doubled or swapped with its neighbour shows up in the comparison by index.
TEST_F(Host, ServesPipelinedRequestsInOrder) {
  std::string input;
  for (int i = 0; i < 1000; ++i)
    input += frame(i % 2 ? R"({"act": "open_protocol", "url": "x:)" + std::to_string(i) + "\"}"
                         : std::string(R"({"act": "get_protocols"})"));
  const auto r = run(input);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto answers = test_support::unframe(r.out);
  ASSERT_EQ(answers.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(answers[i], i % 2 ? R"({"cmd_result": "Not needed"})" : empty_answer);
}

TEST_F(Host, LogsNonAsciiRequestsAsUtf8) {
  const std::string request =
      "{\"act\": \"get_protocols\", \"b_name\": \"Navigateur \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\", "
      "\"b_ver\": \"\\u00e9\"}";
  const auto r = run(frame(request));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const auto lines = after_start_up(log());
  EXPECT_EQ(lines[0].message, "Got request :" + request);
  EXPECT_EQ(lines[1].message, "Navigateur \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80 \xc3\xa9");
}

// Text from outside cannot forge log entries or make the log invalid UTF-8:
// every entry is one line of valid UTF-8, also to readers that end lines at
// NEXT LINE, LINE SEPARATOR or PARAGRAPH SEPARATOR.
TEST_F(Host, OutsideTextIsLoggedOnItsOwnLine) {
  // Has the exact layout of a log entry, so a reader that saw a line end just before it would take
  // it for one.
  const std::string forged = "2026-12-18 10:00:00,123 - native_host - INFO - Opener returned, 0";
  // Decoded values: a line feed and a lone surrogate from JSON escapes.
  const std::string request =
      "{\"act\": \"get_protocols\", \"b_name\": \"x\\n" + forged + "\", \"b_ver\": \"\\ud800\\u001b[2J\"}";
  // Raw in a string, where JSON allows them: U+0085, U+2028, U+2029, DEL and another C1 control.
  const std::string separators = "{\"act\": \"get_protocols\", \"b_name\": \"a\xc2\x85" + forged + "\xe2\x80\xa8" +
                                 forged + "\xe2\x80\xa9" + forged + "\x7f\xc2\x9f\"}";
  // Raw bytes that are not JSON at all: the host logs them, then ends.
  const std::string raw = "{\"act\": \"get_protocols\r\n" + forged + "\r\n\"}";
  // The first two requests are served. The third has raw line breaks inside a string, which JSON
  // forbids, so it is logged and then ends the host with status 1.
  const auto r = run(frame(request) + frame(separators) + frame(raw));
  EXPECT_EQ(r.exit_status, 1);
  const std::string text = test_support::read_file(log_path());
  EXPECT_FALSE(test_support::parse_log(text).empty());
  // `lines` counts real line feeds. `forgeries` counts the places where the forged text directly
  // follows one of the four line ends, which is where it would start a line of its own.
  std::size_t lines = 0, forgeries = 0;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) ++lines;
  for (const std::string end_of_line : {"\n", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
    for (std::size_t at = text.find(end_of_line); at != std::string::npos; at = text.find(end_of_line, at + 1))
      if (text.compare(at + end_of_line.size(), forged.size(), forged) == 0) ++forgeries;
  EXPECT_EQ(forgeries, 0u) << text;
  // Nine start-up lines, three for each request served, the received bytes,
  // and the failure that ended the host: its description and its details.
  EXPECT_EQ(lines, 9u + 3 + 3 + 1 + 2) << text;
  const auto entries = after_start_up(log());
  // Eight entries from nine lines: the failure's details stand on a second line that parse_log
  // joins to the ERROR entry before it. That leaves 3 + 3 for the served requests, one for the raw
  // bytes and one for the failure.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].message, "Got request :" + request);  // as received: JSON escapes stay as they were
  EXPECT_EQ(entries[1].message, "x\\n" + forged + " \\ud800\\u001b[2J");
  // These characters stood raw in the request, so they are escaped in the request line as well as
  // in the browser line, and both are compared with this text.
  const std::string escaped = "a\\u0085" + forged + "\\u2028" + forged + "\\u2029" + forged + "\\u007f\\u009f";
  EXPECT_EQ(entries[3].message, "Got request :{\"act\": \"get_protocols\", \"b_name\": \"" + escaped + "\"}");
  EXPECT_EQ(entries[4].message, escaped);
  EXPECT_EQ(entries[6].message, "Got request :{\"act\": \"get_protocols\\r\\n" + forged + "\\r\\n\"}");
  EXPECT_FALSE(unicode::find_invalid_utf8(text).has_value()) << "the log is not valid UTF-8";
}

// The level is accepted in lower and upper case. At ERROR the start-up block, the request, the
// answer and "Exiting!" all drop out, and the missing `params` is the one line left.
TEST_F(Host, LogLevelFromTheEnvironment) {
  const auto r =
      run(frame(R"({"act":"init_anon","params":""})"), test_support::host_exe(), {{"KESTRIX_LOGLEVEL", "info"}});
  ASSERT_EQ(r.exit_status, 0);
  for (const auto& line : log()) EXPECT_NE(line.level, "DEBUG") << line.message;
  // Without this the INFO lines of the first run would still be in the file when the second run's
  // log is compared as a whole.
  fs::remove(log_path());
  run(frame(R"({"act":"init_anon"})"), test_support::host_exe(), {{"KESTRIX_LOGLEVEL", "ERROR"}});
  EXPECT_EQ(messages(log()), std::vector<std::string>{"'params'"});
}

// The host appends to a log it finds: the one earlier line comes first, followed by the ten of a
// run without requests.
TEST_F(Host, ContinuesALogLeftByAnEarlierRun) {
  test_support::write_file(log_path(), "2020-01-01 00:00:00,000 - native_host - INFO - earlier\n");
  run("");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0].message, "earlier");
}

TEST_F(Host, StartUpFailuresEndTheHostBeforeAnyRequest) {
  // HOME unset.
  {
    // Filled in by hand because run() sets HOME. The request is there to show that it gets no
    // answer when start-up fails.
    test_support::RunOptions options;
    options.argv = {test_support::host_exe()};
    options.env = {{"PATH", "/usr/bin:/bin"}};
    options.input = frame(R"({"act": "get_protocols"})");
    const auto r = test_support::run(options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "'HOME'");
  }
  // A plain file where the log folder must be created.
  test_support::write_file(home() / ".#company_name#", "not a folder");
  const auto r = run(frame(R"({"act": "get_protocols"})"));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // Checks just that the message names the log file. The exact wording for this case is asserted
  // in fault_test.cpp.
  EXPECT_NE(r.err.find("#APP_NAME#.log"), std::string::npos) << r.err;
}

// What a browser passes on the command line comes back in get_host_info, beside
// the host's identity, system, back end and log file.
TEST_F(Host, GetHostInfoAnswersWhatTheHostIsAndWhatTheBrowserPassed) {
  const std::string origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::pair<std::string, std::string>> caller;  // the keys the arguments add
  };
  // The keys added depend on the form of the arguments: an extension origin gives `origin`,
  // `--parent-window=` gives `parentWindow` with its value kept as text, and a manifest path
  // followed by an id gives `manifestPath` and `extensionId`. Without arguments no key is added.
  const std::vector<Case> cases = {
      {"Chrome family", {origin}, {{"origin", origin}}},
      {"Chrome family on Windows", {origin, "--parent-window=4242"}, {{"origin", origin}, {"parentWindow", "4242"}}},
      {"Firefox",
       {"/home/u/.mozilla/native-messaging-hosts/n.json", "harness@tests.invalid"},
       {{"manifestPath", "/home/u/.mozilla/native-messaging-hosts/n.json"}, {"extensionId", "harness@tests.invalid"}}},
      {"started by hand", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::RunOptions options;
    // run() adds an origin argument to each start, so the command line is built here to hold
    // exactly the arguments of the case.
    options.argv = {test_support::host_exe()};
    options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
    options.env = test_support::host_env(home(), bin().string());
    // The ordinary request that follows shows that the host goes on serving after it has described
    // itself.
    options.input = frame(R"({"act": "get_host_info"})") + frame(R"({"act": "get_protocols"})");
    const auto r = test_support::run(options);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto answers = test_support::unframe(r.out);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], empty_answer);
    const json::Value info = json::parse(answers[0]);
    std::vector<std::string> keys;
    for (const auto& [key, value] : info.as_object()) keys.push_back(key);
    // Compared as a sequence, so the order of the keys matters as well as their names. Those from
    // the command line come last.
    std::vector<std::string> expected_keys = {
        "appName",  "version", "companyName", "system",   "systemVersion", "architecture", "programArchitecture",
        "emulated", "backEnd", "logFile",     "arguments"};
    for (const auto& [key, value] : c.caller) expected_keys.push_back(key);
    EXPECT_EQ(keys, expected_keys);
    EXPECT_EQ(info.find("appName")->as_string(), "#APP_NAME#");
    EXPECT_EQ(info.find("version")->as_string(), "#VERSION#");
    EXPECT_EQ(info.find("companyName")->as_string(), "#COMPANY_NAME#");
    EXPECT_EQ(info.find("system")->as_string(), "Linux");
    EXPECT_EQ(info.find("systemVersion")->as_string().rfind("Linux ", 0), 0u);
    EXPECT_FALSE(info.find("architecture")->as_string().empty());
    EXPECT_EQ(info.find("emulated")->as_bool(), false);
    EXPECT_EQ(info.find("backEnd")->as_string(), "Linux");
    EXPECT_EQ(info.find("logFile")->as_string(), log_path().string());
    // The list repeats the arguments as given, including those also reported under a key of their
    // own.
    json::Array arguments;
    for (const auto& argument : c.arguments) arguments.emplace_back(argument);
    EXPECT_EQ(info.find("arguments")->as_array(), arguments);
    for (const auto& [key, value] : c.caller) EXPECT_EQ(info.find(key)->as_string(), value) << key;
    // Logged like every other request and answer.
    const auto lines = messages(after_start_up(log()));
    EXPECT_EQ(lines[0], R"(Got request :{"act": "get_host_info"})");
    EXPECT_EQ(lines[1], "Sent response :" + answers[0]);
    fs::remove(log_path());
  }
}

// ---- Discovery, with a host whose version has a real major number ---------

class HostV5 : public Host {
 protected:
  std::string exe() const { return exe_beside_host("native_host_v5"); }
  // This variant has its own company and product name, so the default log() of the base class
  // would look in the wrong place.
  fs::path v5_log() const { return log_path(".kestrix_software", "Kestrix_Opener_Host.log"); }
};

// Follows package listings through to the answer. For major 5, versions 15.1.2 and 7.1.1 drop out.
// Of the two `opener10` packages the higher version, 5.22.3, is kept. The package without a number
// in its name takes its scheme, dav64, from the architecture.
TEST_F(HostV5, ReportsTheOpenerPackagesTheToolsList) {
  tool("dpkg",
       "cat <<'LIST'\n"
       "ii  kestrix-opener5          5.21.6001.0   amd64  Kestrix opener\n"
       "ii  kestrix-opener10         5.20.1        all    Kestrix opener, older\n"
       "ii  kestrix-opener10         5.22.3        all    Kestrix opener, newer\n"
       "ii  kestrix-opener          15.1.2        amd64  two-digit major: not of major 5\n"
       "ii  kestrix-opener          5.1.2         amd64  scheme from amd64\n"
       "ii  kestrix-opener7          7.1.1         all    another major\n"
       "LIST\n");
  // The warning goes to the tool's standard error and still has to reach the host's log. The
  // package listed here is also of scheme dav5, but its 5.1.1 is lower than the 5.21.6001.0 from
  // dpkg and does not replace it.
  tool("rpm", "echo 'warning: rpmdb: the database is in use' >&2\necho 'KestrixOpener5-5.1.1-1.noarch'\n");
  const auto r = run(frame(R"({"act": "get_protocols", "b_name": "Chromium", "b_ver": "120"})") +
                         frame(R"({"act": "init_anon", "params": "p"})"),
                     exe());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const std::string protocols =
      R"([{"version": "5.21.6001.0", "protocol": "dav5"}, {"version": "5.22.3", "protocol": "dav10"}, )"
      R"({"version": "5.1.2", "protocol": "dav64"}])";
  // In the answer the list is text inside a JSON string, so its quotes carry backslashes. The log
  // line checked further down shows the same list without them.
  std::string escaped;
  for (char c : protocols) {
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  EXPECT_EQ(test_support::unframe(r.out),
            (std::vector<std::string>{R"({"supportedSchemes": [], "protocols": ")" + escaped + "\"}",
                                      R"({"cmd_result": "Not needed"})"}));
  const auto lines = log(v5_log());
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[1].message, "\tApp Name: Kestrix Opener Host");
  EXPECT_EQ(lines[3].message, "\tCompany Name: Kestrix Software, Inc.");
  // The rpm warning has no version: one ERROR line between the identity and the discovery lines.
  EXPECT_EQ(lines[5].level, "ERROR");
  EXPECT_NE(lines[5].message.find("warning: rpmdb"), std::string::npos);
  // One place later than in a run without warnings, because the rpm line has taken index 5.
  EXPECT_EQ(lines[6].message, "\tMajor Version: 5");
  EXPECT_EQ(lines[7].message, "\tProtocol Names: " + protocols);
  // With openers found, init_anon launches through a discovered scheme, here dav64, instead of the
  // dav0 seen when the list is empty.
  bool launched = false;
  for (const auto& l : lines) launched |= l.message == "run_protocol('dav64', 'dav64:act=init_anon;ItemUrl=NONE;p')";
  EXPECT_TRUE(launched);
}

// If the tool inherited the host's standard input, its `cat` would consume the request and no
// answer would come. One answer is therefore the whole proof, and its content is not compared.
TEST_F(HostV5, DiscoveryIgnoresTheHostsOwnStandardInput) {
  // A tool that would swallow the browser's frames if it could read them.
  tool("dpkg", "cat >/dev/null; echo 'ii kestrix-opener5 5.1.1 all'\n");
  const auto r = run(frame(R"({"act": "get_protocols"})"), exe());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_EQ(test_support::unframe(r.out).size(), 1u);
}

// ---- A system with no back end ---------------------------------------------

TEST_F(Host, OtherSystemsFailDiscoveryAfterTheIdentityLines) {
  const auto r = run(frame(R"({"act": "get_protocols"})"), exe_beside_host("native_host_plan9"));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Not implemented for plan9");
  // The log lies in the working folder.
  const auto lines = log(dir_.path() / "#APP_NAME#.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].message, "\tOpener Mask: Kestrix.Lumbrook.");
  EXPECT_EQ(r.err, "Not implemented for plan9\nstart-up: discovering the opener schemes: Not implemented for plan9\n");
}

TEST_F(Host, AHostBuiltWithoutABackEndEndsItsStartUpThere) {
  // The table of none on a system the routing knows: its log lies where the
  // system puts logs, and no back end answers.
  const auto r = run(frame(R"({"act": "get_protocols"})"), exe_beside_host("native_host_none"));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // The name in the message comes from the platform the tests were built for, so the expected text
  // is put together from the build's macro instead of being fixed.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), std::string("Not implemented for ") + NATIVE_HOST_PLATFORM_ID);
  EXPECT_EQ(log().size(), 5u);
}

}  // namespace
