// Writes numbered lines to a log through the rotating writer, as one of
// several processes sharing that log.
//   log_writer PATH ID LINES MAX_BYTES
// The log is opened first; the lines follow once standard input ends, so that
// a test can let several writers go at the same moment.
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "rotating_log.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PATH ID LINES MAX_BYTES\n", argv[0]);
    return 2;
  }
  try {
    const std::string id = argv[2];
    const int lines = std::stoi(argv[3]);
    rotating_log::FileWriter writer(argv[1], std::stoull(argv[4]));
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    for (int n = 0; n < lines; ++n) {
      // Lengths vary, so that torn or merged lines show in the length too.
      std::string message = "writer " + id + " line " + std::to_string(n) + " ";
      message.resize(60 + static_cast<std::size_t>(n % 40), 'x');
      writer.write(rotating_log::Level::info, "native_host", message);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log_writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
