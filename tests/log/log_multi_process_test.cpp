// Several processes appending to one rotating log at once, each rolling it
// over on its own: no line may be lost, torn or merged with another.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "identity.h"
#include "log_tools/log_check.h"
#include "rotating_log.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;

// Fills the log with lines of an earlier run up to 20 bytes under the limit,
// so that the first line of every writer calls for a rollover.
void fill_to_just_under(const fs::path& log, std::uint64_t max_bytes) {
  const std::string line = "2020-01-01 00:00:00,000 - native_host - INFO - earlier run\n";
  const std::size_t target = static_cast<std::size_t>(max_bytes) - 20;
  std::string text;
  while (text.size() + 2 * line.size() < target) text += line;
  std::string last = line.substr(0, line.size() - 1) + " ";
  last.resize(target - text.size() - 1, 'e');
  text += last + "\n";
  test_support::write_file(log, text);
}

// A pipe that holds its readers until it is opened: closed, it gives them end of file.
struct Gate {
  int ends[2] = {-1, -1};
  Gate() {
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void open() {
    for (int& fd : ends) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
};

// Starts every command with its standard input on one pipe and lets them all go
// at once by closing it; returns each one's exit status and standard error.
std::vector<test_support::RunResult> run_together(const std::vector<std::vector<std::string>>& commands,
                                                  const fs::path& scratch) {
  Gate gate;
  std::vector<child_process::Process> children;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    child_process::Options options;
    options.argv = commands[i];
    options.in = child_process::Stream::descriptor(gate.ends[0]);
    options.out = child_process::Stream::null();
    options.err = child_process::Stream::file((scratch / ("stderr." + std::to_string(i))).string());
    try {
      children.emplace_back(options);
    } catch (const std::system_error& e) {
      ADD_FAILURE() << e.what();
      break;
    }
  }
  gate.open();
  std::vector<test_support::RunResult> results;
  for (std::size_t i = 0; i < children.size(); ++i) {
    test_support::RunResult r;
    r.exit_status = children[i].wait();
    r.err = read_file(scratch / ("stderr." + std::to_string(i)));
    results.push_back(r);
  }
  return results;
}

// A race between rollovers that shows only now and then must still be caught:
// many short rounds, each starting every writer's first line at the limit.
TEST(LogMultiProcess, WritersRollingOverAtOnceLoseNoLine) {
  constexpr int rounds = 24;
  constexpr int writers = 6;
  constexpr int lines_each = 800;
  // Small enough for a few rollovers per round, large enough that no backup
  // holding a line of this round is dropped (about 2.4 times the limit).
  constexpr std::uint64_t max_bytes = 256 * 1024;

  const std::vector<std::string> expected = log_check::writer_keys(writers, lines_each);
  const auto key_of = [](const std::string& line) -> std::string {
    if (line.find(" - INFO - earlier run") != std::string::npos) return "";
    return log_check::writer_key(line);
  };

  int failed_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    TempDir dir;
    const fs::path log = dir.path() / "shared.log";
    fill_to_just_under(log, max_bytes);
    std::vector<std::vector<std::string>> commands;
    for (int w = 0; w < writers; ++w)
      commands.push_back(
          {LOG_WRITER_EXE, log.string(), std::to_string(w), std::to_string(lines_each), std::to_string(max_bytes)});
    const auto results = run_together(commands, dir.path());
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    const std::string fault = log_check::faults(log_check::tally(log, key_of), expected);
    if (!fault.empty()) {
      ++failed_rounds;
      ADD_FAILURE() << "round " << round << ": " << fault;
    }
  }
  EXPECT_EQ(failed_rounds, 0) << "of " << rounds << " rounds";
}

