// Child processes on POSIX systems: start a program with chosen standard
// streams, or run a shell command and read what it prints.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace child_process {

// What one of the child's standard streams becomes.
struct Stream {
  enum class Kind { inherit, pipe, null, file, append, descriptor, output };
  Kind kind = Kind::inherit;
  std::string path;  // file, append
  int fd = -1;       // descriptor

  static Stream inherit() { return {}; }
  // A pipe whose other end is ours (Process::in, out, err).
  static Stream pipe() { return {Kind::pipe, {}, -1}; }
  static Stream null() { return {Kind::null, {}, -1}; }
  // Read from for standard input; otherwise created or truncated.
  static Stream file(std::string path) { return {Kind::file, std::move(path), -1}; }
  // Created or appended to; not for standard input.
  static Stream append(std::string path) { return {Kind::append, std::move(path), -1}; }
  // One of our descriptors, which stays ours.
  static Stream descriptor(int fd) { return {Kind::descriptor, {}, fd}; }
  // Standard error only: wherever standard output goes.
  static Stream output() { return {Kind::output, {}, -1}; }
};

struct Options {
  std::vector<std::string> argv;                // argv[0] is also the program's path, unless `program` is set
  std::string program;                          // the file started, when not argv[0]; never looked up on PATH
  std::optional<std::vector<std::string>> env;  // "NAME=value" each, the whole environment; ours when absent
  std::string cwd;                              // the working folder; ours when empty
  Stream in, out, err;
};

// A started program. The child holds only its three standard descriptors,
// starts with SIGPIPE at its default and no signal blocked, whatever we hold
// or ignore. The destructor closes our open pipe ends, then kills and reaps a
// child not yet waited for.
class Process {
 public:
  // Throws std::system_error when the program cannot be started (a file of a
  // stream or the working folder that cannot be opened included), and
  // std::invalid_argument for an empty argv or a stream set where it cannot be.
  explicit Process(const Options& options);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  // Our ends of the piped streams; -1 when not piped or closed.
  int in() const { return in_; }
  int out() const { return out_; }
  int err() const { return err_; }
  void close_in();
  void close_out();
  void close_err();

  // Sends a signal; nothing once the child has been waited for.
  void kill(int signal);
  // Waits for the end: the exit code, or 128 + the signal that ended it; the
  // same again on later calls. Throws std::system_error when the child cannot
  // be waited for.
  int wait();
  // After wait(): the peak resident size in KiB of the child and of the
  // children it waited for; -1 before.
  long peak_rss_kib() const { return peak_rss_kib_; }

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  long peak_rss_kib_ = -1;
};

// Runs `command` through "/bin/sh -c" and waits for it to end. The child reads
// /dev/null as its standard input, its standard error is merged into its
// standard output, and it inherits no descriptor of ours beyond those three.
// `on_output` receives the output in chunks as it arrives. Returns the exit
// status (128 + the signal number when a signal ended the shell). Throws
// std::system_error when the shell cannot be started.
int run_shell(const std::string& command, const std::function<void(std::string_view)>& on_output);

struct Captured {
  int exit_status = 0;
  std::string output;
};

// run_shell with the whole output collected.
Captured run_shell_capture(const std::string& command);

}  // namespace child_process
