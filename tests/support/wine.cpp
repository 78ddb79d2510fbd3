/*
 * Gives a test suite a private Wine prefix, runs commands in it and tears it down. make_suite
 * fills a Suite with a work folder and an environment; sh turns each command into one shell line
 * under that environment, while start hands the same map to a Process. start_prefix must precede
 * the commands that use the prefix, and end_prefix comes last because the server outlives single
 * programs. When a tool is missing, check_tools ends in skip_or_fail, which deletes the work
 * folder, so the suite must not go on.
 */
#include "support/wine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <gtest/gtest.h>

#include "unicode.h"

namespace wine {

namespace fs = std::filesystem;

// A variable set to the empty string counts as unset and gives the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string windows_path(const fs::path& path) {
  // Relative paths are resolved against the current directory first: /tmp/a.reg becomes
  // Z:\tmp\a.reg.
  std::string text = "Z:" + fs::absolute(path).string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

int Suite::sh(const std::string& command, const fs::path& log) const {
  // Starting from an empty environment keeps the caller's own variables out. Values are quoted
  // here, but the command is not: callers quote its arguments.
  std::string line = "env -i";
  for (const auto& [variable, value] : env) line += " " + variable + "=" + shell_quote(value);
  const fs::path out = log.empty() ? work / "tools.log" : log;
  line += " " + command + " >>" + shell_quote(out.string()) + " 2>&1 </dev/null";
  const int status = std::system(line.c_str());
  // std::system returns a wait status, not an exit code. A shell ended by a signal, or one that
  // could not be started, gives 128.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int Suite::wine(const std::string& arguments) const { return sh(std::string(loader) + " " + arguments); }

std::unique_ptr<test_support::Process> Suite::start(const fs::path& exe,
                                                    const std::vector<std::string>& arguments) const {
  // No shell is involved, so nothing is quoted. Only the program's path is converted; path
  // arguments must already be in Windows form.
  std::vector<std::string> argv = {loader, windows_path(exe)};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return std::make_unique<test_support::Process>(argv, env);
}

void Suite::import_registry(const std::string& text) const {
  std::string bytes = "\xff\xfe";
  // Low byte first: U+00E9 is written as E9 00.
  for (char16_t unit : unicode::to_utf16(text)) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  const fs::path file = work / "fixture.reg";
  test_support::write_file(file, bytes);
  // A failed ASSERT returns from this function only; the caller carries on unless it checks for
  // the fatal failure.
  ASSERT_EQ(wine("regedit /S " + shell_quote(windows_path(file))), 0);
}

std::string reg_string(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
  return out + "\"";
}

Suite make_suite(const std::string& name) {
  Suite suite;
  suite.name = name;
  // The process id keeps concurrent runs apart; leftovers under a reused id are removed next.
  suite.work = fs::temp_directory_path() / ("native-host-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(suite.work);
  fs::create_directories(suite.work);
  suite.prefix = suite.work / "prefix";
  suite.cross = env_or("NATIVE_HOST_WIN_BUILD_DIR", "");
  suite.env = {
      {"PATH", env_or("PATH", "/usr/bin:/bin")},
      {"HOME", env_or("HOME", suite.work.string())},
      {"WINEPREFIX", suite.prefix.string()},
      {"WINEARCH", "win64"},
      {"WINEDEBUG", "-all"},
      // Wine maps Windows file names to Unix ones through the locale's charset.
      {"LANG", "C.UTF-8"},
      {"WINEDLLOVERRIDES", "mscoree,mshtml="},
  };
  return suite;
}

void start_prefix(const Suite& suite) {
  // The server stays for the whole suite, so that a program costs tenths of a
  // second rather than seconds; it needs the prefix's folder to start.
  fs::create_directories(suite.prefix);
  suite.sh(std::string(server) + " -p");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(suite.wine("wineboot -i"), 0) << "creating the Wine prefix failed; see " << suite.work / "tools.log";
  std::cerr << suite.name << ": prefix made in "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
            << " s\n";
}

void end_prefix(const Suite& suite, bool remove_work) {
  // The second call waits until the server has gone, so that it no longer uses the prefix when the
  // folder is removed.
  suite.sh(std::string(server) + " -k");
  suite.sh(std::string(server) + " -w");
  if (remove_work) fs::remove_all(suite.work);
}

int check_tools(const Suite& suite, const std::string& what, const std::vector<fs::path>& programs) {
  std::string why;
  if (!fs::exists(loader) || !fs::exists(server)) {
    why = std::string("Wine is missing (") + loader + ", package wine32:i386)";
  } else if (suite.cross.empty()) {
    why = "no cross build named (NATIVE_HOST_WIN_BUILD_DIR)";
  } else {
    for (const fs::path& program : programs) {
      if (!fs::exists(program)) {
        why = "the cross build made no " + program.string() + " (mingw-w64 missing? see the test win_cross_build)";
        break;
      }
    }
  }
  if (why.empty()) return 0;
  return skip_or_fail(suite, what, why);
}

int skip_or_fail(const Suite& suite, const std::string& what, const std::string& why) {
  // Only the exact value "true" counts; CI=1 still skips.
  const bool ci = env_or("CI", "") == "true";
  std::cerr << "\n########################################################################\n"
            << suite.name << ": " << why << "\n"
            << (ci ? suite.name + ": CI=true: a missing tool FAILS the suite.\n"
                   : suite.name + ": " + what + " is NOT TESTED (skipped); run scripts/deps/*.sh as root.\n")
            << "########################################################################\n\n";
  fs::remove_all(suite.work);
  return ci ? 1 : 77;
}

}  // namespace wine
