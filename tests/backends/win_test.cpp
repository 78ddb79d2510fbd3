// The decisions of the Windows back end, run on any host: the version mark, the
// scheme name run, the quoting, and discovery and launch over a fake table of
// registry and process calls.
#include "win.h"
#include "logging.h"
#include "unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- Version mark ---------------------------------------------------------------

TEST(WinVersionMark, FindsTheFirstVThatBeginsAMark) {
  struct Case {
    const char* friendly_app_name;
    std::optional<std::string> mark;
  };
  const Case cases[] = {
      {"Lumbrook v5.21.6001.0", "5.21.6001.0"},
      {"Lumbrook v5.21.6001", "5.21.6001"},  // three runs
      {"v1.2.3", "1.2.3"},                   // single digits
      {"v1.2.3.4.5", "1.2.3.4"},             // a fifth run is left out
      {"v1.2.3.", "1.2.3"},                  // a trailing dot is left out
      {"v1.2.3.x", "1.2.3"},
      {"v1.2.3 beta", "1.2.3"},
      {"Lumbrook v5.21.6001.0 (x86)", "5.21.6001.0"},
      {"Lumbrook Developer v5.21.6001.0", "5.21.6001.0"},  // "v" of "Developer" begins nothing
      {"Lumbrookv5.21.6001.0", "5.21.6001.0"},             // a "v" inside a word counts
      {"Driver6.1.2.3 v5.21.6001.0", "5.21.6001.0"},
      {"v5.21 then v6.1.2", "6.1.2"},  // two runs are not a mark
      {"v007.1.2", "007.1.2"},         // leading zeros are kept
      {"V5.21.6001.0", std::nullopt},  // upper case is not the mark
      {"Lumbrook 5.21.6001.0", std::nullopt},
      {"v5..21.6001", std::nullopt},
      {"v.5.21.6001", std::nullopt},
      {"v5.21.", std::nullopt},
      {"", std::nullopt},
      {"v\xd9\xa5.\xd9\xa2\xd9\xa1.\xd9\xa6", "\xd9\xa5.\xd9\xa2\xd9\xa1.\xd9\xa6"},  // Arabic-Indic digits are Nd
      {"v\xc2\xb2.1.1", std::nullopt},  // a superscript two is not a decimal digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.friendly_app_name);
    EXPECT_EQ(win::find_version_mark(c.friendly_app_name), c.mark);
  }
}

// ---- Scheme name run ----------------------------------------------------------------

TEST(WinSchemeRun, TakesTheRunBeforeDotExeAfterTheMask) {
  const std::string mask = "Kestrix.Lumbrook.";
  struct Case {
    std::string sub_key;
    std::optional<std::string> scheme;
  };
  // clang-format off
  const Case cases[] = {
      {"Kestrix.Lumbrook.dav10.exe", "dav10"},
      {"Kestrix.Lumbrook.dav_10.exe", "dav_10"},
      {"Kestrix.Lumbrook..exe", ""},                                  // an empty run
      {"Kestrix.Lumbrook.dav10.exe.old", "dav10"},                    // what follows ".exe" does not matter
      {"Kestrix.Lumbrook.dav10.exeX", "dav10"},
      {"Kestrix.Lumbrook.\xd0\xb4\xd0\xb0\xd0\xb2" "10.exe", "\xd0\xb4\xd0\xb0\xd0\xb2" "10"},  // Cyrillic letters
      {"Kestrix.Lumbrook.\xe6\x96\x87\xe6\xa1\xa3.exe", "\xe6\x96\x87\xe6\xa1\xa3"},      // CJK letters
      {"Kestrix.Lumbrook.dav\xd9\xa1\xd9\xa0.exe", "dav\xd9\xa1\xd9\xa0"},              // Arabic-Indic digits
      {"Kestrix.Lumbrook.dav\xe0\xa5\xa7.exe", "dav\xe0\xa5\xa7"},                       // Devanagari digit
      {"Kestrix.Lumbrook.dav-10.exe", std::nullopt},                  // a "-" ends the run
      {"Kestrix.Lumbrook.dav.10.exe", std::nullopt},
      {"Kestrix.Lumbrook.dav10.EXE", std::nullopt},
      {"Kestrix.Lumbrook.dav10", std::nullopt},
      {"Kestrix.Lumbrook.dav\xc2\xb2.exe", std::nullopt},              // "²" is no decimal digit
      {"Kestrix.Lumbrook.a\xcc\x81.exe", std::nullopt},                // a combining mark is no letter
      {"Kestrix.Lumbrook.x-Kestrix.Lumbrook.dav7.exe", "dav7"},       // the first place that fits
      {"kestrix.lumbrook.dav10.exe", std::nullopt},                   // letter for letter
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub_key);
    EXPECT_EQ(win::scheme_from_sub_key(c.sub_key, mask), c.scheme);
  }  // An empty mask stands everywhere: the first place followed by a run and ".exe".
  EXPECT_EQ(win::scheme_from_sub_key("ab-cd.exe", ""), "cd");
  EXPECT_EQ(win::scheme_from_sub_key(".exe", ""), "");
  EXPECT_EQ(win::scheme_from_sub_key("ab-cd", ""), std::nullopt);
}

TEST(WinScheme, WellFormedIsAnAsciiLetterThenLettersDigitsPlusMinusDot) {
  const std::pair<const char*, bool> cases[] = {
      {"dav10", true}, {"ms-word", true}, {"a+b.c-d9", true}, {"Z", true},     {"", false},           {"1dav", false},
      {"+dav", false}, {"da\\v", false},  {"dav:", false},    {"da v", false}, {"d\xc3\xa4v", false}, {"dav/10", false},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(win::is_well_formed_scheme(name), expected);
  }
}

TEST(WinOpenerPath, IsTheTextBetweenTheFirstPairOfQuotationMarks) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"C:\\Program Files\\Lumbrook\\opener.exe\" \"%1\"", "C:\\Program Files\\Lumbrook\\opener.exe"},
      {"C:\\Lumbrook\\opener.exe \"%1\"", "%1"},  // the argument's quotes are the first pair
      {"\"C:\\no end", "C:\\no end"},             // no second mark: to the end
      {"\"\" \"%1\"", ""},
      {"", ""},
  };
  for (const auto& [command, path] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(win::opener_path_from_command(command, "dav10"), path);
  }
  EXPECT_THROW(win::opener_path_from_command("C:\\Lumbrook\\opener.exe %1", "dav10"), std::runtime_error);
}