// Writers of lines in several chunks (the escaped form of a long request)
// and of short lines at once: none lands inside another, across rollovers.
TEST(LogMultiProcess, LinesInSeveralWritesAndShortOnesAtOnceStayWhole) {
  constexpr int rounds = 4;
  constexpr int short_writers = 4, short_lines = 2000;
  constexpr int streamed_writers = 2, streamed_lines = 30;
  // About 9 MB in all, most of it streamed: several rollovers, none dropped.
  constexpr std::uint64_t max_bytes = 1024 * 1024;
  constexpr int backups = 30;

  std::vector<std::string> expected = log_check::writer_keys(short_writers, short_lines);
  for (int w = short_writers; w < short_writers + streamed_writers; ++w)
    for (int n = 0; n < streamed_lines; ++n)
      expected.push_back("writer " + std::to_string(w) + " line " + std::to_string(n));

  int failed_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    TempDir dir;
    const fs::path log = dir.path() / "shared.log";
    std::vector<std::vector<std::string>> commands;
    for (int w = 0; w < short_writers + streamed_writers; ++w) {
      std::vector<std::string> command = {LOG_WRITER_EXE,
                                          log.string(),
                                          std::to_string(w),
                                          std::to_string(w < short_writers ? short_lines : streamed_lines),
                                          std::to_string(max_bytes),
                                          std::to_string(backups)};
      if (w >= short_writers) command.insert(command.begin() + 1, "--streamed");
      commands.push_back(command);
    }
    const auto results = run_together(commands, dir.path());
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    const std::string fault = log_check::faults(log_check::tally(log, log_check::any_writer_key, backups), expected);
    if (!fault.empty()) {
      ++failed_rounds;
      ADD_FAILURE() << "round " << round << ": " << fault;
    }
    EXPECT_FALSE(fs::exists(log_check::numbered(log, backups))) << "a backup dropped";
  }
  EXPECT_EQ(failed_rounds, 0) << "of " << rounds << " rounds";
}

// The log path the built host derives from its identity under HOME.
fs::path host_log(const fs::path& home) {
  std::string company = identity::COMPANY_NAME;
  company = company.substr(0, company.find(','));
  for (char& c : company) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string file = identity::APP_NAME;
  std::replace(file.begin(), file.end(), ' ', '_');
  return home / ("." + company) / (file + ".log");
}

// Hosts started one per message by a browser share the log: six at once, each
// serving many requests, into a log just under the limit.
TEST(LogMultiProcess, HostsServingAtOnceLogEveryRequest) {
  constexpr int rounds = 4;
  constexpr int hosts = 6;
  constexpr int requests_each = 1500;

  // About 800 bytes of log per request: 7 MB in all, so that the log also
  // rolls over while every host is busy, not only at the first line.
  std::vector<std::string> inputs, expected;
  for (int h = 0; h < hosts; ++h) {
    std::string input;
    for (int n = 0; n < requests_each; ++n) {
      std::string version = std::to_string(n) + ".";
      version.resize(300, '0');
      const std::string request =
          R"({"act": "get_protocols", "b_name": "host)" + std::to_string(h) + R"(", "b_ver": ")" + version + R"("})";
      input += test_support::frame(request);
      expected.push_back("Got request :" + request);
    }
    inputs.push_back(input);
  }
  const auto key_of = [](const std::string& line) -> std::string {
    const std::string marker = " - native_host - INFO - Got request :";
    const auto at = line.find(marker);
    if (at == std::string::npos) return "";
    // Anything before the marker but the time is a merged line.
    if (at != 23) return "?";
    return line.substr(at + marker.size() - 13);
  };

  int failed_rounds = 0;
  for (int round = 0; round < rounds; ++round) {
    TempDir home;
    const fs::path log = host_log(home.path());
    fill_to_just_under(log, rotating_log::default_max_bytes);
    std::vector<test_support::RunResult> results(hosts);
    std::vector<std::thread> threads;
    for (int h = 0; h < hosts; ++h) {
      threads.emplace_back([&, h] {
        test_support::RunOptions options;
        options.argv = {test_support::host_exe()};
        options.env = test_support::host_env(home.path());
        options.input = inputs[static_cast<std::size_t>(h)];
        options.timeout_seconds = 120;
        results[static_cast<std::size_t>(h)] = test_support::run(options);
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(test_support::unframe(r.out).size(), static_cast<std::size_t>(requests_each));
    }
    const std::string fault = log_check::faults(log_check::tally(log, key_of), expected);
    if (!fault.empty()) {
      ++failed_rounds;
      ADD_FAILURE() << "round " << round << ": " << fault;
    }
  }
  EXPECT_EQ(failed_rounds, 0) << "of " << rounds << " rounds";
}

}  // namespace
