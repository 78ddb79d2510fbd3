/*
 * Gives tests the means to drive a built program through pipes and to check what it leaves behind.
 * A test makes a temporary folder, puts files or shell scripts in it, builds an environment and
 * passes input to `run`, which feeds the child and drains both its outputs in one poll loop until
 * they close or time runs out. The captured bytes can then be split into messages or parsed as log
 * lines. Broken output is reported as a non-fatal gtest failure, so the helpers still return what
 * they have gathered.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

namespace test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("native_host_test_" + std::to_string(rd()));
    std::error_code ec;
    // Creation doubles as the uniqueness test: it returns false without an error when the name is
    // already taken, so the loop draws another number instead of sharing a folder.
    if (fs::create_directory(candidate, ec)) {
      // The user's alone whatever the umask: the log refuses a folder that
      // others may write into, and tests put logs here.
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must be writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Runs before the iterator advances, because it is the advance that opens this folder to
    // descend into it.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The iterator yields what is below the root but not the root itself, which must be writable too
  // for its entries to be unlinked.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_script(const fs::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body));
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that can't be opened reads as empty, so callers can't tell it from one without content.
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

child_process::Options piped(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                             const std::string& cwd) {
  child_process::Options options;
  options.argv = argv;
  // Engages the optional even when `env` is empty, so that an empty map is passed on as an empty
  // list and not as no value.
  options.env.emplace();
  for (const auto& [name, value] : env) options.env->push_back(name + "=" + value);
  options.cwd = cwd;
  options.in = options.out = options.err = child_process::Stream::pipe();
  return options;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& cwd)
    : child_process::Process(piped(argv, env, cwd)) {}

RunResult run(const RunOptions& options) {
  Process child(options.argv, options.env, options.cwd);

  // A test must never hang on a broken child: feed, read and time out with poll.
  signal(SIGPIPE, SIG_IGN);
  // With a blocking pipe, a large input could stall this write while the child is itself stalled
  // on a full output pipe that nobody drains.
  fcntl(child.in(), F_SETFL, O_NONBLOCK);
  RunResult result;
  std::size_t written = 0;
  // The loop closes standard input only after a write, so with nothing to write it is closed here.
  if (options.close_stdin_early || options.input.empty()) child.close_in();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool killed = false;
  // Runs until both outputs reach their end, which can be later than the child's exit if a process
  // it started still holds them.
  while (child.out() >= 0 || child.err() >= 0) {
    std::vector<pollfd> fds;
    if (child.in() >= 0) fds.push_back({child.in(), POLLOUT, 0});
    if (child.out() >= 0) fds.push_back({child.out(), POLLIN, 0});
    if (child.err() >= 0) fds.push_back({child.err(), POLLIN, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.kill(SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000))) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (const auto& p : fds) {
      // Tests for any event, not just the requested ones: a closed pipe may report only POLLHUP or
      // POLLERR, and the read or write below must then run to notice the end.
      if (!p.revents) continue;
      if (p.fd == child.in()) {
        ssize_t n = write(child.in(), options.input.data() + written, options.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A full pipe or an interrupted call is retried on the next turn; another error, such as
        // EPIPE from a child that stopped reading, drops the rest of the input without failing the
        // test.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) child.close_in();
        continue;
      }
      char buf[65536];
      ssize_t n = read(p.fd, buf, sizeof buf);
      if (n > 0) {
        (p.fd == child.out() ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (p.fd == child.out()) child.close_out();
        else child.close_err();
      }
    }
  }
  // Input may still be open if the child closed its outputs first; left open, a child reading to
  // the end of input would keep `wait` from returning.
  child.close_in();
  if (killed) ADD_FAILURE() << options.argv[0] << " did not end within " << options.timeout_seconds << " s";
  result.exit_status = child.wait();
  result.peak_rss_kib = child.peak_rss_kib();
  return result;
}

std::map<std::string, std::string> host_env(const fs::path& home, const std::string& path_prefix) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  if (!path_prefix.empty()) path = path_prefix + ":" + path;
  return {{"HOME", home.string()}, {"PATH", path}};
}

namespace {
std::string from_env(const char* name, const char* built_in) {
  // A variable that is set but empty counts as unset.
  const char* v = std::getenv(name);
  return v && *v ? v : built_in;
}
}  // namespace

std::string host_exe() { return from_env("NATIVE_HOST_EXE", NATIVE_HOST_EXE_BUILT); }
std::string python_exe() { return from_env("NATIVE_HOST_PYTHON", NATIVE_HOST_PYTHON_FOUND); }

// The payload "{}" gives six bytes: the length 2 in four bytes, then the two characters.
std::string frame(std::string_view payload) {
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  std::string out(reinterpret_cast<const char*>(&n), 4);
  out.append(payload);
  return out;
}

std::vector<std::string> unframe(std::string_view stream) {
  std::vector<std::string> frames;
  while (!stream.empty()) {
    if (stream.size() < 4) {
      ADD_FAILURE() << "partial length at the end of the output";
      break;
    }
    std::uint32_t n;
    std::memcpy(&n, stream.data(), 4);
    // The check above guarantees at least four bytes, so this subtraction can't wrap around.
    if (stream.size() - 4 < n) {
      ADD_FAILURE() << "partial payload at the end of the output";
      break;
    }
    frames.emplace_back(stream.substr(4, n));
    stream.remove_prefix(4 + n);
  }
  return frames;
}

namespace {
// "YYYY-MM-DD HH:MM:SS,mmm" at the start of a line.
bool has_time(std::string_view line) {
  // A `d` stands for a digit and other characters for themselves; only the shape is checked, so
  // month 99 would pass.
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd,ddd";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}
}  // namespace

std::vector<LogLine> parse_log(std::string_view text) {
  std::vector<LogLine> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // A final newline moves `pos` to the end of the text, so it doesn't produce an extra empty
    // line.
    pos = end == std::string_view::npos ? text.size() : end + 1;
    // The time takes 23 characters and " - " three, so the name starts at 26. With name "host" and
    // level "INFO", `sep` is 30, `level_at` 33, `sep2` 37 and `message_at` 40; a later " - " stays
    // in the message.
    std::size_t name_at = 23 + 3, level_at = 0, message_at = 0;
    bool headed = has_time(line) && line.substr(23, 3) == " - ";
    if (headed) {
      std::size_t sep = line.find(" - ", name_at);
      headed = sep != std::string_view::npos;
      if (headed) {
        level_at = sep + 3;
        std::size_t sep2 = line.find(" - ", level_at);
        headed = sep2 != std::string_view::npos;
        message_at = sep2 + 3;
        if (headed)
          lines.push_back({std::string(line.substr(0, 23)), std::string(line.substr(name_at, sep - name_at)),
                           std::string(line.substr(level_at, sep2 - level_at)), std::string(line.substr(message_at))});
      }
    }
    if (headed) continue;
    // Also reached by a line that has a time but lacks a separator; it joins the previous message
    // whole.
    if (!lines.empty()) {
      lines.back().message += "\n";
      lines.back().message += line;
    } else {
      ADD_FAILURE() << "log starts with a line without a time: " << line.substr(0, 200);
    }
  }
  return lines;
}

}  // namespace test_support