// ---- Quoting --------------------------------------------------------------------------

// The rules by which CommandLineToArgvW (and the C runtime) split a command
// line, written from their documentation: the program name ends at its closing
// quotation mark or at white space; after it, 2n backslashes before a mark give
// n and the mark toggles quoting, 2n+1 give n and a literal mark, other
// backslashes are literal, and "" inside quotes is a literal mark.
std::vector<std::string> split_command_line(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    const std::size_t close = line.find('"', i + 1);
    program = line.substr(i + 1, close == std::string::npos ? std::string::npos : close - i - 1);
    i = close == std::string::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  args.push_back(program);
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) arg += '"', ++i;
        } else {
          arg.append(n, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(WinQuoting, WritesTheSystemsArgumentRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"dav10:act=x", "\"dav10:act=x\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\"b", "\"a\\\"b\""},        // a mark after a backslash
      {"a\\b", "\"a\\b\""},          // a backslash before a letter stays single
      {"a\\\"b", "\"a\\\\\\\"b\""},  // backslashes before a mark are doubled
      {"a\\", "\"a\\\\\""},          // ... and before the closing one
      {"a\\\\", "\"a\\\\\\\\\""},
      {"\\\\server\\share\\", "\"\\\\server\\share\\\\\""},
  };
  for (const auto& [argument, quoted] : cases) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(win::quote_argument(argument), quoted);
  }
  EXPECT_EQ(win::opener_command_line("C:\\x\\opener.exe", "dav10:a b"), "\"C:\\x\\opener.exe\" \"dav10:a b\"");
}

TEST(WinQuoting, EveryUrlIsReadBackAsExactlyOneIdenticalArgument) {
  const std::string path = "C:\\Program Files\\Lumbrook\\opener.exe";
  const auto check = [&](const std::string& url) {
    const std::vector<std::string> args = split_command_line(win::opener_command_line(path, url));
    ASSERT_EQ(args.size(), 2u) << url;
    EXPECT_EQ(args[0], path);
    EXPECT_EQ(args[1], url);
  };
  for (const char* url : {"dav10:act=init_anon;ItemUrl=NONE;a b", "x:\"quoted\" and \"more\"", "x:ends\\", "x:ends\\\\",
                          "x:\\\"", "x:\t\ttabs", "x: \" \\ \" ", "x:\xe6\x96\x87 \xc3\xa9\\"}) {
    SCOPED_TRACE(url);
    check(url);
  }
  // Every text of up to four characters over the characters that matter.
  const std::string alphabet = "a \"\\\t";
  std::vector<std::string> texts = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& t : texts)
      if (t.size() == static_cast<std::size_t>(length - 1))
        for (char c : alphabet) longer.push_back(t + c);
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const std::string& t : texts) check(t);
}

TEST(WinBatchFile, TheNameEndsInBatOrCmdOnceTrailingDotsAndBlanksAreDropped) {
  // clang-format off
  const std::pair<const char*, bool> cases[] = {
      {"C:\\h\\handler.bat", true},     {"C:\\h\\HANDLER.CMD", true},  {"C:\\h\\x.BaT", true},
      {"C:\\h\\x.cmd.", true},          {"C:\\h\\x.bat .", true},      {"x.bat. . ..", true},
      {".cmd", true},                      {"C:\\h\\x.bat\\", true},      {"C:/h/x.bat/.", true},
      {"C:x.bat", true},                   {"C:\\h\\x.bat::$DATA", true}, {"C:\\h\\o.exe:s.cmd", true},
      {"C:\\h\\opener.exe", false},      {"C:\\h\\x.bat.exe", false},    {"C:\\h\\x.batch", false},
      {"C:\\h\\xbat", false},            {"C:\\h\\x.b at", false},       {"bat", false},
      {"C:\\scripts.bat\\opener.exe", false},  // only the file's own name counts
      {"C:\\h\\x.b\xef\xbd\x81t", false},           // a full-width "a" is another letter
      {"", false},                         {". .", false},
  };
  // clang-format on
  for (const auto& [path, batch] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(win::is_batch_file(path), batch);
  }
}

// Programs that run what their arguments name: with the URL as their one
// argument, or with the registered arguments dropped, the URL would choose
// what runs.
TEST(WinLauncher, IsKnownInEverySpellingTheSystemRunsItBy) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Windows\\System32\\rundll32.exe", true},
      {"C:\\WINDOWS\\SYSTEM32\\RUNDLL32.EXE", true},
      {"C:\\Windows\\System32\\rundll32", true},       // the system adds ".exe"
      {"C:\\Windows\\System32\\rundll32.exe.", true},  // it drops trailing dots and blanks
      {"C:\\Windows\\System32\\RunDll32.Exe . .", true},
      {"C:\\Windows\\System32\\rundll32. .", true},
      {"C:\\Windows\\System32\\cmd.exe\\", true},
      {"C:\\Windows\\System32\\cmd.exe::$DATA", true},  // a stream
      {"C:cmd.exe", true},                              // a drive
      {"\\\\server\\share\\wscript.exe", true},
      {"C:/Windows/System32/mshta.exe", true},
      {"C:\\Windows\\System32\\cscript.exe", true},
      {"C:\\Windows\\System32\\regsvr32.exe", true},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", true},
      {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", true},
      {"C:\\Windows\\explorer.exe", true},
      {"C:\\h\\opener.exe", false},
      {"C:\\cmd\\opener.exe", false},  // only the file's own name counts
      {"C:\\h\\cmd.exe.exe", false},   // another file
      {"C:\\h\\xcmd.exe", false},
      {"C:\\h\\cmd-helper.exe", false},
      {"C:\\h\\rundll32.dll", false},
      {"C:\\h\\cm\xc3\xa9.exe", false},
      {"", false},
  };
  for (const auto& [path, launcher] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(win::launcher_reason(path).has_value(), launcher);
  }
  // The reason names the program, for the refusal's message.
  EXPECT_THAT(std::string(win::launcher_reason("C:\\Windows\\System32\\RUNDLL32.EXE").value_or("")),
              ::testing::StartsWith("rundll32 loads the DLL its arguments name"));
}

