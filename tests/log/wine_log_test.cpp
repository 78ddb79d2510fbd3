// The shared log of the Windows build, run for real under Wine: the log
// writer cross-built from this source tree, several processes at once in a
// Wine prefix of this suite's own, as hosts started one per browser message
// share the log. No line may be lost, torn or repeated across many rollovers;
// a host idling on the oldest backup must not stop them; a program holding
// the log without delete sharing stops them, and then the file stays under
// its ceiling with few reports; a program holding the hosts' lock holds the
// host's answers up about a second, once.
// Without Wine or mingw-w64 it says so and exits 77 (SKIP); under CI=true a
// missing tool is a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log_tools/log_check.h"
#include "support/test_support.h"
#include "support/wine.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using wine::windows_path;

struct Suite : wine::Suite {
  fs::path writer_exe;
  fs::path holder_exe;
  fs::path host_exe;
};
Suite suite;

// A Windows program under Wine, with pipes on its standard streams.
std::unique_ptr<test_support::Process> start(const fs::path& exe, const std::vector<std::string>& arguments) {
  return suite.start(exe, arguments);
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

struct Ended {
  int status;
  std::string err;
};

// Ends the program's input, collects its standard error and waits for it.
Ended finish(test_support::Process& process) {
  process.close_in();
  Ended ended;
  ended.err = read_to_end(process.err());
  ended.status = process.wait();
  return ended;
}

// The lines of a program's standard error, which is text: CR LF line ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end > at && text[end - 1] == '\r' ? end - at - 1 : end - at));
  return lines;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A line of the writer is at most 48 characters of layout and 99 of message,
// and its CR LF: what a rollover may leave free at the end of a backup.
constexpr std::uint64_t longest_writer_line = 48 + 99 + 2;

// The backups that are not at the limit: a rollover comes only when the next
// line would reach it, and no line is written past it.
std::string backups_off_the_limit(const fs::path& log, int backups, std::uint64_t max_bytes) {
  std::string off;
  for (int number = 1; number <= backups; ++number) {
    const fs::path path = log_check::numbered(log, number);
    if (!fs::exists(path)) continue;
    const auto size = fs::file_size(path);
    if (size > max_bytes || size + longest_writer_line < max_bytes)
      off += " " + path.filename().string() + " (" + std::to_string(size) + " bytes)";
  }
  return off;
}

class WineLog : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = suite.work / "logs" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder_);
  }
  fs::path log() const { return folder_ / "shared.log"; }

  // Starts the writers; each opens the log and waits for its input to end.
  std::vector<std::unique_ptr<test_support::Process>> writers(int count, int lines, std::uint64_t max_bytes,
                                                              int backups, int threads = 0) const {
    std::vector<std::unique_ptr<test_support::Process>> started;
    for (int w = 0; w < count; ++w)
      started.push_back(
          start(suite.writer_exe, {windows_path(log()), std::to_string(w), std::to_string(lines),
                                   std::to_string(max_bytes), std::to_string(backups), std::to_string(threads)}));
    return started;
  }
  // Lets them all go at once and waits for every one.
  static std::vector<Ended> run(const std::vector<std::unique_ptr<test_support::Process>>& started) {
    for (const auto& process : started) process->close_in();
    std::vector<Ended> ended;
    for (const auto& process : started) ended.push_back(finish(*process));
    return ended;
  }

  fs::path folder_;
};

TEST_F(WineLog, SixWritersOfTwoThreadsAcrossManyRolloversLoseNoLine) {
  // 12,000 lines, about 1.5 MB: some 23 rollovers, and backups enough that
  // none is dropped.
  constexpr int processes = 6, threads = 2, lines = 1000, backups = 40;
  constexpr std::uint64_t max_bytes = 64 * 1024;
  const auto started = std::chrono::steady_clock::now();
  for (const Ended& ended : run(writers(processes, lines, max_bytes, backups, threads))) {
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
  }
  std::cerr << "wine-log: " << processes * threads * lines << " lines in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s\n";
  const auto tally = log_check::tally(log(), log_check::writer_key, backups, "\r\n");
  EXPECT_EQ(log_check::faults(tally, log_check::writer_keys(processes, lines, threads)), "");
  EXPECT_TRUE(fs::exists(log_check::numbered(log(), 15))) << "fewer rollovers than planned";
  EXPECT_FALSE(fs::exists(log_check::numbered(log(), backups))) << "a backup dropped";
  EXPECT_EQ(backups_off_the_limit(log(), backups, max_bytes), "");
  EXPECT_LE(fs::file_size(log()), max_bytes);
}

