// What one log line costs: the writer's common path, and the system calls a
// cross-process lock or a path check on every line would add to it.
//   log_bench [FOLDER] [LINES]
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "rotating_log.h"

namespace {

double nanoseconds_per_line(int lines, const std::function<void()>& one_line) {
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; n < lines; ++n) one_line();
  const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / lines;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int lines = argc > 2 ? std::stoi(argv[2]) : 200'000;
  const std::string path = (folder / "log_bench.log").string();
  const std::string prefix = "2026-01-01 00:00:00,000 - native_host - INFO - ";
  const std::string message = "Got request :" + std::string(120, 'r');
  // Far from the limit: every line takes the common path.
  const std::uint64_t max_bytes = 1ull << 40;

  const auto raw = [&](const char* label, bool by_status, bool lock, bool check_path) {
    fs::remove(path);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    const double ns = nanoseconds_per_line(lines, [&] {
      struct stat st;
      if (check_path) stat(path.c_str(), &st);
      // The writer asks for the end of the file; the status tells the same size at a higher cost.
      if (by_status) fstat(fd, &st);
      else lseek(fd, 0, SEEK_END);
      if (lock) flock(fd, LOCK_EX);
      iovec parts[3] = {{const_cast<char*>(prefix.data()), prefix.size()},
                        {const_cast<char*>(message.data()), message.size()},
                        {const_cast<char*>("\n"), 1}};
      if (writev(fd, parts, 3) < 0) std::perror("writev");
      if (lock) flock(fd, LOCK_UN);
    });
    close(fd);
    std::printf("%-44s %8.0f ns/line\n", label, ns);
  };

  {
    fs::remove(path);
    rotating_log::FileWriter writer(path, max_bytes);
    const double ns =
        nanoseconds_per_line(lines, [&] { writer.write(rotating_log::Level::info, "native_host", message); });
    std::printf("%-44s %8.0f ns/line\n", "FileWriter::write (format, lseek, writev)", ns);
  }
  raw("lseek + writev (the common path)", false, false, false);
  raw("fstat + writev", true, false, false);
  raw("lseek + flock + writev + unlock", false, true, false);
  raw("stat(path) + lseek + writev", false, false, true);
  fs::remove(path);
  return 0;
}