TEST(WinAbsolutePath, IsADriveAndABackslashOrAServerAndAShare) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\h\\rec.exe", true},
      {"z:\\rec.exe", true},
      {"C:\\Program Files\\My App\\rec.exe", true},
      {"\\\\server\\share\\rec.exe", true},
      {"rec.exe", false},     // found through the search path
      {".\\rec.exe", false},  // the working folder
      {"..\\h\\rec.exe", false},
      {"C:rec.exe", false},     // the drive's working folder
      {"\\h\\rec.exe", false},  // the working folder's drive
      {"C:/h/rec.exe", false},
      {"%ProgramFiles%\\My App\\rec.exe", false},
      {"1:\\rec.exe", false},
      {"\\\\server\\share", false},
      {"\\\\server\\rec.exe", false},
      {"\\\\\\share\\rec.exe", false},   // no server
      {"\\\\server\\\\rec.exe", false},  // no share
      {"", false},
  };
  for (const auto& [path, absolute] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(win::is_absolute_path(path), absolute);
  }
}

TEST(WinUrlPlace, IsPercentOneOrPercentLBareOrQuoted) {
  // clang-format off
  const std::pair<const char*, bool> cases[] = {
      {"%1", true},       {"\"%1\"", true},  {"%L", true},       {"\"%L\"", true},     {"%l", true},
      {" \t\"%1\" ", true}, {"", false},     {"%2", false},      {"%*", false},        {"\"%1\" %*", false},
      {"%1 %1", false},   {"\"%1", false},   {"%1\"", false},    {"\"%1 \"", false},   {"'%1'", false},
      {"--url=\"%1\"", false}, {"\"--url=%1\"", false}, {"\"\"%1\"\"", false},
  };
  // clang-format on
  for (const auto& [argument, place] : cases) {
    SCOPED_TRACE(argument);
    EXPECT_EQ(win::is_url_place(argument), place);
  }
}

// The refusal of check_opener, or "" when it accepts the command.
std::string opener_refusal(const std::string& command) {
  try {
    win::check_opener(command, win::opener_path_from_command(command, "dav10"));
    return "";
  } catch (const std::runtime_error& refusal) {
    return refusal.what();
  }
}

TEST(WinCheckOpener, TakesOnlyAQuotedAbsoluteProgramFollowedByTheUrlsPlace) {
  const std::pair<const char*, const char*> accepted[] = {
      {"\"C:\\h\\rec.exe\" \"%1\"", "as the system registers a handler"},
      {"\"C:\\h\\rec.exe\" %1", "the place bare"},
      {"\"C:\\h\\rec.exe\" \"%L\"", "the long name's place"},
      {"\"C:\\h\\rec.exe\"", "no argument: nothing is dropped"},
      {"  \"C:\\Program Files\\My App\\rec.exe\"\t\"%1\"  ", "blanks around"},
      {"\"\\\\server\\share\\rec.exe\" \"%1\"", "a share"},
      {"\"C:\\h\\cmd\\rec.exe\" \"%1\"", "a folder named like a launcher"},
  };
  for (const auto& [command, why] : accepted) {
    SCOPED_TRACE(std::string(why) + ": " + command);
    EXPECT_EQ(opener_refusal(command), "");
  }
  struct Refused {
    const char* command;
    const char* refusal;
  };
  const Refused refused[] = {
      {"", "No command is registered for the scheme"},
      // An unquoted path yields its argument's "%1", which the system would
      // find as "%1.exe" beside the host or in the working folder.
      {"C:\\h\\rec.exe \"%1\"",
       "The opener '%1' is or holds a '%' placeholder or environment reference, not the "
       "registered program's path"},
      {"C:\\Program Files\\My App\\rec.exe \"%1\"", "The opener '%1' is or holds a '%'"},
      {"rec.exe --url=\"%1\"", "The opener '%1' is or holds a '%'"},
      {"\"%1\" %*", "The opener '%1' is or holds a '%'"},  // the system's exefile
      {"\"%ProgramFiles%\\My App\\rec.exe\" \"%1\"", "The opener '%ProgramFiles%\\My App\\rec.exe' is or holds a '%'"},
      {"\"C:\\h\\rec%20.exe\" \"%1\"", "is or holds a '%'"},
      {"\"handler.exe\" \"%1\"",
       "The opener 'handler.exe' is not an absolute path (a drive letter and \":\\\", or "
       "\"\\\\server\\share\\\"), so the system would search for it"},
      {"\"C:handler.exe\" \"%1\"", "The opener 'C:handler.exe' is not an absolute path"},
      {"\"\\h\\handler.exe\" \"%1\"", "is not an absolute path"},
      {"\"\" \"%1\"", "The opener '' is not an absolute path"},
      {"C:\\h\\x \"C:\\h\\rec.exe\" \"%1\"",
       "The registered command does not begin with its program in quotation marks: C:\\h\\x \"C:\\h\\rec.exe\" \"%1\""},
      {"\"C:\\Windows\\System32\\rundll32.exe\" \"C:\\Windows\\System32\\shell32.dll\",Control_RunDLL \"%1\"",
       "The opener 'C:\\Windows\\System32\\rundll32.exe' is not started: rundll32 loads the DLL its arguments name "
       "and calls the function they name, so the URL would choose what runs"},
      {"\"C:\\Windows\\System32\\rundll32.exe\" \"%1\"", "rundll32 loads the DLL"},  // even with the URL alone
      {"\"C:\\Windows\\System32\\wscript.exe\" \"C:\\h\\handler.js\" \"%1\"", "wscript, the script host, runs"},
      {"\"C:\\Windows\\System32\\cmd.exe\" /c \"C:\\h\\x.bat\" \"%1\"", "cmd, the command interpreter, runs"},
      {"\"C:\\Windows\\System32\\mshta.exe\" \"%1\"", "mshta runs"},
      {"\"C:\\h\\handler.bat\" \"%1\"", "The opener 'C:\\h\\handler.bat' is a batch file and is not started"},
      {"\"C:\\h\\rec.exe\" --open \"%1\"",
       "The registered command holds arguments other than the URL's place, which the launch would drop: "
       "\"C:\\h\\rec.exe\" --open \"%1\""},
      {"\"C:\\h\\rec.exe\" \"%1\" %*", "holds arguments other than the URL's place"},
      {"\"C:\\h\\rec.exe\" \"%1\" \"%1\"", "holds arguments other than the URL's place"},
      {"\"C:\\h\\rec.exe\" \"--url=%1\"", "holds arguments other than the URL's place"},
      {"\"C:\\h\\rec.exe\" /profile", "holds arguments other than the URL's place"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.command);
    EXPECT_THAT(opener_refusal(r.command), HasSubstr(r.refusal));
  }
}

