// What the suites that run Windows programs under Wine share: the loaders,
// paths as Wine shows them, one prefix per suite with one persistent
// wineserver, and the loud skip when Wine or the cross build is missing.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace wine {

// The 32-bit loader (its reg.exe writes what a 32-bit installer writes), the
// 64-bit one, and the server.
inline constexpr const char* loader = "/usr/lib/wine/wine";
inline constexpr const char* loader64 = "/usr/lib/wine/wine64";
inline constexpr const char* server = "/usr/lib/wine/wineserver";

std::string env_or(const char* name, const std::string& fallback);
// A Linux path as Wine's drive Z: shows it.
std::string windows_path(const std::filesystem::path& path);
std::string shell_quote(const std::string& text);

// A suite's own prefix and work folder, and the environment its programs get.
struct Suite {
  std::string name;              // for messages: "wine-suite"
  std::filesystem::path work;    // everything of this run
  std::filesystem::path prefix;  // the Wine prefix, inside work
  std::filesystem::path cross;   // the cross build the suite runs programs of
  std::map<std::string, std::string> env;

  // A shell command in the suite's environment, its output appended to `log`
  // (default: work/tools.log); returns its exit status.
  int sh(const std::string& command, const std::filesystem::path& log = {}) const;
  // A program of the prefix (reg, regedit, cmd, wineboot) through the 32-bit loader.
  int wine(const std::string& arguments) const;
  // A Windows program under Wine, with pipes on its standard streams.
  std::unique_ptr<test_support::Process> start(const std::filesystem::path& exe,
                                               const std::vector<std::string>& arguments = {}) const;
  // Imports .reg text (WTF-8) with regedit, written as UTF-16LE with its
  // byte-order mark: the form regedit reads without losing REG_EXPAND_SZ
  // data, non-ASCII names or a lone surrogate.
  void import_registry(const std::string& text) const;
};

// A string of .reg text: quoted, its quotation marks and backslashes escaped.
std::string reg_string(const std::string& text);

// The suite's work folder and environment (a 64-bit prefix, no debug output,
// a UTF-8 locale for non-ASCII file names), and the cross build that ctest
// names in NATIVE_HOST_WIN_BUILD_DIR.
Suite make_suite(const std::string& name);

// Makes the prefix with one persistent wineserver (about 20 s); ends the
// server and removes the work folder when the suite passed.
void start_prefix(const Suite& suite);
void end_prefix(const Suite& suite, bool remove_work);

// Checks that Wine and the cross build's programs are there. Returns 0 when
// the suite can run; otherwise says loudly what is not tested and returns the
// exit status for ctest: 77 (skipped), or 1 under CI=true.
int check_tools(const Suite& suite, const std::string& what, const std::vector<std::filesystem::path>& programs);
// Says loudly why `what` is not tested; 77 (skipped), or 1 under CI=true.
int skip_or_fail(const Suite& suite, const std::string& what, const std::string& why);

}  // namespace wine
