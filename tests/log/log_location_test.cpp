// Where the log lies: its names, the absolute-path rule of each system, and
// the one place that the host's start-up and the registration check both take
// from the environment.
#include "log_location.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Missing = log_location::Place::Missing;

// Both names turn each blank into an underscore, without trimming or merging blanks. The file name
// keeps the whole text and its case, while the folder name stops at the first comma, lowers ASCII
// letters and gets a leading dot.
TEST(LogLocation, NamesComeFromTheProductIdentity) {
  struct Case {
    std::string text, file, folder;
  };
  // "Kestrix Software, Inc." keeps its final period before ".log", hence the two dots, while its
  // folder comes only from "Kestrix Software". With nothing before the comma, or no text at all,
  // the folder name is a bare ".".
  const Case cases[] = {
      {"Kestrix Software, Inc.", "Kestrix_Software,_Inc..log", ".kestrix_software"},
      {"Kestrix Opener Host", "Kestrix_Opener_Host.log", ".kestrix_opener_host"},
      {"  Two  Blanks", "__Two__Blanks.log", ".__two__blanks"},
      {"\xc3\x89t\xc3\xa9 Co", "\xc3\x89t\xc3\xa9_Co.log", ".\xc3\x89t\xc3\xa9_co"},  // only ASCII is lowered
      {",Inc.", ",Inc..log", "."},
      {"", ".log", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(log_location::file_name(c.text), c.file);
    EXPECT_EQ(log_location::folder_name(c.text), c.folder);
  }
}

// The system is an argument, so the rules of all three are checked wherever the test runs.
TEST(LogLocation, AnAbsolutePathByEachSystemsRule) {
  struct Case {
    std::string path;
    // One column serves both Linux and Darwin, which must agree on every path.
    bool windows, posix;
  };
  // Windows wants an ASCII letter, a colon and a separator, or two leading separators of either
  // kind, even mixed as in "\\/". "C:Temp" depends on the drive's current folder and "\\Temp" on
  // the current drive, so neither counts. POSIX asks only for a leading slash, which is why
  // "//server/share" is absolute under both rules.
  const Case cases[] = {
      {"C:\\Temp", true, false},
      {"c:/temp", true, false},
      {"C:\\", true, false},
      {"z:/", true, false},
      {"\\\\server\\share", true, false},
      {"//server/share", true, true},
      {"\\/", true, false},
      {"C:", false, false},
      {"C:Temp", false, false},
      {"1:\\Temp", false, false},
      {"\xc3\x89:\\Temp", false, false},
      {"\\Temp", false, false},
      {"/tmp", false, true},
      {"/", false, true},
      {"//", true, true},
      {"tmp", false, false},
      {"~/tmp", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(log_location::is_absolute("Windows", c.path), c.windows);
    EXPECT_EQ(log_location::is_absolute("Linux", c.path), c.posix);
    EXPECT_EQ(log_location::is_absolute("Darwin", c.path), c.posix);
  }
}

TEST(LogLocation, ThePlaceFollowsTempOnWindowsAndHomeOnLinuxAndDarwin) {
  struct Case {
    const char* label;
    std::string system;
    // Stands in for the process environment: a name not in the map is unset, while an empty value
    // is set, and the two must end as different kinds of Missing.
    std::map<std::string, std::string> env;
    std::string variable;
    // Missing::no means a place was found, even where no variable is needed.
    Missing missing;
    // Both stay empty when the variable is unset or not absolute. An empty folder alone is no
    // failure: on "Plan9" the file is a bare name in the working folder.
    std::string folder, file;
  };
  // The app names the file on every system; the company shows only in the folder under HOME.
  const std::string app = "Kestrix Opener Host", company = "Kestrix Software, Inc.";
  // With both variables set, a system that took the wrong one would give a different folder.
  const std::map<std::string, std::string> both = {{"TEMP", "C:\\Temp"}, {"HOME", "/home/u"}};
  // clang-format off
  const std::vector<Case> cases = {
      {"windows", "Windows", both, "TEMP", Missing::no, "C:\\Temp", "C:\\Temp\\Kestrix_Opener_Host.log"},
      {"windows: TEMP ends in a backslash", "Windows", {{"TEMP", "C:\\Temp\\"}}, "TEMP", Missing::no, "C:\\Temp\\",
       "C:\\Temp\\Kestrix_Opener_Host.log"},
      {"windows: TEMP ends in a slash", "Windows", {{"TEMP", "C:/Temp/"}}, "TEMP", Missing::no, "C:/Temp/",
       "C:/Temp/Kestrix_Opener_Host.log"},
      {"windows: TEMP in slashes", "Windows", {{"TEMP", "C:/Temp"}}, "TEMP", Missing::no, "C:/Temp",
       "C:/Temp\\Kestrix_Opener_Host.log"},
      {"windows: a drive's root", "Windows", {{"TEMP", "C:\\"}}, "TEMP", Missing::no, "C:\\",
       "C:\\Kestrix_Opener_Host.log"},
      {"windows: a share", "Windows", {{"TEMP", "\\\\server\\share"}}, "TEMP", Missing::no, "\\\\server\\share",
       "\\\\server\\share\\Kestrix_Opener_Host.log"},
      {"windows: a lone surrogate passes", "Windows", {{"TEMP", "C:\\\xed\xa0\x80"}}, "TEMP", Missing::no,
       "C:\\\xed\xa0\x80", "C:\\\xed\xa0\x80\\Kestrix_Opener_Host.log"},
      {"windows: no TEMP, whatever HOME is", "Windows", {{"HOME", "C:\\Users\\u"}}, "TEMP", Missing::unset, "", ""},
      {"windows: an empty TEMP", "Windows", {{"TEMP", ""}}, "TEMP", Missing::not_absolute, "", ""},
      {"windows: a relative TEMP", "Windows", {{"TEMP", "Temp"}}, "TEMP", Missing::not_absolute, "", ""},
      {"windows: a TEMP relative to a drive", "Windows", {{"TEMP", "C:Temp"}}, "TEMP", Missing::not_absolute, "", ""},
      {"windows: a POSIX TEMP", "Windows", {{"TEMP", "/tmp"}}, "TEMP", Missing::not_absolute, "", ""},
      {"linux", "Linux", both, "HOME", Missing::no, "/home/u/.kestrix_software",
       "/home/u/.kestrix_software/Kestrix_Opener_Host.log"},
      {"linux: HOME ends in a slash", "Linux", {{"HOME", "/home/u/"}}, "HOME", Missing::no,
       "/home/u/.kestrix_software", "/home/u/.kestrix_software/Kestrix_Opener_Host.log"},
      {"linux: HOME is the root", "Linux", {{"HOME", "/"}}, "HOME", Missing::no, "/.kestrix_software",
       "/.kestrix_software/Kestrix_Opener_Host.log"},
      {"linux: a backslash is no separator", "Linux", {{"HOME", "/home/u\\"}}, "HOME", Missing::no,
       "/home/u\\/.kestrix_software", "/home/u\\/.kestrix_software/Kestrix_Opener_Host.log"},
      {"linux: no HOME, whatever TEMP is", "Linux", {{"TEMP", "/tmp"}}, "HOME", Missing::unset, "", ""},
      {"linux: an empty HOME", "Linux", {{"HOME", ""}}, "HOME", Missing::not_absolute, "", ""},
      {"linux: a relative HOME", "Linux", {{"HOME", "home/u"}}, "HOME", Missing::not_absolute, "", ""},
      {"linux: a Windows HOME", "Linux", {{"HOME", "C:\\Users\\u"}}, "HOME", Missing::not_absolute, "", ""},
      {"darwin", "Darwin", both, "HOME", Missing::no, "/home/u/.kestrix_software",
       "/home/u/.kestrix_software/Kestrix_Opener_Host.log"},
      {"darwin: no HOME", "Darwin", {}, "HOME", Missing::unset, "", ""},
      {"another system: the working folder", "Plan9", both, "", Missing::no, "", "Kestrix_Opener_Host.log"},
      {"another system needs no variable", "Plan9", {}, "", Missing::no, "", "Kestrix_Opener_Host.log"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> asked;
    // On Windows a backslash is added only if TEMP ends in no separator, so "C:/Temp" gives
    // "C:/Temp\\Kestrix_Opener_Host.log" but "C:/Temp/" gains nothing.
    const log_location::Place place =
        log_location::place(c.system, app, company, [&](const std::string& name) -> std::optional<std::string> {
          // Noted before the lookup, so that a request for an unset variable counts too, and a
          // repeated one shows twice.
          asked.push_back(name);
          const auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        });
    // The variable is named even when it is unset or unusable.
    EXPECT_EQ(place.variable, c.variable);
    EXPECT_EQ(place.missing, c.missing);
    EXPECT_EQ(place.folder, c.folder);
    EXPECT_EQ(place.file, c.file);
    // Only the one variable, once: the host reads no other.
    EXPECT_EQ(asked, c.variable.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.variable});
  }
}

}  // namespace