TEST(WinRegistryString, TakesStringDataAsStoredUpToItsFirstNul) {
  const auto utf16le = [](const std::u16string& s) {
    std::string bytes;
    for (char16_t u : s) bytes += static_cast<char>(u & 0xFF), bytes += static_cast<char>(u >> 8);
    return bytes;
  };
  EXPECT_EQ(win::registry_string({win::reg_sz, utf16le(u"abc") + std::string(2, '\0')}), u"abc");
  EXPECT_EQ(win::registry_string({win::reg_sz, utf16le(u"abc")}), u"abc");                     // stored without its NUL
  EXPECT_EQ(win::registry_string({win::reg_sz, utf16le(u"ab") + "c"}), u"ab");                 // an odd last byte
  EXPECT_EQ(win::registry_string({win::reg_expand_sz, utf16le(u"%TEMP%\\x")}), u"%TEMP%\\x");  // not expanded
  EXPECT_EQ(win::registry_string({win::reg_sz, utf16le(u"a") + std::string(2, '\0') + utf16le(u"b")}), u"a");
  EXPECT_EQ(win::registry_string({win::reg_sz, ""}), u"");
  EXPECT_EQ(win::registry_string({4 /* REG_DWORD */, std::string(4, '\1')}), std::nullopt);
  EXPECT_EQ(win::registry_string({7 /* REG_MULTI_SZ */, utf16le(u"a") + std::string(4, '\0')}), std::nullopt);
}

// ---- A fake system ---------------------------------------------------------------------

struct FakeKey {
  std::map<std::u16string, win::RegistryValue> values;
  std::vector<std::u16string> sub_keys;  // enumeration order
  bool denied = false;                   // opening it is refused
};

// One registry and process table per test, reached by the plain function
// pointers of SystemCalls. Launch threads call it at the same time: the
// counters are atomic and `created` has a lock; the keys are only read then.
struct FakeSystem {
  std::map<std::u16string, FakeKey> keys;  // full paths under HKCR
  std::atomic<int> open_keys{0};
  std::atomic<int> opens{0};
  std::mutex created_lock;
  std::vector<std::uint32_t> broken_indexes;  // sub_key_name fails there
  std::uint32_t extra_count = 0;              // count_sub_keys reports this many more
  std::vector<std::pair<std::u16string, std::uint32_t>> created;
  std::optional<std::uint32_t> refuse_breakaway_with;  // error code for a breakaway start
  std::optional<std::uint32_t> refuse_every_start_with;
  std::uint32_t exit_code = 0;
  std::atomic<int> wait_ms{0};
  std::atomic<int> open_processes{0};
  std::map<std::u16string, std::uint32_t> files;  // path -> attributes; any other path is missing
};
FakeSystem* fake = nullptr;

struct FakeHandle {
  std::u16string path;
};

std::string utf16le(const std::u16string& s) {
  std::string bytes;
  for (char16_t u : s) bytes += static_cast<char>(u & 0xFF), bytes += static_cast<char>(u >> 8);
  return bytes + std::string(2, '\0');
}

const win::SystemCalls fake_calls = {
    [](win::KeyHandle parent, const std::u16string& path) -> win::KeyHandle {
      const std::u16string full = parent ? static_cast<FakeHandle*>(parent)->path + u"\\" + path : path;
      ++fake->opens;
      auto it = fake->keys.find(full);
      if (it == fake->keys.end()) throw win::SystemError(2, "The system cannot find the file specified.");
      if (it->second.denied) throw win::SystemError(5, "Access is denied.");
      ++fake->open_keys;
      return new FakeHandle{full};
    },
    [](win::KeyHandle key) {
      --fake->open_keys;
      delete static_cast<FakeHandle*>(key);
    },
    [](win::KeyHandle key) -> std::uint32_t {
      return static_cast<std::uint32_t>(fake->keys.at(static_cast<FakeHandle*>(key)->path).sub_keys.size()) +
             fake->extra_count;
    },
    [](win::KeyHandle key, std::uint32_t index) -> std::u16string {
      const auto& sub_keys = fake->keys.at(static_cast<FakeHandle*>(key)->path).sub_keys;
      for (auto broken : fake->broken_indexes)
        if (broken == index) throw win::SystemError(5, "Access is denied.");
      if (index >= sub_keys.size()) throw win::SystemError(259, "No more data is available.");
      return sub_keys[index];
    },
    [](win::KeyHandle key, const std::u16string& name) -> win::RegistryValue {
      const auto& values = fake->keys.at(static_cast<FakeHandle*>(key)->path).values;
      auto it = values.find(name);
      if (it == values.end()) throw win::SystemError(2, "The system cannot find the file specified.");
      return it->second;
    },
    [](std::u16string& command_line, std::uint32_t flags) -> win::ProcessHandle {
      {
        std::lock_guard lock(fake->created_lock);
        fake->created.emplace_back(command_line, flags);
      }
      if (fake->refuse_every_start_with) throw win::SystemError(*fake->refuse_every_start_with, "refused");
      if ((flags & win::create_breakaway_from_job) && fake->refuse_breakaway_with)
        throw win::SystemError(*fake->refuse_breakaway_with, "Access is denied.");
      ++fake->open_processes;
      return new int(0);
    },
    [](win::ProcessHandle) -> std::uint32_t {
      std::this_thread::sleep_for(std::chrono::milliseconds(fake->wait_ms.load()));
      return fake->exit_code;
    },
    [](win::ProcessHandle process) {
      --fake->open_processes;
      delete static_cast<int*>(process);
    },
    [](const std::u16string& path) -> std::uint32_t {
      auto it = fake->files.find(path);
      if (it == fake->files.end()) throw win::SystemError(2, "The system cannot find the file specified.");
      return it->second;
    },
};

win::RegistryValue sz(const std::u16string& text) { return {win::reg_sz, utf16le(text)}; }

