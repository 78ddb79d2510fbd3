#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace child_process {

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Owns one descriptor.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Waits for the child however the reading ends, so that no zombie is left.
struct Child {
  pid_t pid = -1;
  int status = 0;
  int wait_for_end() {
    while (pid > 0 && waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) fail(errno, "waitpid");
    }
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~Child() {
    if (pid > 0) {
      try {
        wait_for_end();
      } catch (...) {
      }
    }
  }
};

}  // namespace

int run_shell(const std::string& command, const std::function<void(std::string_view)>& on_output) {
  Child child;  // declared first so that the pipe is closed before the wait
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) fail(errno, "Can't create a pipe for: " + command);
  Fd read_end{ends[0]}, write_end{ends[1]};

  SpawnSetup setup;
  // The browser's frames arrive on our standard input: the child must never see them.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.fd, 1);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.fd, 2);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors the browser handed us without close-on-exec stay ours too.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
  // The host ignores SIGPIPE for its own writes; the shell's pipeline must not inherit that.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setflags(&setup.attr, flags);

  std::string sh = "sh", dash_c = "-c", text = command;
  char* argv[] = {sh.data(), dash_c.data(), text.data(), nullptr};
  const int rc = posix_spawn(&child.pid, "/bin/sh", &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) {
    child.pid = -1;
    fail(rc, "Can't start /bin/sh for: " + command);
  }
  write_end.reset();

  std::vector<char> buffer(64 * 1024);
  while (true) {
    const ssize_t n = read(read_end.fd, buffer.data(), buffer.size());
    if (n > 0) {
      on_output(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      fail(errno, "Can't read the output of: " + command);
    }
  }
  read_end.reset();
  return child.wait_for_end();
}

Captured run_shell_capture(const std::string& command) {
  Captured captured;
  captured.exit_status = run_shell(command, [&](std::string_view chunk) { captured.output.append(chunk); });
  return captured;
}

}  // namespace child_process
