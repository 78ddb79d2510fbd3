// Helpers for tests that drive built programs as a browser would.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace test_support {

// A folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
// Writes an executable shell script.
void write_script(const std::filesystem::path& path, std::string_view body);
std::string read_file(const std::filesystem::path& path);

struct RunResult {
  int exit_status = -1;  // exit code, or 128 + signal
  std::string out;
  std::string err;
  long peak_rss_kib = -1;  // of the program and of the children it waited for
};

struct RunOptions {
  std::vector<std::string> argv;           // argv[0] is the program's path
  std::map<std::string, std::string> env;  // the whole environment
  std::string input;                       // written to standard input, which is then closed
  bool close_stdin_early = false;          // close standard input without writing
  int timeout_seconds = 60;                // the child is killed after this long
  std::string cwd;                         // the working folder, when not ours
};

// A started program with pipes on its three standard streams, as a browser
// starts the host (our ends in in(), out(), err()).
struct Process : child_process::Process {
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::string& cwd = "");
};

// Starts a program, feeds the input, collects both outputs and waits for it to end.
RunResult run(const RunOptions& options);

// The environment a browser would hand the host: HOME and PATH only.
std::map<std::string, std::string> host_env(const std::filesystem::path& home, const std::string& path_prefix = "");

// The built host and the Python interpreter, from the test environment.
std::string host_exe();
std::string python_exe();

// A native messaging frame: 4-byte native-order length, then the payload.
std::string frame(std::string_view payload);
// Splits a stream of frames; a trailing partial frame makes the test fail.
std::vector<std::string> unframe(std::string_view stream);

// The log lines' layout: time, name, level, message.
struct LogLine {
  std::string time;
  std::string name;
  std::string level;
  std::string message;
};
// Parses a log file's text; continuation lines (without a time) are appended
// to the message of the line before, joined by "\n".
std::vector<LogLine> parse_log(std::string_view text);

}  // namespace test_support
