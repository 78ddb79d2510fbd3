#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace child_process {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

void check(int rc, const char* what) {
  if (rc != 0) fail(rc, what);
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Owns one descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int owned) : fd(owned) {}
  Fd(Fd&& other) noexcept : fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      close_fd(fd);
      fd = other.release();
    }
    return *this;
  }
  ~Fd() { close_fd(fd); }
  int release() { return std::exchange(fd, -1); }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    check(posix_spawn_file_actions_init(&actions), "posix_spawn_file_actions_init");
    if (const int rc = posix_spawnattr_init(&attr); rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      fail(rc, "posix_spawnattr_init");
    }
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Both ends close-on-exec, so that no other child of ours inherits them.
void make_pipe(int ends[2]) {
#if defined(__APPLE__)
  // No pipe2 there; CLOEXEC_DEFAULT covers children spawned in between.
  if (pipe(ends) != 0) fail(errno, "Can't create a pipe");
  for (int i = 0; i < 2; ++i) fcntl(ends[i], F_SETFD, FD_CLOEXEC);
#else
  if (pipe2(ends, O_CLOEXEC) != 0) fail(errno, "Can't create a pipe");
#endif
}

// The child's set-up overwrites 0, 1 and 2 in turn, so a descriptor it takes
// over must lie above them (pipes get those numbers when ours are closed).
Fd above_standard(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) fail(errno, "Can't duplicate descriptor " + std::to_string(fd));
  return Fd(copy);
}

// Adds the actions that make `target` (0, 1 or 2) what `stream` says. Our end
// of a pipe goes to `ours`; descriptors the child takes over go to `theirs`,
// to be closed here once it has started.
void add_stream(SpawnSetup& setup, int target, const Stream& stream, Fd& ours, std::vector<Fd>& theirs) {
  const char* const names[] = {"standard input", "standard output", "standard error"};
  const auto invalid = [&](const char* what) {
    throw std::invalid_argument(std::string(names[target]) + " cannot be " + what);
  };
  posix_spawn_file_actions_t* const actions = &setup.actions;
  switch (stream.kind) {
    case Stream::Kind::inherit:
#if defined(__APPLE__)
      // CLOEXEC_DEFAULT closes even the standard descriptors not named.
      check(posix_spawn_file_actions_addinherit_np(actions, target), "posix_spawn_file_actions_addinherit_np");
#endif
      return;
    case Stream::Kind::pipe: {
      int ends[2];
      make_pipe(ends);
      Fd read_end(ends[0]), write_end(ends[1]);
      Fd& child_end = target == 0 ? read_end : write_end;
      if (child_end.fd < 3) child_end = above_standard(child_end.fd);
      check(posix_spawn_file_actions_adddup2(actions, child_end.fd, target), "posix_spawn_file_actions_adddup2");
      theirs.push_back(std::move(child_end));
      ours = std::move(target == 0 ? write_end : read_end);
      return;
    }
    case Stream::Kind::null:
      check(posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0),
            "posix_spawn_file_actions_addopen");
      return;
    case Stream::Kind::file:
    case Stream::Kind::append: {
      if (stream.kind == Stream::Kind::append && target == 0) invalid("appended to");
      const int flags = target == 0                           ? O_RDONLY
                        : stream.kind == Stream::Kind::append ? O_WRONLY | O_CREAT | O_APPEND
                                                              : O_WRONLY | O_CREAT | O_TRUNC;
      check(posix_spawn_file_actions_addopen(actions, target, stream.path.c_str(), flags, 0644),
            "posix_spawn_file_actions_addopen");
      return;
    }
    case Stream::Kind::descriptor: {
      if (stream.fd < 0) invalid("a negative descriptor");
      int source = stream.fd;
      if (source < 3 && source != target) {
        theirs.push_back(above_standard(source));
        source = theirs.back().fd;
      }
      // dup2 onto itself clears close-on-exec in the child.
      check(posix_spawn_file_actions_adddup2(actions, source, target), "posix_spawn_file_actions_adddup2");
      return;
    }
    case Stream::Kind::output:
      if (target != 2) invalid("merged into standard output");
      check(posix_spawn_file_actions_adddup2(actions, 1, 2), "posix_spawn_file_actions_adddup2");
      return;
  }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

