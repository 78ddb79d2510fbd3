// A small client that talks to the host as a browser does: it starts the host,
// sends each request given on the command line as a frame, closes the host's
// input and prints every answer it reads back, one JSON text a line.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

int usage() {
  std::fprintf(stderr, "usage: native_host_client HOST_EXECUTABLE REQUEST_JSON...\n");
  return 2;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  signal(SIGPIPE, SIG_IGN);
  int to_host[2], from_host[2];
  if (pipe2(to_host, O_CLOEXEC) != 0 || pipe2(from_host, O_CLOEXEC) != 0) {
    std::perror("pipe");
    return 1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_host[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_host[1], 1);
  char* host_argv[] = {argv[1], nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[1], &actions, nullptr, host_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[1], std::strerror(rc));
    return 1;
  }
  close(to_host[0]);
  close(from_host[1]);

  // Requests are small: writing them all before reading cannot fill the pipes.
  for (int i = 2; i < argc; ++i) {
    const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(argv[i]));
    if (!write_all(to_host[1], reinterpret_cast<const char*>(&length), 4) || !write_all(to_host[1], argv[i], length))
      break;
  }
  close(to_host[1]);

  std::string stream;
  char buffer[65536];
  ssize_t n;
  while ((n = read(from_host[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    stream.append(buffer, static_cast<std::size_t>(n));
  }
  close(from_host[0]);
  int status = 0;
  waitpid(pid, &status, 0);

  std::size_t pos = 0;
  while (stream.size() - pos >= 4) {
    std::uint32_t length;
    std::memcpy(&length, stream.data() + pos, 4);
    if (stream.size() - pos - 4 < length) break;
    std::printf("%.*s\n", static_cast<int>(length), stream.data() + pos + 4);
    pos += 4 + length;
  }
  if (pos != stream.size()) std::fprintf(stderr, "the host's output ends inside a frame\n");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the host ended with status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 1;
  }
  return 0;
}