class WinFakeSystem : public ::testing::Test {
 protected:
  void SetUp() override { fake = &system; }
  void TearDown() override {
    win::wait_for_launch_threads();
    EXPECT_EQ(system.open_keys, 0) << "every opened key is closed";
    EXPECT_EQ(system.open_processes.load(), 0) << "every process handle is closed";
    fake = nullptr;
  }
  void command(const std::u16string& scheme, win::RegistryValue value) {
    system.keys[scheme + u"\\shell\\open\\command"].values[u""] = std::move(value);
  }
  // A URL scheme as the system registers one: "URL Protocol" on its key and
  // the open command, whose program is a file that is there.
  void url_scheme(const std::u16string& scheme, const std::u16string& command_text, const std::u16string& program) {
    system.keys[scheme].values[u"URL Protocol"] = sz(u"");
    command(scheme, sz(command_text));
    system.files[program] = file_attribute_archive;
  }
  static constexpr std::uint32_t file_attribute_archive = 0x20;
  void application(const std::u16string& name, std::optional<win::RegistryValue> friendly) {
    system.keys[u"Applications"].sub_keys.push_back(name);
    FakeKey& key = system.keys[u"Applications\\" + name];
    if (friendly) key.values[u"FriendlyAppName"] = *friendly;
  }
  FakeSystem system;
};

TEST_F(WinFakeSystem, SupportedSchemesAreThoseWithANonEmptyCommandInTableOrder) {
  command(u"ms-infopath", sz(u"\"C:\\o\\infopath.exe\" \"%1\""));
  command(u"ms-word", sz(u"\"C:\\o\\word.exe\" \"%1\""));
  command(u"ms-excel", sz(u""));                                                   // empty
  system.keys[u"ms-powerpoint\\shell\\open\\command"];                             // no default value
  command(u"ms-visio", {4, std::string(4, '\0')});                                 // not a string
  command(u"ms-access", {win::reg_expand_sz, utf16le(u"%ProgramFiles%\\a.exe")});  // as stored
  command(u"ms-project", sz(u"x"));
  system.keys[u"ms-project\\shell\\open\\command"].denied = true;  // access denied
  EXPECT_THAT(win::get_supported_schemes_from_registry(fake_calls), ElementsAre("ms-word", "ms-access", "ms-infopath"));
}

TEST_F(WinFakeSystem, NoOfficeSchemeRegisteredGivesAnEmptyList) {
  EXPECT_TRUE(win::get_supported_schemes_from_registry(fake_calls).empty());
}

TEST_F(WinFakeSystem, OpenerRegistrationsOfTheOwnMajorVersionInEnumerationOrder) {
  application(u"Other.App.exe", sz(u"no mark here, not an opener"));
  application(u"Kestrix.Lumbrook.dav10.exe", sz(u"Lumbrook v5.21.6001.0"));
  application(u"Kestrix.Lumbrook.dav9.exe", sz(u"Lumbrook v4.9.1.0"));              // another major version
  application(u"kestrix.lumbrook.dav11.exe", sz(u"no mark, another letter case"));  // not an opener
  application(u"Kestrix.Lumbrook.dav12.exe.old", {{win::reg_expand_sz, utf16le(u"Developer v5.1.2 %X%")}});
  application(u"Kestrix.Lumbrook.dav10.exe ", sz(u"Lumbrook v5.22.1.0.9"));      // the same scheme again
  application(u"Kestrix.Lumbrook..exe", sz(u"v5.0.0"));                          // an empty scheme name
  application(u"Kestrix.Lumbrook.\u0434\u0430\u0432\u0661.exe", sz(u"v5.1.1"));  // Cyrillic, Arabic-Indic
  application(u"Kestrix.Lumbrook.missing.exe", std::nullopt);                    // no FriendlyAppName
  application(u"Kestrix.Lumbrook.number.exe", {{4, std::string(4, '\0')}});      // not a string
  application(u"Kestrix.Lumbrook.dav-13.exe", sz(u"v5.1.1"));                    // no scheme run
  application(u"Kestrix.Lumbrook.v05.exe", sz(u"v05.1.1"));                      // "05" is not "5"
  const discovery::ProtocolList expected = {
      {"5.21.6001.0", "dav10"},
      {"5.1.2", "dav12"},
      {"5.22.1.0", "dav10"},
      {"5.0.0", ""},
      {"5.1.1", "\xd0\xb4\xd0\xb0\xd0\xb2\xd9\xa1"},
  };
  EXPECT_EQ(win::get_protocols_from_registry(fake_calls, "5", "Kestrix.Lumbrook."), expected);
}

TEST_F(WinFakeSystem, RegistryFailuresSkipTheirIndexOnly) {
  application(u"Kestrix.Lumbrook.dav1.exe", sz(u"v5.1.1"));
  application(u"Kestrix.Lumbrook.dav2.exe", sz(u"v5.2.2"));
  application(u"Kestrix.Lumbrook.dav3.exe", sz(u"v5.3.3"));
  system.keys[u"Applications\\Kestrix.Lumbrook.dav3.exe"].denied = true;
  system.broken_indexes = {0};
  system.extra_count = 2;  // the count was taken before two sub-keys went away
  const discovery::ProtocolList expected = {{"5.2.2", "dav2"}};
  EXPECT_EQ(win::get_protocols_from_registry(fake_calls, "5", "Kestrix.Lumbrook."), expected);
}

TEST_F(WinFakeSystem, ARegistrationWithoutAVersionMarkEndsTheDiscovery) {
  application(u"Kestrix.Lumbrook.dav10.exe", sz(u"Lumbrook v5.21.6001.0"));
  application(u"Kestrix.Lumbrook.dav11.exe", sz(u"Lumbrook Viewer 5.21"));
  application(u"Kestrix.Lumbrook.dav12.exe", sz(u"Lumbrook v5.21.6001.0"));
  try {
    win::get_protocols_from_registry(fake_calls, "5", "Kestrix.Lumbrook.");
    FAIL() << "no failure";
  } catch (const win::SystemError&) {
    FAIL() << "reported as a registry failure";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "Can't get version from: Lumbrook Viewer 5.21 ");
  }
  // The mark of another major version is searched too: no mark, no discovery.
  EXPECT_THROW(win::get_protocols_from_registry(fake_calls, "4", "Kestrix.Lumbrook."), std::runtime_error);
}

TEST_F(WinFakeSystem, AnApplicationsKeyThatCannotBeOpenedEndsTheDiscoveryWithTheSystemsDescription) {
  try {
    win::get_protocols_from_registry(fake_calls, "5", "Kestrix.Lumbrook.");
    FAIL() << "no failure";
  } catch (const win::SystemError& failure) {
    EXPECT_EQ(failure.code(), 2u);
    EXPECT_STREQ(failure.what(), "The system cannot find the file specified.");
  }
  system.keys[u"Applications"].denied = true;
  EXPECT_THROW(win::get_protocols_from_registry(fake_calls, "5", "Kestrix.Lumbrook."), win::SystemError);
}