Process::Process(const Options& options) {
  if (options.argv.empty()) throw std::invalid_argument("a child process needs argv[0]");
  const std::string& program = options.program.empty() ? options.argv[0] : options.program;

  SpawnSetup setup;
  Fd ours[3];
  std::vector<Fd> theirs;
  const Stream* const streams[] = {&options.in, &options.out, &options.err};
  for (int target = 0; target < 3; ++target) add_stream(setup, target, *streams[target], ours[target], theirs);
  // After the files are opened: their paths are relative to our working folder.
  if (!options.cwd.empty())
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str()),
          "posix_spawn_file_actions_addchdir_np");

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the browser handed us without close-on-exec stay ours too.
  check(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3), "posix_spawn_file_actions_addclosefrom_np");
#endif
  // The host ignores SIGPIPE for its own writes; a child, a shell's pipeline
  // above all, must not inherit that, nor a signal mask of one of our threads.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  check(posix_spawnattr_setsigdefault(&setup.attr, &defaults), "posix_spawnattr_setsigdefault");
  check(posix_spawnattr_setsigmask(&setup.attr, &empty), "posix_spawnattr_setsigmask");
  check(posix_spawnattr_setflags(&setup.attr, flags), "posix_spawnattr_setflags");

  std::vector<std::string> args = options.argv;
  std::vector<std::string> env_entries = options.env.value_or(std::vector<std::string>{});
  const std::vector<char*> argp = pointers(args);
  const std::vector<char*> envp = pointers(env_entries);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argp.data(), options.env ? envp.data() : environ);
  if (rc != 0) fail(rc, "Can't start " + program);
  pid_ = pid;
  in_ = ours[0].release();
  out_ = ours[1].release();
  err_ = ours[2].release();
}

Process::~Process() { release(); }

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      status_(std::exchange(other.status_, -1)),
      peak_rss_kib_(std::exchange(other.peak_rss_kib_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
    out_ = std::exchange(other.out_, -1);
    err_ = std::exchange(other.err_, -1);
    status_ = std::exchange(other.status_, -1);
    peak_rss_kib_ = std::exchange(other.peak_rss_kib_, -1);
  }
  return *this;
}

void Process::release() noexcept {
  close_in();
  close_out();
  close_err();
  if (pid_ > 0) {
    kill(SIGKILL);
    try {
      wait();
    } catch (...) {
    }
  }
}

void Process::close_in() { close_fd(in_); }
void Process::close_out() { close_fd(out_); }
void Process::close_err() { close_fd(err_); }

void Process::kill(int signal) {
  // Until it is reaped the number stays the child's, even once it has ended.
  if (pid_ > 0) ::kill(pid_, signal);
}

int Process::wait() {
  if (status_ >= 0) return status_;
  if (pid_ <= 0) throw std::logic_error("no child process to wait for");
  int status = 0;
  struct rusage usage {};
  while (wait4(pid_, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      pid_ = -1;
      fail(errno, "Can't wait for a child process");
    }
  }
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#if defined(__APPLE__)
  peak_rss_kib_ = static_cast<long>(usage.ru_maxrss / 1024);  // bytes there
#else
  peak_rss_kib_ = usage.ru_maxrss;
#endif
  return status_;
}

namespace {

Process start_shell(const std::string& command) {
  Options options;
  options.program = "/bin/sh";
  options.argv = {"sh", "-c", command};
  // The browser's frames arrive on our standard input: the child must never see them.
  options.in = Stream::null();
  options.out = Stream::pipe();
  options.err = Stream::output();
  try {
    return Process(options);
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "Can't start /bin/sh for: " + command);
  }
}

}  // namespace

int run_shell(const std::string& command, const std::function<void(std::string_view)>& on_output) {
  Process shell = start_shell(command);
  std::vector<char> buffer(64 * 1024);
  try {
    while (true) {
      const ssize_t n = read(shell.out(), buffer.data(), buffer.size());
      if (n > 0) {
        on_output(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        fail(errno, "Can't read the output of: " + command);
      }
    }
  } catch (...) {
    // A reader that gives up lets the pipeline end on its own (its next write
    // fails), and still reaps the shell.
    shell.close_out();
    try {
      shell.wait();
    } catch (...) {
    }
    throw;
  }
  shell.close_out();
  return shell.wait();
}

Captured run_shell_capture(const std::string& command) {
  Captured captured;
  captured.exit_status = run_shell(command, [&](std::string_view chunk) { captured.output.append(chunk); });
  return captured;
}

}  // namespace child_process