// Writers of lines in several writes (the escaped form of a long request),
// which hold the lock through them all, and of short lines at once: no line
// lands inside another, across rollovers.
TEST_F(WineLog, LinesInSeveralWritesAndShortOnesAtOnceStayWhole) {
  constexpr int short_writers = 4, short_lines = 1000;
  constexpr int streamed_writers = 2, streamed_lines = 12;
  // About 3.7 MB, most of it streamed: some 15 rollovers, none dropped.
  constexpr std::uint64_t max_bytes = 256 * 1024;
  constexpr int backups = 40;
  std::vector<std::unique_ptr<test_support::Process>> started = writers(short_writers, short_lines, max_bytes, backups);
  std::vector<std::string> expected = log_check::writer_keys(short_writers, short_lines);
  for (int w = short_writers; w < short_writers + streamed_writers; ++w) {
    started.push_back(
        start(suite.writer_exe, {"--streamed", windows_path(log()), std::to_string(w), std::to_string(streamed_lines),
                                 std::to_string(max_bytes), std::to_string(backups)}));
    for (int n = 0; n < streamed_lines; ++n)
      expected.push_back("writer " + std::to_string(w) + " line " + std::to_string(n));
  }
  for (const Ended& ended : run(started)) {
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
  }
  const auto tally = log_check::tally(log(), log_check::any_writer_key, backups, "\r\n");
  EXPECT_EQ(log_check::faults(tally, expected), "");
  EXPECT_TRUE(fs::exists(log_check::numbered(log(), 5))) << "fewer rollovers than planned";
  EXPECT_FALSE(fs::exists(log_check::numbered(log(), backups))) << "a backup dropped";
}

