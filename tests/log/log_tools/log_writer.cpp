// Writes numbered lines to a log through the rotating writer, as one of
// several processes sharing that log. Built for Linux and for Windows.
//   log_writer PATH ID LINES MAX_BYTES [BACKUPS [THREADS]]
// The log is opened first; the lines follow once standard input ends, so that
// a test can let several writers go at the same moment. With THREADS, each
// thread writes LINES lines as writer ID.T.
//   log_writer --idle PATH ID MAX_BYTES
// A host that goes idle: one line, then nothing until standard input ends,
// then one more line. Both lines are longer than any gap a rollover leaves,
// so the second one always finds its file full and looks at the path.
//   log_writer --streamed PATH ID LINES MAX_BYTES [BACKUPS]
// As the first form, each line through write_streamed: a message of two
// chunks and 60 to 99 bytes (streamed_message_size), padded with 'y'.
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rotating_log.h"

namespace {

void wait_for_end_of_input() {
  while (std::getchar() != EOF) {
  }
}

void write_lines(rotating_log::FileWriter& writer, const std::string& id, int lines) {
  for (int n = 0; n < lines; ++n) {
    // Lengths vary, so that torn or merged lines show in the length too.
    std::string message = "writer " + id + " line " + std::to_string(n) + " ";
    message.resize(60 + static_cast<std::size_t>(n % 40), 'x');
    writer.write(rotating_log::Level::info, "native_host", message);
  }
}

void write_streamed_lines(rotating_log::FileWriter& writer, const std::string& id, int lines) {
  for (int n = 0; n < lines; ++n) {
    std::string message = "writer " + id + " line " + std::to_string(n) + " ";
    message.resize(2 * rotating_log::stream_chunk_size + 60 + static_cast<std::size_t>(n % 40), 'y');
    rotating_log::MessageSource source;
    source.bytes = source.characters = message.size();
    std::size_t at = 0;
    source.fill = [&](std::span<char> buffer) {
      message.copy(buffer.data(), buffer.size(), at);
      at += buffer.size();
    };
    writer.write_streamed(rotating_log::Level::info, "native_host", source);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool idle = !args.empty() && args[0] == "--idle";
  const bool streamed = !args.empty() && args[0] == "--streamed";
  if (idle ? args.size() != 4 : streamed ? args.size() < 5 || args.size() > 6 : args.size() < 4 || args.size() > 6) {
    std::fprintf(stderr,
                 "usage: %s PATH ID LINES MAX_BYTES [BACKUPS [THREADS]] | --idle PATH ID MAX_BYTES"
                 " | --streamed PATH ID LINES MAX_BYTES [BACKUPS]\n",
                 argv[0]);
    return 2;
  }
  try {
    if (idle) {
      rotating_log::FileWriter writer(args[1], std::stoull(args[3]));
      for (int n = 0; n < 2; ++n) {
        std::string message = "idler " + args[2] + " line " + std::to_string(n) + " ";
        message.resize(300, 'i');
        writer.write(rotating_log::Level::info, "native_host", message);
        if (n == 0) wait_for_end_of_input();
      }
      return 0;
    }
    if (streamed) {
      const int backups = args.size() > 5 ? std::stoi(args[5]) : rotating_log::default_backup_count;
      rotating_log::FileWriter writer(args[1], std::stoull(args[4]), backups);
      wait_for_end_of_input();
      write_streamed_lines(writer, args[2], std::stoi(args[3]));
      return 0;
    }
    const std::string& id = args[1];
    const int lines = std::stoi(args[2]);
    const int backups = args.size() > 4 ? std::stoi(args[4]) : rotating_log::default_backup_count;
    const int threads = args.size() > 5 ? std::stoi(args[5]) : 0;
    rotating_log::FileWriter writer(args[0], std::stoull(args[3]), backups);
    wait_for_end_of_input();
    if (threads == 0) {
      write_lines(writer, id, lines);
      return 0;
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&writer, &id, lines, t] { write_lines(writer, id + "." + std::to_string(t), lines); });
    for (auto& worker : workers) worker.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log_writer: %s\n", e.what());
    return 1;
  }
  return 0;
}