TEST_F(WinFakeSystem, OpenerPathLookUp) {
  command(u"dav10", sz(u"\"C:\\Lumbrook\\opener.exe\" \"%1\""));
  command(u"empty", sz(u""));
  command(u"unquoted", sz(u"C:\\Lumbrook\\opener.exe \"%1\""));
  command(u"bare", sz(u"C:\\Lumbrook\\opener.exe %1"));
  command(u"number", {4, std::string(4, '\0')});
  command(u"expand", {win::reg_expand_sz, utf16le(u"\"%ProgramFiles%\\o.exe\" \"%1\"")});
  EXPECT_EQ(win::get_opener_path_from_registry(fake_calls, "dav10"), "C:\\Lumbrook\\opener.exe");
  EXPECT_EQ(win::get_opener_path_from_registry(fake_calls, "expand"), "%ProgramFiles%\\o.exe");
  EXPECT_EQ(win::get_opener_path_from_registry(fake_calls, "unquoted"), "%1");
  EXPECT_EQ(win::get_opener_path_from_registry(fake_calls, "empty"), "");
  EXPECT_EQ(win::get_opener_path_from_registry(fake_calls, "missing"), "");
  EXPECT_THROW(win::get_opener_path_from_registry(fake_calls, "bare"), std::runtime_error);
  EXPECT_THROW(win::get_opener_path_from_registry(fake_calls, "number"), std::runtime_error);
  const int opens = system.opens;
  EXPECT_EQ(win::get_opener_path_from_registry(fake_calls, "dav10\\shell"), "");  // not looked up at all
  EXPECT_EQ(win::get_opener_path_from_registry(fake_calls, ""), "");
  EXPECT_EQ(system.opens, opens);
}

TEST_F(WinFakeSystem, TheOpenerBreaksAwayFromTheJobOrStartsInsideItWhenTheJobForbidsIt) {
  const std::u16string expected = u"\"C:\\o.exe\" \"dav10:x\"";
  std::u16string command_line = expected;
  const std::uint32_t both = win::detached_process | win::create_breakaway_from_job;

  win::ProcessHandle p = win::start_opener(fake_calls, command_line);
  fake_calls.close_process(p);
  EXPECT_THAT(system.created, ElementsAre(std::pair{expected, both}));

  system.created.clear();
  system.refuse_breakaway_with = win::error_access_denied;
  p = win::start_opener(fake_calls, command_line);
  fake_calls.close_process(p);
  EXPECT_THAT(system.created, ElementsAre(std::pair{expected, both}, std::pair{expected, win::detached_process}));

  // Any other refusal is the launch's failure: no second try.
  system.created.clear();
  system.refuse_breakaway_with = 2;
  EXPECT_THROW(win::start_opener(fake_calls, command_line), win::SystemError);
  EXPECT_EQ(system.created.size(), 1u);
}

// The launch thread logs through the shared logger: one for the whole binary.
class WinLaunch : public WinFakeSystem {
 protected:
  static void SetUpTestSuite() {
    dir = new test_support::TempDir();
    unsetenv("KESTRIX_LOGLEVEL");
    logging::configure_logger(logger, (dir->path() / "launch.log").string());
  }
  static void TearDownTestSuite() {
    logger.file.reset();
    delete dir;
  }
  static std::vector<std::string> log_messages() {
    std::vector<std::string> messages;
    for (const auto& line : test_support::parse_log(test_support::read_file(dir->path() / "launch.log")))
      messages.push_back(line.level + " " + line.message);
    return messages;
  }
  void SetUp() override {
    WinFakeSystem::SetUp();
    test_support::write_file(dir->path() / "launch.log", "");
  }
  static inline logging::Logger logger = [] {
    logging::Logger named;
    named.name = "native_host";
    return named;
  }();
  static inline test_support::TempDir* dir = nullptr;
};

TEST_F(WinLaunch, AnswersAtOnceAndLogsTheCommandAndTheUnsignedExitCode) {
  url_scheme(u"dav10", u"\"C:\\Lumbrook\\opener.exe\" \"%1\"", u"C:\\Lumbrook\\opener.exe");
  system.exit_code = 0xC0000005;
  system.wait_ms = 300;
  EXPECT_EQ(win::open_protocol(fake_calls, "dav10", "dav10:a \"b\" c\\"), "Success");
  EXPECT_THAT(log_messages(), Not(Contains(HasSubstr("Opener returned"))));  // the answer did not wait
  win::wait_for_launch_threads();
  EXPECT_THAT(log_messages(), ElementsAre("DEBUG \"C:\\Lumbrook\\opener.exe\" \"dav10:a \\\"b\\\" c\\\\\"",
                                          "INFO Opener returned, 3221225477"));
  ASSERT_EQ(system.created.size(), 1u);
  EXPECT_EQ(system.created[0].first, u"\"C:\\Lumbrook\\opener.exe\" \"dav10:a \\\"b\\\" c\\\\\"");
}

TEST_F(WinLaunch, AFailureEndsOnlyItsThreadOnStandardError) {
  command(u"bare", sz(u"C:\\Lumbrook\\opener.exe %1"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(win::open_protocol(fake_calls, "bare", "bare:x"), "Success");
  win::wait_for_launch_threads();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("names no executable in quotation marks"));
  EXPECT_TRUE(log_messages().empty()) << "the look-up fails before the DEBUG line";

  // No command registered, a scheme with a backslash, or a start that the
  // system refuses: after the DEBUG line.
  url_scheme(u"dav10", u"\"C:\\o.exe\" \"%1\"", u"C:\\o.exe");
  system.refuse_every_start_with = 2;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(win::open_protocol(fake_calls, "nothing", "nothing:x"), "Success");
  EXPECT_EQ(win::open_protocol(fake_calls, "a\\b", "a\\b:x"), "Success");
  EXPECT_EQ(win::open_protocol(fake_calls, "dav10", "dav10:x"), "Success");
  win::wait_for_launch_threads();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("Launch of 'nothing' failed: HKEY_CLASSES_ROOT\\nothing has no \"URL Protocol\" value"));
  EXPECT_THAT(err, HasSubstr("Launch of 'a\\b' failed: 'a\\b' is not a URL scheme's name"));
  EXPECT_THAT(err, HasSubstr("Launch of 'dav10' failed: refused\n"));
  EXPECT_THAT(log_messages(), ::testing::UnorderedElementsAre("DEBUG \"\" \"nothing:x\"", "DEBUG \"\" \"a\\b:x\"",
                                                              "DEBUG \"C:\\o.exe\" \"dav10:x\""));
  EXPECT_EQ(system.created.size(), 1u) << "only dav10 was tried";
}