// A host that went idle holds its file while the others roll it over to the
// oldest backup and past it: the file is renamed away and deleted from under
// it, no rollover fails, and the idle host's next line follows the path.
TEST_F(WineLog, AHostIdlingOnTheOldestBackupStopsNoRollover) {
  constexpr int processes = 6, lines = 1000, backups = rotating_log::default_backup_count;
  constexpr std::uint64_t max_bytes = 64 * 1024;
  auto idler = start(suite.writer_exe, {"--idle", windows_path(log()), "9", std::to_string(max_bytes)});
  for (int i = 0; i < 500 && test_support::read_file(log()).find("idler 9 line 0") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_THAT(test_support::read_file(log()), HasSubstr("idler 9 line 0"));

  // About 780 KB: a dozen rollovers, so the idler's file has left the backups.
  for (const Ended& ended : run(writers(processes, lines, max_bytes, backups))) {
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_EQ(ended.err, "");
  }
  std::vector<std::string> entries = folder_entries(folder_);
  ASSERT_EQ(entries.size(), 5u) << testing::PrintToString(entries);
  EXPECT_THAT(entries[4], StartsWith("shared.log.discarded-")) << "the idler's file, deleted, still held";
  EXPECT_EQ(backups_off_the_limit(log(), backups, max_bytes), "");

  const Ended idle_end = finish(*idler);
  EXPECT_EQ(idle_end.status, 0) << idle_end.err;
  EXPECT_EQ(idle_end.err, "");
  EXPECT_EQ(folder_entries(folder_),
            (std::vector<std::string>{"shared.log", "shared.log.1", "shared.log.2", "shared.log.3"}));
  // Every line left is whole and there once; the idler's second one is in the log.
  std::map<std::string, int> idler_lines;
  const auto tally = log_check::tally(
      log(),
      [&](const std::string& line) -> std::string {
        if (line.find(" - INFO - idler 9 line ") == std::string::npos) return log_check::writer_key(line);
        ++idler_lines[line.substr(23 + 24, 14)];
        return "";
      },
      backups, "\r\n");
  EXPECT_THAT(tally.malformed, ::testing::IsEmpty());
  for (const auto& [key, count] : tally.seen) EXPECT_EQ(count, 1) << key;
  EXPECT_GT(tally.seen.size(), 1000u);
  EXPECT_EQ(idler_lines, (std::map<std::string, int>{{"idler 9 line 1", 1}}));
  EXPECT_THAT(test_support::read_file(log()), HasSubstr("idler 9 line 1"));
}

// A program that holds the log without delete sharing (as most programs open
// files) stops every rollover. Each writer reports the first failure, keeps
// its lines in the file up to the ceiling, says once that it drops the rest,
// and retries at most once a second; once the program lets go, rollovers work.
TEST_F(WineLog, AProgramHoldingTheLogWithoutDeleteSharingKeepsItUnderTheCeiling) {
  constexpr int processes = 3, lines = 1500;
  constexpr std::uint64_t max_bytes = 64 * 1024;
  test_support::write_file(log(), "");
  auto holder = start(suite.holder_exe, {windows_path(log())});
  char held[5] = {};
  ASSERT_EQ(::read(holder->out(), held, 4), 4);
  ASSERT_EQ(std::string(held), "held");

  // About 590 KB of lines, over four times the ceiling.
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Ended> ended = run(writers(processes, lines, max_bytes, 3));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  const std::string failure = "rotating_log: cannot roll over " + windows_path(log()) + ": cannot rename " +
                              windows_path(log()) + " to " + windows_path(log()) + ".1: Permission denied";
  for (const Ended& e : ended) {
    EXPECT_EQ(e.status, 0) << e.err;
    const auto reports = lines_of(e.err);
    ASSERT_GE(reports.size(), 2u) << e.err;
    EXPECT_EQ(reports.front(), failure + "; line not written");
    int at_ceiling = 0;
    for (std::size_t i = 1; i < reports.size(); ++i) {
      if (reports[i] == failure + "; line written to the current file") continue;
      EXPECT_EQ(reports[i], failure +
                                "; the file has reached 131072 bytes: lines are dropped until a rollover "
                                "succeeds");
      ++at_ceiling;
    }
    EXPECT_EQ(at_ceiling, 1) << e.err;
    EXPECT_LE(reports.size(), 2 + static_cast<std::size_t>(seconds) + 1) << e.err;
    std::cerr << "wine-log: " << reports.size() << " reports from a writer of " << lines << " lines in " << seconds
              << " s\n";
  }
  EXPECT_EQ(folder_entries(folder_), std::vector<std::string>{"shared.log"});
  EXPECT_LE(fs::file_size(log()), 2 * max_bytes);
  EXPECT_GT(fs::file_size(log()), 2 * max_bytes - longest_writer_line);
  const auto tally = log_check::tally(log(), log_check::writer_key, 0, "\r\n");
  EXPECT_THAT(tally.malformed, ::testing::IsEmpty());
  for (const auto& [key, count] : tally.seen) EXPECT_EQ(count, 1) << key;

  const Ended holder_end = finish(*holder);
  EXPECT_EQ(holder_end.status, 0);
  const std::vector<Ended> after = run(writers(1, 1, max_bytes, 3));
  EXPECT_EQ(after[0].err, "");
  EXPECT_EQ(folder_entries(folder_), (std::vector<std::string>{"shared.log", "shared.log.1"}));
}

// The log holds whole requests: only a plain disk file with one name takes
// them. (Wine shows a Unix link to a file as that file, not as a reparse
// point, so the refusal of a link is left to Windows itself; a second name,
// a hard link, it counts as Windows does.)
TEST_F(WineLog, APathThatIsNoPlainDiskFileIsRefused) {
  fs::create_directories(folder_ / "folder");
  ASSERT_EQ(mkfifo((folder_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", folder_ / "device");
  test_support::write_file(folder_ / "theirs", "not to be touched\n");
  fs::create_hard_link(folder_ / "theirs", folder_ / "second name");
  const std::pair<std::string, std::string> cases[] = {
      {windows_path(folder_ / "folder"), "Is a directory"},
      {windows_path(folder_ / "fifo"), "not a regular file"},
      {windows_path(folder_ / "device"), "not a regular file"},
      {"NUL", "not a regular file"},
      {windows_path(folder_ / "second name"), "the file has another name too (a hard link)"},
  };
  for (const auto& [path, reason] : cases) {
    SCOPED_TRACE(path);
    auto writer = start(suite.writer_exe, {path, "0", "1", "1000"});
    const Ended ended = finish(*writer);
    EXPECT_EQ(ended.status, 1);
    EXPECT_EQ(lines_of(ended.err),
              std::vector<std::string>{"log_writer: cannot open the log file " + path + ": " + reason});
  }
  EXPECT_EQ(fs::status(folder_ / "fifo").type(), fs::file_type::fifo);
  EXPECT_EQ(test_support::read_file(folder_ / "theirs"), "not to be touched\n");
}

// A program holds the lock that the hosts take around every line (a host
// stuck in a rollover, or any program). The host waits for it about a second,
// once, says so, answers every request and logs every line without it.
TEST_F(WineLog, AProgramHoldingTheLockHoldsTheAnswersUpASecondAtMost) {
  // Wine gives its programs the TEMP of the prefix's registry.
  ASSERT_EQ(suite.wine("reg add 'HKCU\\Environment' /v TEMP /d " + wine::shell_quote(windows_path(folder_)) + " /f"),
            0);
  const fs::path host_log = folder_ / "Kestrix_Wine_Host.log";
  test_support::write_file(host_log, "");
  auto holder = start(suite.holder_exe, {"--lock", windows_path(host_log)});
  char held[5] = {};
  ASSERT_EQ(::read(holder->out(), held, 4), 4);
  ASSERT_EQ(std::string(held), "held");

  test_support::RunOptions options;
  options.argv = {wine::loader, windows_path(suite.host_exe)};
  options.env = suite.env;
  const std::string request = R"({"act": "get_protocols"})";
  options.input = test_support::frame(request) + test_support::frame(request);
  options.timeout_seconds = 60;  // the old host gave no answer while the lock was held
  const auto started = std::chrono::steady_clock::now();
  const auto r = test_support::run(options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cerr << "wine-log: the host ran " << seconds << " s while another program held the log's lock\n";
  const Ended holder_end = finish(*holder);
  EXPECT_EQ(holder_end.status, 0);
  suite.wine("reg delete 'HKCU\\Environment' /v TEMP /f");

  EXPECT_EQ(r.exit_status, 0) << r.err;
  const auto answers = test_support::unframe(r.out);
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) EXPECT_THAT(answer, StartsWith(R"({"supportedSchemes": [)"));
  EXPECT_EQ(lines_of(r.err),
            std::vector<std::string>{"rotating_log: another process has held the lock on " + windows_path(host_log) +
                                     " for over 1000 ms: lines go on without it, and the log is "
                                     "not rolled over, until it is free"});
  // Nine start-up lines, two per request, "Exiting!".
  const auto logged = test_support::parse_log(test_support::read_file(host_log));
  ASSERT_EQ(logged.size(), 9u + 2 * 2 + 1);
  EXPECT_THAT(logged[9].message, StartsWith("Got request :" + request));
  EXPECT_THAT(logged.back().message, StartsWith("Exiting!"));
  EXPECT_FALSE(fs::exists(host_log.string() + ".1"));
}

// ---- Set-up of the whole suite -------------------------------------------------------

class WineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { wine::start_prefix(suite); }
  void TearDown() override { wine::end_prefix(suite, !::testing::UnitTest::GetInstance()->Failed()); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  static_cast<wine::Suite&>(suite) = wine::make_suite("wine-log");
  suite.writer_exe = suite.cross / "tests" / "support" / "windows" / "win_log_writer.exe";
  suite.holder_exe = suite.cross / "tests" / "support" / "windows" / "win_log_holder.exe";
  suite.host_exe = suite.cross / "native_host.exe";
  if (const int status =
          wine::check_tools(suite, "the Windows log", {suite.writer_exe, suite.holder_exe, suite.host_exe}))
    return status;
  ::testing::AddGlobalTestEnvironment(new WineEnvironment);
  return RUN_ALL_TESTS();
}
