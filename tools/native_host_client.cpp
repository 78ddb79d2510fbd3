// A small client that talks to the host as a browser does: it starts the host,
// sends each request given on the command line as a frame, closes the host's
// input and prints every answer it reads back, one JSON text a line.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "child_process.h"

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

int talk(int argc, char** argv) {
  child_process::Options options;
  options.argv = {argv[1]};
  options.in = child_process::Stream::pipe();
  options.out = child_process::Stream::pipe();
  child_process::Process host(options);

  // Requests are small: writing them all before reading cannot fill the pipes.
  for (int i = 2; i < argc; ++i) {
    const std::uint32_t length = static_cast<std::uint32_t>(std::strlen(argv[i]));
    if (!write_all(host.in(), reinterpret_cast<const char*>(&length), 4) || !write_all(host.in(), argv[i], length))
      break;
  }
  host.close_in();

  std::string stream;
  char buffer[65536];
  ssize_t n;
  while ((n = read(host.out(), buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    stream.append(buffer, static_cast<std::size_t>(n));
  }
  host.close_out();
  const int status = host.wait();

  std::size_t pos = 0;
  while (stream.size() - pos >= 4) {
    std::uint32_t length;
    std::memcpy(&length, stream.data() + pos, 4);
    if (stream.size() - pos - 4 < length) break;
    std::printf("%.*s\n", static_cast<int>(length), stream.data() + pos + 4);
    pos += 4 + length;
  }
  if (pos != stream.size()) std::fprintf(stderr, "the host's output ends inside a frame\n");
  if (status != 0) {
    std::fprintf(stderr, "the host ended with status %d\n", status);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  signal(SIGPIPE, SIG_IGN);
  try {
    return talk(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "native_host_client: %s\n", e.what());
    return 1;
  }
}