TEST_F(WinLaunch, ManyLaunchesRunAtOnceAndAreAllAwaited) {
  url_scheme(u"dav10", u"\"C:\\o.exe\" \"%1\"", u"C:\\o.exe");
  system.wait_ms = 100;
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(win::open_protocol(fake_calls, "dav10", "dav10:" + std::to_string(i)), "Success");
  win::wait_for_launch_threads();
  int returned = 0;
  for (const auto& m : log_messages()) returned += m == "INFO Opener returned, 0";
  EXPECT_EQ(returned, 20);
}

// What the registry names is refused after the DEBUG line, as a start that
// fails is, so that the log shows the command line that was not started.
TEST_F(WinLaunch, OnlyTheRegisteredProgramOfAUrlSchemeIsStarted) {
  struct Case {
    std::string name;
    std::optional<win::RegistryValue> url_protocol;
    win::RegistryValue command;
    std::map<std::u16string, std::uint32_t> files;
    std::string refusal;  // empty when the opener is started
  };
  const auto expand = [](const std::u16string& text) { return win::RegistryValue{win::reg_expand_sz, utf16le(text)}; };
  const std::string no_url_protocol =
      "HKEY_CLASSES_ROOT\\davx has no \"URL Protocol\" value, so it is no URL "
      "scheme's registration";
  // clang-format off
  const Case cases[] = {
      {"a handler as the system registers it", sz(u""), sz(u"\"C:\\h\\rec.exe\" \"%1\""),
       {{u"C:\\h\\rec.exe", 0x20}}, ""},
      {"a read-only program, URL Protocol of another type", win::RegistryValue{4, std::string(4, '\0')},
       sz(u"\"C:\\h\\rec.exe\" %1"), {{u"C:\\h\\rec.exe", 0x01}}, ""},
      {"an empty URL Protocol of no type", win::RegistryValue{0, ""}, sz(u"\"C:\\h\\rec.exe\""),
       {{u"C:\\h\\rec.exe", 0x20}}, ""},
      {"exefile: no URL Protocol", std::nullopt, sz(u"\"%1\" %*"), {}, no_url_protocol},
      {"txtfile: no URL Protocol, a program that is there", std::nullopt,
       expand(u"\"C:\\windows\\notepad.exe\" \"%1\""), {{u"C:\\windows\\notepad.exe", 0x20}}, no_url_protocol},
      {"no program file", sz(u""), sz(u"\"C:\\h\\gone.exe\" \"%1\""), {},
       "The opener 'C:\\h\\gone.exe' cannot be found: The system cannot find the file specified."},
      {"a folder", sz(u""), sz(u"\"C:\\h\\rec.exe\" \"%1\""), {{u"C:\\h\\rec.exe", 0x10}},
       "The opener 'C:\\h\\rec.exe' is a folder"},
      {"an unquoted path, %1.exe planted", sz(u""), sz(u"C:\\h\\rec.exe \"%1\""),
       {{u"C:\\h\\rec.exe", 0x20}, {u"%1", 0x20}, {u"%1.exe", 0x20}}, "The opener '%1' is or holds a '%'"},
      {"an expandable path", sz(u""), expand(u"\"%ProgramFiles%\\My App\\rec.exe\" \"%1\""),
       {{u"%ProgramFiles%\\My App\\rec.exe", 0x20}}, "The opener '%ProgramFiles%\\My App\\rec.exe' is or holds"},
      {"a relative path", sz(u""), sz(u"\"handler.exe\" \"%1\""), {{u"handler.exe", 0x20}},
       "The opener 'handler.exe' is not an absolute path"},
      {"rundll32 and a DLL", sz(u""),
       sz(u"\"C:\\Windows\\System32\\rundll32.exe\" \"C:\\Windows\\System32\\shell32.dll\",Control_RunDLL \"%1\""),
       {{u"C:\\Windows\\System32\\rundll32.exe", 0x20}}, "The opener 'C:\\Windows\\System32\\rundll32.exe' is not started"},
      {"arguments the launch would drop", sz(u""), sz(u"\"C:\\h\\rec.exe\" --profile x \"%1\""),
       {{u"C:\\h\\rec.exe", 0x20}}, "The registered command holds arguments other than the URL's place"},
  };
  // clang-format on
  const std::string url = "davx:item \"1\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // an empty log
    system.keys.clear();
    system.created.clear();
    if (c.url_protocol) system.keys[u"davx"].values[u"URL Protocol"] = *c.url_protocol;
    command(u"davx", c.command);
    system.files = c.files;
    ::testing::internal::CaptureStderr();
    win::open_protocol_thread(fake_calls, "davx", url);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string program =
        win::opener_path_from_command(unicode::from_utf16(*win::registry_string(c.command)), "davx");
    const std::string line = win::opener_command_line(program, url);
    if (c.refusal.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_THAT(system.created, ElementsAre(std::pair{unicode::to_utf16(line),
                                                        win::detached_process | win::create_breakaway_from_job}));
      EXPECT_THAT(log_messages(), ElementsAre("DEBUG " + line, "INFO Opener returned, 0"));
    } else {
      EXPECT_THAT(err, ::testing::StartsWith("Launch of 'davx' failed: " + c.refusal));
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
      EXPECT_TRUE(system.created.empty());
      EXPECT_THAT(log_messages(), ElementsAre("DEBUG " + line));
    }
  }
}

