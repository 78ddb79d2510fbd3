// The Windows helpers that read or write text: the version mark and scheme
// decisions, the command path, the UTF-8/UTF-16 conversion and the argument
// quoting, which must read back as the very argument under the Windows
// argument rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "unicode.h"
#include "win.h"

namespace {

// A command line split as CommandLineToArgvW splits it. The program name
// ends at the next blank, or inside quotation marks at the next mark; the
// other arguments follow the backslash and quotation mark rules.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  std::string program;
  if (!line.empty() && line[0] == '"') {
    const std::size_t close = line.find('"', 1);
    program = std::string(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    i = close == std::string_view::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program += line[i++];
  }
  args.push_back(program);
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  while (i < line.size()) {
    std::string arg;
    int quotes = 0;  // the marks counted since the argument began, as Windows counts them
    std::size_t backslashes = 0;
    while (i < line.size()) {
      const char c = line[i];
      if ((c == ' ' || c == '\t') && quotes % 2 == 0) break;
      if (c == '\\') {
        arg += c;
        ++backslashes;
        ++i;
      } else if (c == '"') {
        if (backslashes % 2 == 0) {
          arg.resize(arg.size() - backslashes / 2);
          ++quotes;
        } else {
          arg.resize(arg.size() - backslashes / 2 - 1);
          arg += '"';
        }
        backslashes = 0;
        ++i;
        // A run of marks: every third one is a literal mark.
        while (i < line.size() && line[i] == '"') {
          if (++quotes == 3) {
            arg += '"';
            quotes = 0;
          }
          ++i;
        }
        if (quotes == 2) quotes = 0;
      } else {
        arg += c;
        backslashes = 0;
        ++i;
      }
    }
    args.push_back(arg);
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  }
  return args;
}

std::string no_nul(std::string text) {
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(256);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  // Quoting: one argument, read back unchanged; it always stands in marks.
  const std::string argument = no_nul(a);
  const std::string quoted = win::quote_argument(argument);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"',
             "quote_argument not in quotation marks: " + fuzz::shown(quoted));
  const std::vector<std::string> args = split_command_line("p.exe " + quoted);
  FUZZ_CHECK(args.size() == 2 && args[1] == argument, "quote_argument(" + fuzz::shown(argument) +
                                                          ") = " + fuzz::shown(quoted) + " reads back as " +
                                                          std::to_string(args.size() - 1) + " argument(s), the first " +
                                                          fuzz::shown(args.size() > 1 ? args[1] : std::string()));

  // The opener's command line: its path (never holding a mark) and the URL.
  std::string path = no_nul(b);
  for (char& c : path)
    if (c == '"') c = '_';
  const std::vector<std::string> command = split_command_line(win::opener_command_line(path, argument));
  FUZZ_CHECK(command.size() == 2 && command[0] == path && command[1] == argument,
             "opener_command_line(" + fuzz::shown(path) + ", " + fuzz::shown(argument) + ") does not read back");

  // UTF-16 to UTF-8 and back is exact, lone surrogates included.
  std::u16string units;
  for (std::size_t i = 0; i + 1 < rest.size(); i += 2)
    units +=
        static_cast<char16_t>(static_cast<unsigned char>(rest[i]) | (static_cast<unsigned char>(rest[i + 1]) << 8));
  FUZZ_CHECK(unicode::to_utf16(unicode::from_utf16(units)) == units, "UTF-16 does not survive a trip through UTF-8");
  const std::u16string once = unicode::to_utf16(rest);
  FUZZ_CHECK(unicode::to_utf16(unicode::from_utf16(once)) == once, "to_utf16 of any bytes does not survive a trip");

  // The version mark follows a "v" in the text and starts with a digit.
  if (const std::optional<std::string> mark = win::find_version_mark(a)) {
    FUZZ_CHECK(!mark->empty() && a.find("v" + *mark) != std::string::npos,
               "find_version_mark(" + fuzz::shown(a) + ") = " + fuzz::shown(*mark));
    FUZZ_CHECK(win::find_version_mark("v" + *mark) == mark, "the mark alone does not read as itself: " + *mark);
  }

  // The scheme stands between the mask and ".exe".
  if (const std::optional<std::string> scheme = win::scheme_from_sub_key(a, b))
    FUZZ_CHECK(a.find(b + *scheme + ".exe") != std::string::npos,
               "scheme_from_sub_key(" + fuzz::shown(a) + ", " + fuzz::shown(b) + ") = " + fuzz::shown(*scheme));

  const bool well_formed = win::is_well_formed_scheme(b);
  FUZZ_CHECK(!well_formed || (!b.empty() && b.find_first_of(":/ \"") == std::string::npos),
             "is_well_formed_scheme accepted " + fuzz::shown(b));

  // The command path: the text between the first two marks, or a failure.
  try {
    const std::string opener = win::opener_path_from_command(a, "dav1");
    FUZZ_CHECK(a.empty() ? opener.empty() : a.find("\"" + opener) != std::string::npos,
               "opener_path_from_command(" + fuzz::shown(a) + ") = " + fuzz::shown(opener));
    FUZZ_CHECK(opener.find('"') == std::string::npos, "a mark in the opener path " + fuzz::shown(opener));
  } catch (const std::runtime_error&) {
    FUZZ_CHECK(!a.empty() && a.find('"') == std::string::npos, "opener_path_from_command failed on " + fuzz::shown(a));
  }
  return 0;
}