// A batch-file opener would run through the command interpreter, where a URL
// such as this one ends the argument and runs a command of its own.
TEST_F(WinLaunch, ABatchFileOpenerIsNeverStarted) {
  const std::u16string paths[] = {u"C:\\h\\handler.bat", u"C:\\h\\HANDLER.CMD", u"C:\\h\\handler.bat.",
                                  u"C:\\h\\handler.Bat . "};
  const std::string url = "davbat:x\\\" & echo INJECTED> C:\\pwned.txt & rem \\\"";
  for (const std::u16string& path : paths) {
    const std::string path8(path.begin(), path.end());
    SCOPED_TRACE(path8);
    SetUp();  // an empty log
    url_scheme(u"davbat", u"\"" + path + u"\" \"%1\"", path);
    ::testing::internal::CaptureStderr();
    win::open_protocol_thread(fake_calls, "davbat", url);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Launch of 'davbat' failed: The opener '" + path8 +
                  "' is a batch file and is not started: the command interpreter that would run it expands and "
                  "splits the URL even inside quotation marks\n");
    EXPECT_TRUE(system.created.empty());
    // The command line is logged as before any start, so that the log shows what was refused.
    EXPECT_THAT(log_messages(), ElementsAre("DEBUG " + win::opener_command_line(path8, url)));
  }
  // A folder name that looks like a batch file does not make its program one.
  SetUp();
  url_scheme(u"dav10", u"\"C:\\scripts.bat\\opener.exe\" \"%1\"", u"C:\\scripts.bat\\opener.exe");
  win::open_protocol_thread(fake_calls, "dav10", "dav10:x");
  EXPECT_EQ(system.created.size(), 1u);
  EXPECT_THAT(log_messages(), Contains("INFO Opener returned, 0"));
}

// The system ends a command line at a NUL and cuts one over its limit short:
// either would hand the opener another URL than the one logged.
TEST_F(WinLaunch, AUrlWithANulOrACommandLineOverTheLimitStartsNothing) {
  url_scheme(u"dav10", u"\"C:\\o.exe\" \"%1\"", u"C:\\o.exe");
  // The URL's room at the limit: the command line around an empty URL and its NUL take the rest.
  const std::size_t room = win::max_command_line_units - (win::opener_command_line("C:\\o.exe", "").size() + 1);
  const std::string ascii = "dav10:" + std::string(room - 6, 'a');
  // Four bytes but two UTF-16 units each, and "\xc3\xa9" two bytes but one unit: the
  // limit is in units, neither in bytes nor in characters.
  std::string wide = "dav10:\xc3\xa9";
  for (std::size_t units = 7; units < room; units += 2) wide += "\xf0\x9f\x98\x80";
  ASSERT_EQ(unicode::to_utf16(wide).size(), room);
  ASSERT_EQ(unicode::to_utf16(ascii).size(), room);

  struct Case {
    std::string name;
    std::string url;
    std::string refusal;  // empty when the opener is started
  };
  const std::string over =
      "The opener's command line is 32768 UTF-16 units long with its terminating NUL, over the "
      "system's limit of 32767";
  const Case cases[] = {
      {"ascii at the limit", ascii, ""},
      {"ascii one over", ascii + "a", over},
      {"non-BMP at the limit", wide, ""},
      {"non-BMP one over", wide + "a", over},
      {"NUL", std::string("dav10:abc\0def", 13),
       "The URL holds a NUL character, which would end the opener's command line there"},
      {"NUL at the end", std::string("dav10:abc\0", 10),
       "The URL holds a NUL character, which would end the opener's command line there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // an empty log
    system.created.clear();
    ::testing::internal::CaptureStderr();
    win::open_protocol_thread(fake_calls, "dav10", c.url);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.refusal.empty()) {
      EXPECT_EQ(err, "");
      ASSERT_EQ(system.created.size(), 1u);
      EXPECT_EQ(system.created[0].first, unicode::to_utf16(win::opener_command_line("C:\\o.exe", c.url)));
      EXPECT_EQ(system.created[0].first.size() + 1, win::max_command_line_units);
      EXPECT_THAT(log_messages(), Contains("INFO Opener returned, 0"));
    } else {
      EXPECT_EQ(err, "Launch of 'dav10' failed: " + c.refusal + "\n");
      EXPECT_TRUE(system.created.empty());
      EXPECT_THAT(log_messages(), Not(Contains(HasSubstr("Opener returned"))));
    }
  }
}

// A URL that no command line can hold, whatever the program, is refused as
// the launch is asked for: no thread, no look-up, no DEBUG line of its size.
TEST_F(WinLaunch, AUrlTooLongForAnyCommandLineIsRefusedAtOnceWithoutALogLine) {
  url_scheme(u"dav10", u"\"C:\\o.exe\" \"%1\"", u"C:\\o.exe");
  // In the shortest command line, "" "<url>" and its NUL.
  const std::size_t room = win::max_command_line_units - 6;
  std::string wide = "dav10:";  // two UTF-16 units in four bytes each
  for (std::size_t units = 6; units + 2 <= room; units += 2) wide += "\xf0\x9f\x98\x80";
  if (unicode::utf16_length(wide) < room) wide += "b";
  ASSERT_EQ(unicode::utf16_length(wide), room);
  struct Case {
    std::string name;
    std::string url;
    std::string refusal;  // of open_protocol itself; empty when the thread takes the URL
  };
  const std::string too_long =
      "Launch of 'dav10' failed: The URL is 32762 UTF-16 units long: in quotation marks "
      "after a program's path and a blank it is over the system's command-line limit of "
      "32767\n";
  const Case cases[] = {
      {"ascii, one over", "dav10:" + std::string(room - 5, 'a'), too_long},
      {"non-BMP, one over", wide + "b", too_long},
      {"ascii at the room", "dav10:" + std::string(room - 6, 'a'), ""},
      {"non-BMP at the room", wide, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    system.created.clear();
    const int opens = system.opens;
    // One capture from the request to the thread's end: a thread that writes
    // before a second capture began would write past it.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(win::open_protocol(fake_calls, "dav10", std::string(c.url)), "Success");
    win::wait_for_launch_threads();
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(system.created.empty());
    if (!c.refusal.empty()) {
      EXPECT_EQ(written, c.refusal);
      EXPECT_EQ(system.opens, opens) << "nothing is looked up";
      EXPECT_TRUE(log_messages().empty());
    } else {
      // The program's path and its quotation marks make it too long on the thread, after the DEBUG line.
      EXPECT_THAT(written,
                  ::testing::StartsWith("Launch of 'dav10' failed: The opener's command line is 32775 UTF-16 units"));
      EXPECT_THAT(log_messages(), ElementsAre(::testing::StartsWith("DEBUG \"C:\\o.exe\" \"dav10:")));
    }
  }
  // Without a ":" the whole URL is the scheme: the message names its first
  // characters, as many as a registry key's name may hold, whole.
  const std::string scheme = std::string(254, 'a') + "\xc3\xa9" + std::string(room, 'b');
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(win::open_protocol(fake_calls, scheme, std::string(scheme)), "Success");
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      ::testing::StartsWith("Launch of '" + std::string(254, 'a') + "...' failed: The URL is 33016 UTF-16 units"));
}

}  // namespace
