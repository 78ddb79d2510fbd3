// The rotating log writer within one process: line layout, level filter, the
// size rule and rollover, failures that must not stop the caller, threads.
#include "rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "unicode.h"

namespace {

namespace fs = std::filesystem;
using rotating_log::FileWriter;
using rotating_log::Level;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;

// "YYYY-MM-DD HH:MM:SS,mmm - " and the rest of the layout around a message.
constexpr std::size_t time_characters = 23;
std::uint64_t line_characters(std::string_view name, std::string_view level, std::uint64_t message_characters) {
  return time_characters + 3 + name.size() + 3 + level.size() + 3 + message_characters + 1;
}

// One line without its line feed: time, name, level, message.
const std::regex line_pattern(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) - (.*?) - ([A-Z]+) - (.*))");

// The lines of a text that must end in a line feed.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "a torn last line";
  return lines;
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::string padded(std::string text, std::size_t size) {
  text.resize(size, 'x');
  return text;
}

constexpr std::size_t chunk = rotating_log::stream_chunk_size;

// A message handed to write_streamed from a text, which records the sizes it
// was asked to fill; `on_fill` runs before each.
struct TextSource {
  explicit TextSource(std::string message) : text(std::move(message)) {}
  std::string text;
  std::vector<std::size_t> fills;
  std::function<void()> on_fill;

  rotating_log::MessageSource source() {
    rotating_log::MessageSource message;
    message.bytes = text.size();
    message.characters = unicode::count_code_points(text);
    message.line_feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    message.fill = [this](std::span<char> buffer) {
      if (on_fill) on_fill();
      const std::size_t at = std::accumulate(fills.begin(), fills.end(), std::size_t{0});
      fills.push_back(buffer.size());
      ASSERT_LE(at + buffer.size(), text.size()) << "asked for more than the message";
      std::memcpy(buffer.data(), text.data() + at, buffer.size());
    };
    return message;
  }
  // The sizes a writer asks for: whole chunks, then the rest.
  std::vector<std::size_t> expected_fills() const {
    std::vector<std::size_t> out;
    for (std::size_t at = 0; at < text.size(); at += chunk) out.push_back(std::min(chunk, text.size() - at));
    return out;
  }
};

// Text of `size` bytes whose characters of one to four bytes fall across
// chunk boundaries: a chunk ends inside U+1F600 (at 9 of the 23 bytes the
// pieces repeat in), the next inside the digits, the third inside U+00E9.
std::string varied_text(std::size_t size) {
  const std::string_view pieces[] = {"abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "0123456789", " "};
  std::string text;
  for (std::size_t i = 0;; ++i) {
    const std::string_view piece = pieces[i % std::size(pieces)];
    if (text.size() + piece.size() > size) break;
    text += piece;
  }
  text.resize(size, 'z');
  return text;
}

// A platform whose clock and reports the test holds, over another's calls;
// the functions of a Platform take no context, so what they share is global.
struct Observed {
  std::chrono::steady_clock::time_point now{};
  std::string reports;
  int moves = 0;
  // Another process holds the lock until then.
  std::chrono::steady_clock::time_point locked_until{};
  const rotating_log::Platform* base = nullptr;
  // Whether the writer holds the lock, and its writes: "append", "append
  // locked" (under the lock), "reserve", "write_at".
  bool holding = false;
  std::vector<std::string> writes;
};
Observed observed;

rotating_log::Platform observed_platform(const rotating_log::Platform& base) {
  observed = Observed{};
  observed.base = &base;
  rotating_log::Platform p = base;
  p.now = [] { return observed.now; };
  p.report = [](std::string_view text) { observed.reports.append(text); };
  p.move = [](const std::string& from, const std::string& to) {
    ++observed.moves;
    return observed.base->move(from, to);
  };
  p.try_lock = [](rotating_log::Handle file) {
    if (observed.now < observed.locked_until || !observed.base->try_lock(file)) return false;
    observed.holding = true;
    return true;
  };
  p.unlock = [](rotating_log::Handle file) {
    observed.holding = false;
    observed.base->unlock(file);
  };
  p.append = [](rotating_log::Handle file, std::span<const std::string_view> parts) {
    observed.writes.push_back(observed.holding ? "append locked" : "append");
    return observed.base->append(file, parts);
  };
  if (base.reserve != nullptr) {
    p.reserve = [](rotating_log::Handle file, std::string_view head, std::uint64_t room, std::string_view tail,
                   std::uint64_t& at) {
      observed.writes.push_back("reserve");
      return observed.base->reserve(file, head, room, tail, at);
    };
    p.write_at = [](rotating_log::Handle file, std::uint64_t at, std::string_view data) {
      observed.writes.push_back("write_at");
      return observed.base->write_at(file, at, data);
    };
  }
  p.sleep = [](std::chrono::microseconds pause) { observed.now += pause; };
  return p;
}

TEST(RotatingLogTime, LocalTimeWithMillisecondsCut) {
  using namespace std::chrono;
  struct Case {
    const char* zone;
    long long microseconds;
    const char* expected;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00,000"},
      {"UTC0", 1'700'000'000'123'999, "2023-11-14 22:13:20,123"},
      // Cut, not rounded: the last microsecond of a year stays in that year.
      {"UTC0", 946'684'799'999'999, "1999-12-31 23:59:59,999"},
      {"UTC0", 5'007'000, "1970-01-01 00:00:05,007"},
      // POSIX zone strings count west positive: this one is five hours ahead of UTC.
      {"AHEAD-5", 946'684'799'999'999, "2000-01-01 04:59:59,999"},
      {"BEHIND+3", 1'700'000'000'000'000, "2023-11-14 19:13:20,000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.microseconds));
    ScopedTimeZone zone(c.zone);
    const system_clock::time_point when{duration_cast<system_clock::duration>(microseconds(c.microseconds))};
    EXPECT_EQ(rotating_log::format_time(when), c.expected);
  }
}

TEST(RotatingLogTime, LevelNames) {
  const std::pair<Level, const char*> cases[] = {
      {Level::notset, "NOTSET"},   {Level::debug, "DEBUG"}, {Level::info, "INFO"},
      {Level::warning, "WARNING"}, {Level::error, "ERROR"}, {Level::critical, "CRITICAL"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(rotating_log::level_name(level), name);
}

class RotatingLog : public ::testing::Test {
 protected:
  fs::path log() const { return dir_.path() / "product.log"; }
  std::string backup(int number) const { return log().string() + "." + std::to_string(number); }
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

TEST_F(RotatingLog, LineLayout) {
  FileWriter writer(log().string());
  EXPECT_EQ(writer.path(), log().string());
  const std::string before = rotating_log::format_time(std::chrono::system_clock::now());
  writer.write(Level::info, "native_host", "Got request :{\"act\": \"get_protocols\"}");
  const std::string after = rotating_log::format_time(std::chrono::system_clock::now());

  const std::string text = read_file(log());
  std::smatch m;
  const auto lines = split_lines(text);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(std::regex_match(lines[0], m, line_pattern)) << text;
  EXPECT_GE(m[1].str(), before);
  EXPECT_LE(m[1].str(), after);
  EXPECT_EQ(text.substr(23), " - native_host - INFO - Got request :{\"act\": \"get_protocols\"}\n");
}

TEST_F(RotatingLog, LineFeedsInTheMessageStayLineFeeds) {
  FileWriter writer(log().string());
  writer.write(Level::error, "native_host", "failed\nTraceback:\n  frame\n");
  const std::string text = read_file(log());
  EXPECT_EQ(text.substr(23), " - native_host - ERROR - failed\nTraceback:\n  frame\n\n");
}

TEST_F(RotatingLog, LevelFilter) {
  struct Case {
    Level writer;
    Level line;
    bool written;
  };
  const Case cases[] = {
      {Level::notset, Level::debug, true},    {Level::debug, Level::debug, true},
      {Level::info, Level::debug, false},     {Level::info, Level::info, true},
      {Level::warning, Level::info, false},   {Level::warning, Level::error, true},
      {Level::critical, Level::error, false}, {Level::critical, Level::critical, true},
  };
  for (const auto& c : cases) {
    const std::string name(rotating_log::level_name(c.line));
    SCOPED_TRACE(std::string(rotating_log::level_name(c.writer)) + " writer, " + name + " line");
    fs::remove(log());
    FileWriter writer(log().string());
    EXPECT_EQ(writer.level(), Level::notset);
    writer.set_level(c.writer);
    EXPECT_EQ(writer.level(), c.writer);
    writer.write(c.line, "native_host", "message");
    const std::string text = read_file(log());
    if (c.written) EXPECT_THAT(text, HasSubstr(" - native_host - " + name + " - message\n"));
    else EXPECT_EQ(text, "");
  }
}

TEST_F(RotatingLog, OpenFailureNamesThePathAndTheReason) {
  struct Case {
    fs::path path;
    const char* reason;
  };
  fs::create_directory(dir_.path() / "folder");
  write_file(dir_.path() / "target", "not to be touched\n");
  fs::create_symlink(dir_.path() / "target", dir_.path() / "link");
  fs::create_symlink(dir_.path() / "created-through-the-link", dir_.path() / "dangling");
  fs::create_symlink("/dev/full", dir_.path() / "full");
  ASSERT_EQ(mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
  fs::create_hard_link(dir_.path() / "target", dir_.path() / "second name");
  fs::create_directory(dir_.path() / "private");
  fs::permissions(dir_.path() / "private", fs::perms::owner_all);
  fs::create_directory_symlink(dir_.path() / "private", dir_.path() / "linked folder");
  for (const auto& [name, perms] :
       {std::pair{"open to all", fs::perms::all}, {"open to the group", fs::perms::owner_all | fs::perms::group_all}}) {
    fs::create_directory(dir_.path() / name);
    fs::permissions(dir_.path() / name, perms);
  }
  const Case cases[] = {
      {dir_.path() / "missing" / "product.log", "No such file or directory"},
      {dir_.path() / "folder", "Is a directory"},
      {dir_.path() / "target" / "product.log", "Not a directory"},
      // Nothing at the path may send the lines elsewhere or hold the writer up.
      {dir_.path() / "link", "not a regular file"},
      {dir_.path() / "dangling", "not a regular file"},
      {dir_.path() / "full", "not a regular file"},
      {dir_.path() / "fifo", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir_.path() / "second name", "the file has another name too (a hard link)"},
      // Nor may the folder: a link leads the lines elsewhere, and where others
      // may write they can plant the file or swap it.
      {dir_.path() / "linked folder" / "product.log", "its folder is a symbolic link"},
      {dir_.path() / "open to all" / "product.log", "others may write into its folder"},
      {dir_.path() / "open to the group" / "product.log", "others may write into its folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    try {
      FileWriter writer(c.path.string());
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.path.string()));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  EXPECT_FALSE(fs::exists(dir_.path() / "created-through-the-link"));
  EXPECT_EQ(read_file(dir_.path() / "target"), "not to be touched\n");
  for (const char* name : {"private", "open to all", "open to the group"})
    EXPECT_TRUE(fs::is_empty(dir_.path() / name)) << name;
}

// What another user made: as root, files and folders handed to a spare user.
TEST_F(RotatingLog, AFileOrFolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) {
    std::cerr << "\n#### NOT TESTED: a log of another user (needs root to hand files to one) ####\n\n";
    GTEST_SKIP() << "needs root";
  }
  constexpr uid_t other = 65534;
  struct Case {
    const char* label;
    fs::perms folder_perms;
    bool folder_of_other;
    bool file_of_other;  // 0666, with an earlier line
    const char* reason;
  };
  const Case cases[] = {
      {"their folder, closed to others", fs::perms::owner_all, true, false, "its folder belongs to another user"},
      {"their folder, open to all, with their file", fs::perms::all, true, true, "its folder belongs to another user"},
      {"their file in our folder", fs::perms::owner_all, false, true, "the file belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = dir_.path() / c.label;
    const fs::path path = folder / "product.log";
    fs::create_directory(folder);
    fs::permissions(folder, c.folder_perms);
    if (c.file_of_other) {
      write_file(path, "theirs\n");
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
      ASSERT_EQ(chown(path.c_str(), other, other), 0);
    }
    if (c.folder_of_other) {
      ASSERT_EQ(chown(folder.c_str(), other, other), 0);
    }
    try {
      FileWriter writer(path.string());
      writer.write(Level::info, "native_host", "token=SESSION-SECRET-1234");
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot open the log file " + path.string() + ": " + c.reason);
    }
    if (c.file_of_other) {
      EXPECT_EQ(read_file(path), "theirs\n");
      EXPECT_EQ(fs::status(path).permissions(), fs::perms(0666)) << "changed";
    } else {
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

// Names planted at the backups are renamed over, never written through, and
// a link planted at the path between a rollover's rename and its open is
// refused like one found at start.
TEST_F(RotatingLog, ARolloverWritesThroughNoLinkPlantedAtTheBackupsOrThePath) {
  const fs::path theirs = dir_.path() / "theirs";
  fs::create_directory(theirs);
  for (const char* name : {"one", "two", "three", "four"}) write_file(theirs / name, std::string(name) + "\n");
  fs::create_symlink(theirs / "one", backup(1));
  fs::create_hard_link(theirs / "two", backup(2));
  fs::create_symlink(theirs / "three", backup(3));
  {
    FileWriter writer(log().string(), 100);
    for (int n = 0; n < 5; ++n) writer.write(Level::info, "native_host", padded("line " + std::to_string(n), 60));
  }
  for (int number = 1; number <= 3; ++number) {
    SCOPED_TRACE(number);
    EXPECT_EQ(fs::symlink_status(backup(number)).type(), fs::file_type::regular);
    EXPECT_EQ(fs::hard_link_count(backup(number)), 1u);
    const auto lines = test_support::parse_log(read_file(backup(number)));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, padded("line " + std::to_string(4 - number), 60));
  }

  // Between the rename of the file and the open of a new one, a second name
  // of theirs appears at the path.
  static fs::path planted_target, planted_at;
  planted_target = theirs / "four";
  planted_at = log();
  rotating_log::Platform platform = observed_platform(rotating_log::native_platform());
  platform.move = [](const std::string& from, const std::string& to) {
    const int error = observed.base->move(from, to);
    if (from == planted_at.string()) fs::create_hard_link(planted_target, planted_at);
    return error;
  };
  FileWriter writer(log().string(), 100, 3, platform);
  writer.write(Level::info, "native_host", padded("rolls over", 60));
  EXPECT_EQ(observed.reports, "rotating_log: cannot roll over " + log().string() + ": cannot open a new " +
                                  log().string() + ": the file has another name too (a hard link); line not written\n");
  for (const char* name : {"one", "two", "three", "four"})
    EXPECT_EQ(read_file(theirs / name), std::string(name) + "\n");
}

// The log holds whole requests: its owner's alone, whatever the umask, and an
// earlier run's file that others could read is closed to them.
TEST_F(RotatingLog, TheFileAndItsBackupsAreTheOwnersAlone) {
  const mode_t old_mask = umask(0);
  const auto mode_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  {
    FileWriter fresh(log().string(), 100);
    EXPECT_EQ(mode_of(log()), 0600u);
    fresh.write(Level::info, "native_host", padded("one", 60));
    fresh.write(Level::info, "native_host", padded("two", 60));
    EXPECT_EQ(mode_of(backup(1)), 0600u);
    EXPECT_EQ(mode_of(log()), 0600u);
  }
  fs::remove(log());
  write_file(log(), "earlier run\n");
  ASSERT_EQ(chmod(log().c_str(), 0644), 0);
  FileWriter existing(log().string());
  EXPECT_EQ(mode_of(log()), 0600u);
  EXPECT_EQ(read_file(log()), "earlier run\n");
  umask(old_mask);
}

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The file is at max_bytes - line + delta bytes before one line is written;
// the line's length counts characters, so multi-byte text is no longer.
TEST_F(RotatingLog, SizeRuleAtTheLimit) {
  struct Case {
    const char* label;
    std::string message;
    std::uint64_t message_characters;
    long long delta;
    bool rolls;
  };
  const std::uint64_t max = rotating_log::default_max_bytes;
  const Case cases[] = {
      {"ascii, one below", "plain text", 10, -1, false},
      {"ascii, exactly", "plain text", 10, 0, true},
      {"two-, three- and four-byte characters, one below", "\u00e9\u20ac\U0001F600 ok", 6, -1, false},
      {"two-, three- and four-byte characters, exactly", "\u00e9\u20ac\U0001F600 ok", 6, 0, true},
      {"line feed inside, one below", "two\nlines", 9, -1, false},
      {"line feed inside, exactly", "two\nlines", 9, 0, true},
      {"file already at the limit (49 characters added)", "x", 1, 49, true},
      // Long enough for the counting to take many words at a time.
      {"long multi-byte text, one below", repeated("\u00e9\u20ac\U0001F600 ", 1000), 4000, -1, false},
      {"long multi-byte text, exactly", repeated("\u00e9\u20ac\U0001F600 ", 1000), 4000, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(log());
    fs::remove(backup(1));
    const std::uint64_t line = line_characters("native_host", "INFO", c.message_characters);
    const std::string earlier(static_cast<std::size_t>(static_cast<long long>(max - line) + c.delta), 'e');
    write_file(log(), earlier);

    FileWriter writer(log().string());
    writer.write(Level::info, "native_host", c.message);
    const std::string text = read_file(log());
    if (c.rolls) {
      EXPECT_EQ(read_file(backup(1)), earlier);
      EXPECT_EQ(text.substr(23), " - native_host - INFO - " + c.message + "\n");
    } else {
      EXPECT_FALSE(fs::exists(backup(1)));
      ASSERT_EQ(text.size(), earlier.size() + line + (c.message.size() - c.message_characters));
      EXPECT_EQ(text.substr(0, earlier.size()), earlier);
      EXPECT_EQ(text.substr(earlier.size() + 23), " - native_host - INFO - " + c.message + "\n");
    }
  }
}

TEST_F(RotatingLog, ContinuesTheFileOfAnEarlierRun) {
  write_file(log(), "2020-01-01 00:00:00,000 - native_host - INFO - earlier run\n");
  {
    FileWriter writer(log().string());
    writer.write(Level::info, "native_host", "this run");
  }
  const auto lines = test_support::parse_log(read_file(log()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "earlier run");
  EXPECT_EQ(lines[1].message, "this run");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"product.log"});
}

TEST_F(RotatingLog, TheFourthRolloverDropsTheOldestBackup) {
  // Each line is over half the limit, so every line after the first rolls over.
  FileWriter writer(log().string(), 100);
  const auto line = [](int n) { return padded("line " + std::to_string(n) + " ", 30); };
  const auto message_in = [](const std::string& path) {
    const auto lines = test_support::parse_log(read_file(path));
    return lines.size() == 1 ? lines[0].message : "<" + std::to_string(lines.size()) + " lines>";
  };
  for (int n = 1; n <= 4; ++n) writer.write(Level::info, "native_host", line(n));
  EXPECT_EQ(message_in(log()), line(4));
  EXPECT_EQ(message_in(backup(1)), line(3));
  EXPECT_EQ(message_in(backup(2)), line(2));
  EXPECT_EQ(message_in(backup(3)), line(1));

  writer.write(Level::info, "native_host", line(5));
  EXPECT_EQ(message_in(log()), line(5));
  EXPECT_EQ(message_in(backup(1)), line(4));
  EXPECT_EQ(message_in(backup(2)), line(3));
  EXPECT_EQ(message_in(backup(3)), line(2));
  EXPECT_EQ(folder_entries(),
            (std::vector<std::string>{"product.log", "product.log.1", "product.log.2", "product.log.3"}));
}

TEST_F(RotatingLog, ALineLongerThanTheLimitIsWrittenWhole) {
  struct Case {
    const char* label;
    std::string earlier;
  };
  const Case cases[] = {{"into the empty file", ""}, {"into a fresh file", "short line\n"}};
  const std::string message(300, 'L');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(log());
    fs::remove(backup(1));
    write_file(log(), c.earlier);
    FileWriter writer(log().string(), 100);
    writer.write(Level::info, "native_host", message);
    EXPECT_EQ(read_file(log()).substr(23), " - native_host - INFO - " + message + "\n");
    if (c.earlier.empty()) EXPECT_FALSE(fs::exists(backup(1)));
    else EXPECT_EQ(read_file(backup(1)), c.earlier);
  }
}

TEST_F(RotatingLog, AFullDiskIsReportedForEveryLineAndTheCallerGoesOn) {
  // The real files, but a disk that takes no more bytes (the built host meets
  // a real full disk in the fault test).
  rotating_log::Platform full = observed_platform(rotating_log::native_platform());
  full.append = [](rotating_log::Handle, std::span<const std::string_view>) { return ENOSPC; };
  FileWriter writer(log().string(), rotating_log::default_max_bytes, rotating_log::default_backup_count, full);
  for (int n = 0; n < 3; ++n) writer.write(Level::info, "native_host", "line " + std::to_string(n));

  std::vector<std::string> reports;
  const std::string& err = observed.reports;
  for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1)
    reports.push_back(err.substr(start, end - start));
  ASSERT_EQ(reports.size(), 3u) << err;
  for (const auto& report : reports) {
    EXPECT_THAT(report, HasSubstr(log().string()));
    EXPECT_THAT(report, HasSubstr("No space left on device"));
  }
}

// A non-empty folder in a backup's place makes the rename onto it fail.
TEST_F(RotatingLog, AFailedRenameIsReportedAndTheWriterGoesOn) {
  struct Case {
    const char* label;
    int backup_count;
    int blocked;               // the backup number that is a folder
    std::vector<int> present;  // backups that are files before the first line
  };
  const Case cases[] = {
      {"file to backup 1", 1, 1, {}},
      {"backup 2 to backup 3", 3, 3, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    const std::string earlier = padded("earlier ", 90) + "\n";
    write_file(log(), earlier);
    for (int number : c.present) write_file(backup(number), "backup " + std::to_string(number) + "\n");
    write_file(fs::path(backup(c.blocked)) / "keep", "x");

    const rotating_log::Platform platform = observed_platform(rotating_log::native_platform());
    FileWriter writer(log().string(), 100, c.backup_count, platform);
    writer.write(Level::info, "native_host", "first");
    observed.now += rotating_log::rollover_retry_interval;
    writer.write(Level::info, "native_host", "second");
    const std::string err = observed.reports;

    // The line that met the failure is not written; the next one, a retry
    // interval later, retries, fails again and is kept in the file held.
    EXPECT_THAT(err, HasSubstr("cannot roll over " + log().string()));
    EXPECT_THAT(err, HasSubstr(backup(c.blocked) + ": Is a directory; line not written\n"));
    EXPECT_THAT(err, HasSubstr("line written to the current file\n"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    const auto held = test_support::parse_log(read_file(log()).substr(earlier.size()));
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].message, "second");

    // Once the way is free the next line rolls over as usual.
    fs::remove_all(backup(c.blocked));
    observed.reports.clear();
    observed.now += rotating_log::rollover_retry_interval;
    writer.write(Level::info, "native_host", "third");
    EXPECT_EQ(observed.reports, "");
    const auto fresh = test_support::parse_log(read_file(log()));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].message, "third");
    EXPECT_THAT(read_file(backup(1)), ::testing::StartsWith(earlier));
  }
}

// A rollover that keeps failing: retried at most once per interval, the lines
// kept in the file held up to its ceiling, then dropped with one report, until
// the way is free again.
TEST_F(RotatingLog, AStuckRolloverIsRetriedAtAPaceAndTheFileStopsAtItsCeiling) {
  constexpr std::uint64_t max = 1000;
  const std::string earlier = padded("earlier ", 899) + "\n";
  write_file(log(), earlier);
  write_file(fs::path(backup(1)) / "keep", "x");
  const rotating_log::Platform platform = observed_platform(rotating_log::native_platform());
  FileWriter writer(log().string(), max, 1, platform);
  // 148 characters a line.
  const auto line = [](const std::string& text) { return padded(text + " ", 100); };
  const std::string failure = "rotating_log: cannot roll over " + log().string() + ": cannot rename " + log().string() +
                              " to " + backup(1) + ": Is a directory";

  writer.write(Level::info, "native_host", line("met the failure"));
  EXPECT_EQ(observed.reports, failure + "; line not written\n");
  EXPECT_EQ(observed.moves, 1);
  // Within the interval: no retry, no report, the line kept.
  observed.reports.clear();
  writer.write(Level::info, "native_host", line("kept"));
  EXPECT_EQ(observed.moves, 1);
  EXPECT_EQ(observed.reports, "");
  observed.now += rotating_log::rollover_retry_interval;
  writer.write(Level::info, "native_host", line("retried"));
  EXPECT_EQ(observed.moves, 2);
  EXPECT_EQ(observed.reports, failure + "; line written to the current file\n");

  // 2000 bytes at most: five more lines fit, then lines are dropped with one
  // report, however long it lasts and however often the rollover is retried.
  observed.reports.clear();
  for (int n = 0; n < 40; ++n) writer.write(Level::info, "native_host", line("filling " + std::to_string(n)));
  for (int n = 0; n < 5; ++n) {
    observed.now += rotating_log::rollover_retry_interval;
    writer.write(Level::info, "native_host", line("later " + std::to_string(n)));
  }
  EXPECT_EQ(observed.reports,
            failure + "; the file has reached 2000 bytes: lines are dropped until a rollover succeeds\n");
  EXPECT_EQ(observed.moves, 2 + 5);
  const std::string held = read_file(log());
  EXPECT_LE(held.size(), 2 * max);
  std::vector<std::string> kept;
  for (const auto& l : test_support::parse_log(held.substr(earlier.size()))) kept.push_back(l.message);
  EXPECT_EQ(kept, (std::vector<std::string>{line("kept"), line("retried"), line("filling 0"), line("filling 1"),
                                            line("filling 2"), line("filling 3"), line("filling 4")}));

  // The way is free: the next retry rolls over, and a later failure is news again.
  fs::remove_all(backup(1));
  observed.reports.clear();
  observed.now += rotating_log::rollover_retry_interval;
  writer.write(Level::info, "native_host", line("after"));
  EXPECT_EQ(observed.reports, "");
  EXPECT_EQ(read_file(backup(1)), held);
  EXPECT_EQ(test_support::parse_log(read_file(log())).size(), 1u);
}

// A process that holds the lock (here only a rollover takes it) holds up the
// line that calls for a rollover a second at most; that line and the next
// ones stay in the file held, without waiting again, until the lock is free.
TEST_F(RotatingLog, ARolloverWaitsForTheLockASecondAtMostAndTheLinesGoOn) {
  const std::string earlier = padded("earlier ", 899) + "\n";
  write_file(log(), earlier);
  const rotating_log::Platform platform = observed_platform(rotating_log::native_platform());
  FileWriter writer(log().string(), 1000, 3, platform);
  observed.locked_until = observed.now + std::chrono::hours(1);
  const auto line = [](const std::string& text) { return padded(text + " ", 100); };

  const auto before = observed.now;
  writer.write(Level::info, "native_host", line("waits"));
  const auto waited = observed.now - before;
  EXPECT_GE(waited, rotating_log::lock_wait_limit);
  EXPECT_LT(waited, rotating_log::lock_wait_limit + std::chrono::milliseconds(20));
  EXPECT_EQ(observed.reports, "rotating_log: another process has held the lock on " + log().string() +
                                  " for over 1000 ms: lines go on without it, and the log is not rolled over, until "
                                  "it is free\n");
  observed.reports.clear();
  writer.write(Level::info, "native_host", line("goes on"));
  observed.now += rotating_log::rollover_retry_interval;
  const auto retried = observed.now;
  writer.write(Level::info, "native_host", line("retries once"));
  EXPECT_EQ(observed.now, retried) << "waited again";
  EXPECT_EQ(observed.reports, "");
  EXPECT_EQ(observed.moves, 0);
  std::vector<std::string> held;
  for (const auto& l : test_support::parse_log(read_file(log()).substr(earlier.size()))) held.push_back(l.message);
  EXPECT_EQ(held, (std::vector<std::string>{line("waits"), line("goes on"), line("retries once")}));

  // Free again: the next retry rolls over.
  observed.locked_until = observed.now;
  observed.now += rotating_log::rollover_retry_interval;
  writer.write(Level::info, "native_host", line("after"));
  EXPECT_EQ(observed.reports, "");
  EXPECT_THAT(read_file(backup(1)), ::testing::StartsWith(earlier));
  EXPECT_EQ(test_support::parse_log(read_file(log())).size(), 1u);
}

// Two writers on one path stand for two hosts: the one that finds its file
// already rolled over by the other follows the path instead of rolling again.
TEST_F(RotatingLog, AWriterFollowsARolloverByAnother) {
  const std::string earlier(199, 'e');
  write_file(log(), earlier + "\n");
  FileWriter first(log().string(), 300);
  FileWriter second(log().string(), 300);
  // 48 characters of layout around each message.
  second.write(Level::info, "native_host", padded("second rolls over", 72));
  first.write(Level::info, "native_host", padded("first, old file", 12));
  first.write(Level::info, "native_host", padded("first, follows", 72));

  const auto messages = [](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& line : test_support::parse_log(read_file(path))) out.push_back(line.message);
    return out;
  };
  EXPECT_EQ(messages(log()), (std::vector<std::string>{padded("second rolls over", 72), padded("first, follows", 72)}));
  // What the first wrote before it noticed stays in the backup.
  EXPECT_EQ(read_file(backup(1)).substr(0, 200), earlier + "\n");
  EXPECT_EQ(read_file(backup(1)).substr(200 + 23), " - native_host - INFO - " + padded("first, old file", 12) + "\n");
  EXPECT_FALSE(fs::exists(backup(2)));
}

// A rollover that failed half way leaves a free backup number; the next one
// fills it rather than pushing the older backups on and dropping the oldest.
TEST_F(RotatingLog, ARolloverFillsAFreeBackupNumber) {
  struct Case {
    const char* label;
    std::vector<int> present;
    std::map<int, std::string> expected;  // backup number -> content after the rollover
  };
  const Case cases[] = {
      {"1 free", {2, 3}, {{1, "file\n"}, {2, "backup 2\n"}, {3, "backup 3\n"}}},
      {"2 free", {1, 3}, {{1, "file\n"}, {2, "backup 1\n"}, {3, "backup 3\n"}}},
      {"none free", {1, 2, 3}, {{1, "file\n"}, {2, "backup 1\n"}, {3, "backup 2\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
    write_file(log(), "file\n");
    for (int number : c.present) write_file(backup(number), "backup " + std::to_string(number) + "\n");
    FileWriter writer(log().string(), 60);
    writer.write(Level::info, "native_host", "the line that rolls over");
    for (const auto& [number, content] : c.expected) EXPECT_EQ(read_file(backup(number)), content) << number;
    EXPECT_EQ(test_support::parse_log(read_file(log())).size(), 1u);
  }
}

TEST_F(RotatingLog, TheDescriptorIsClosedOnExec) {
  FileWriter writer(log().string());
  struct stat log_stat {};
  ASSERT_EQ(stat(log().c_str(), &log_stat), 0);
  int found = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat fd_stat {};
    if (fstat(fd, &fd_stat) != 0 || fd_stat.st_dev != log_stat.st_dev || fd_stat.st_ino != log_stat.st_ino) continue;
    ++found;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(RotatingLog, ThreadsAcrossRolloversKeepEveryLineWhole) {
  constexpr int threads = 8;
  constexpr int lines_each = 400;
  // About 2.5 times the limit in all: a few rollovers, and no backup dropped.
  FileWriter writer(log().string(), 128 * 1024);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&writer, t] {
      for (int n = 0; n < lines_each; ++n)
        writer.write(Level::info, "t" + std::to_string(t),
                     padded("thread " + std::to_string(t) + " line " + std::to_string(n) + " ", 40 + n % 20));
    });
  }
  for (auto& worker : workers) worker.join();

  std::map<std::pair<int, int>, int> seen;
  const std::regex message_pattern(R"(thread (\d+) line (\d+) (x*))");
  for (const std::string& path : {log().string(), backup(1), backup(2), backup(3)}) {
    SCOPED_TRACE(path);
    for (const std::string& line : split_lines(read_file(path))) {
      std::smatch l, m;
      ASSERT_TRUE(std::regex_match(line, l, line_pattern)) << line;
      const std::string message = l[4];
      ASSERT_TRUE(std::regex_match(message, m, message_pattern)) << line;
      const int t = std::stoi(m[1]);
      const int n = std::stoi(m[2]);
      EXPECT_EQ(l[2].str(), "t" + std::to_string(t)) << line;
      EXPECT_EQ(message.size(), static_cast<std::size_t>(40 + n % 20)) << line;
      ++seen[{t, n}];
    }
  }
  EXPECT_TRUE(fs::exists(backup(2)));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines_each));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << "thread " << key.first << " line " << key.second;
}

// ---- Streamed lines ----------------------------------------------------------

// The native platform without the room that an append makes: lines in
// several writes take the lock, as on a system where every line takes it.
rotating_log::Platform without_room() {
  rotating_log::Platform platform = rotating_log::native_platform();
  platform.reserve = nullptr;
  platform.write_at = nullptr;
  return platform;
}

// A streamed message makes the line write() makes of it, whatever its length
// and wherever its chunks end. A message of one chunk goes in one append. A
// longer one goes into room that one append makes for it, or, on a system
// without such room, in an append per chunk under the lock between the hosts.
TEST_F(RotatingLog, AStreamedLineIsTheLineWriteMakesInOneAppend) {
  const rotating_log::Platform bases[] = {rotating_log::native_platform(), without_room()};
  const std::size_t sizes[] = {0, 1, chunk - 1, chunk, chunk + 1, 2 * chunk, 3 * chunk + 17};
  for (const rotating_log::Platform& base : bases) {
    const bool room = base.reserve != nullptr;
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(std::string(room ? "into room, " : "under the lock, ") + "message of " + std::to_string(size) +
                   " bytes");
      fs::remove(log());
      const rotating_log::Platform platform = observed_platform(base);
      FileWriter writer(log().string(), rotating_log::default_max_bytes, rotating_log::default_backup_count, platform);
      TextSource message(varied_text(size));
      writer.write_streamed(Level::info, "native_host", message.source());
      writer.write(Level::info, "native_host", message.text);
      EXPECT_EQ(observed.reports, "");
      EXPECT_EQ(message.fills, message.expected_fills());

      const std::string text = read_file(log());
      const std::string line = " - native_host - INFO - " + message.text + "\n";
      ASSERT_EQ(text.size(), 2 * (23 + line.size()));
      EXPECT_TRUE(text.substr(23, line.size()) == line);
      EXPECT_TRUE(text.substr(23 + line.size() + 23) == line);
      // The streamed line's writes, then write()'s one.
      std::vector<std::string> writes;
      if (size <= chunk) {
        writes = {"append"};
      } else if (room) {
        writes = {"reserve"};
        writes.resize(1 + message.fills.size(), "write_at");
      } else {
        writes.resize(message.fills.size(), "append locked");
      }
      writes.push_back("append");
      EXPECT_EQ(observed.writes, writes);
      EXPECT_FALSE(observed.holding) << "the lock kept after the line";
    }
  }
}

// The room is made by one append: another host's lines come after the line,
// never inside, and until the line is done readers find it whole, its
// message spaces where it is still to come.
TEST_F(RotatingLog, AStreamedLineIsWrittenIntoRoomThatNoOtherLineLandsIn) {
  FileWriter writer(log().string());
  FileWriter other_host(log().string());
  TextSource message(varied_text(3 * chunk + 5));
  const std::string layout = " - native_host - INFO - ";
  message.on_fill = [&] {
    const std::string text = read_file(log());
    const std::size_t done = std::accumulate(message.fills.begin(), message.fills.end(), std::size_t{0});
    const std::string line_so_far =
        layout + message.text.substr(0, done) + std::string(message.text.size() - done, ' ');
    EXPECT_TRUE(text.substr(23, 1 + line_so_far.size()) == line_so_far + "\n") << "after " << done << " bytes";
    other_host.write(Level::info, "native_host", "between " + std::to_string(message.fills.size()));
  };
  writer.write_streamed(Level::info, "native_host", message.source());
  const std::string text = read_file(log());
  const std::string line = layout + message.text + "\n";
  ASSERT_GE(text.size(), 23 + line.size());
  EXPECT_TRUE(text.substr(23, line.size()) == line);
  const auto after = test_support::parse_log(text.substr(23 + line.size()));
  std::vector<std::string> messages;
  for (const auto& l : after) messages.push_back(l.message);
  EXPECT_EQ(messages, (std::vector<std::string>{"between 0", "between 1", "between 2", "between 3"}));
}

// The size rule takes the lengths the source tells, in characters, before a
// byte of the message is asked for: the rollover comes first.
TEST_F(RotatingLog, AStreamedLineRollsOverByTheLengthItTells) {
  const std::uint64_t max = rotating_log::default_max_bytes;
  // 2.3 chunks of text of one- to four-byte characters.
  TextSource message(varied_text(2 * chunk + chunk / 3));
  const std::uint64_t characters = unicode::count_code_points(message.text);
  ASSERT_LT(characters + 100, message.text.size());
  for (const long long delta : {-1LL, 0LL}) {
    SCOPED_TRACE("file at " + std::to_string(delta) + " from the limit");
    fs::remove(log());
    fs::remove(backup(1));
    message.fills.clear();
    const std::string earlier(
        static_cast<std::size_t>(static_cast<long long>(max - line_characters("native_host", "INFO", characters)) +
                                 delta),
        'e');
    write_file(log(), earlier);
    bool rolled_before_the_first_fill = false;
    message.on_fill = [&] {
      if (message.fills.empty()) rolled_before_the_first_fill = fs::exists(backup(1));
    };
    FileWriter writer(log().string());
    writer.write_streamed(Level::info, "native_host", message.source());
    const std::string line = " - native_host - INFO - " + message.text + "\n";
    if (delta == 0) {
      EXPECT_TRUE(rolled_before_the_first_fill);
      EXPECT_EQ(read_file(backup(1)), earlier);
      EXPECT_TRUE(read_file(log()).substr(23) == line);
    } else {
      EXPECT_FALSE(fs::exists(backup(1)));
      const std::string text = read_file(log());
      EXPECT_EQ(text.substr(0, earlier.size()), earlier);
      EXPECT_TRUE(text.substr(earlier.size() + 23) == line);
    }
  }
}

// A line that is not written costs no fill: here a rollover that fails.
TEST_F(RotatingLog, AStreamedLineThatIsNotWrittenIsNeverAskedFor) {
  write_file(log(), padded("earlier ", 90) + "\n");
  write_file(fs::path(backup(1)) / "keep", "x");
  const rotating_log::Platform platform = observed_platform(rotating_log::native_platform());
  FileWriter writer(log().string(), 100, 1, platform);
  TextSource message(varied_text(chunk + 1));
  writer.write_streamed(Level::info, "native_host", message.source());
  EXPECT_THAT(observed.reports, HasSubstr("; line not written\n"));
  EXPECT_THAT(message.fills, ::testing::IsEmpty());
  EXPECT_THAT(observed.writes, ::testing::IsEmpty());
}

// Without room made by an append, another process that keeps the lock holds
// a line of several writes up a second at most, as a rollover, and the line
// goes on without it, whole; the next one tries the lock once, without
// waiting. A message of one chunk never asks for the lock.
TEST_F(RotatingLog, WithoutRoomAStreamedLineWaitsForTheLockASecondAtMostAndGoesOn) {
  const rotating_log::Platform base = without_room();
  const rotating_log::Platform platform = observed_platform(base);
  FileWriter writer(log().string(), rotating_log::default_max_bytes, rotating_log::default_backup_count, platform);
  observed.locked_until = observed.now + std::chrono::hours(1);
  TextSource one_chunk(varied_text(chunk));
  writer.write_streamed(Level::info, "native_host", one_chunk.source());
  EXPECT_EQ(observed.now, std::chrono::steady_clock::time_point{}) << "a message of one chunk waited";

  TextSource waits(varied_text(2 * chunk + 5)), goes_on(varied_text(chunk + 9));
  writer.write_streamed(Level::info, "native_host", waits.source());
  const auto waited = observed.now - std::chrono::steady_clock::time_point{};
  EXPECT_GE(waited, rotating_log::lock_wait_limit);
  EXPECT_LT(waited, rotating_log::lock_wait_limit + std::chrono::milliseconds(20));
  EXPECT_EQ(observed.reports, "rotating_log: another process has held the lock on " + log().string() +
                                  " for over 1000 ms: lines go on without it, and the log is not rolled over, until "
                                  "it is free\n");
  const auto after_the_wait = observed.now;
  writer.write_streamed(Level::info, "native_host", goes_on.source());
  EXPECT_EQ(observed.now, after_the_wait) << "waited again";
  EXPECT_THAT(observed.writes, ::testing::Each(std::string("append")));

  const std::string text = read_file(log());
  std::vector<std::string> messages;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    messages.push_back(text.substr(start + 23 + 24, end - start - 23 - 24));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[0] == one_chunk.text);
  EXPECT_TRUE(messages[1] == waits.text);
  EXPECT_TRUE(messages[2] == goes_on.text);

  // Free again: the lock is taken around the next line of several writes.
  observed.locked_until = observed.now;
  observed.writes.clear();
  TextSource locked(varied_text(chunk + 1));
  writer.write_streamed(Level::info, "native_host", locked.source());
  EXPECT_EQ(observed.writes, (std::vector<std::string>{"append locked", "append locked"}));
  EXPECT_FALSE(observed.holding);
}

// Threads writing long streamed lines and short plain ones across rollovers:
// every line whole, none inside another.
TEST_F(RotatingLog, ThreadsWritingStreamedAndPlainLinesAcrossRolloversKeepEveryLineWhole) {
  constexpr int threads = 4;
  constexpr int lines_each = 24;
  // About 3.3 MB in all: a few rollovers, and no backup dropped.
  constexpr int backups = 12;
  FileWriter writer(log().string(), 512 * 1024, backups);
  const auto message = [](int t, int n) {
    const std::string head = "thread " + std::to_string(t) + " line " + std::to_string(n) + " ";
    return n % 2 == 0 ? padded(head, chunk + 1 + static_cast<std::size_t>(t * 1000 + n)) : padded(head, 50);
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&writer, &message, t] {
      for (int n = 0; n < lines_each; ++n) {
        TextSource source(message(t, n));
        if (n % 2 == 0) writer.write_streamed(Level::info, "native_host", source.source());
        else writer.write(Level::info, "native_host", source.text);
      }
    });
  }
  for (auto& worker : workers) worker.join();

  std::map<std::pair<int, int>, int> seen;
  for (int number = 0; number <= backups; ++number) {
    const std::string path = number == 0 ? log().string() : backup(number);
    if (!fs::exists(path)) continue;
    SCOPED_TRACE(path);
    for (const std::string& line : split_lines(read_file(path))) {
      const std::string layout = " - native_host - INFO - thread ";
      ASSERT_EQ(line.compare(23, layout.size(), layout), 0) << line.substr(0, 100);
      int t = -1, n = -1;
      ASSERT_EQ(std::sscanf(line.c_str() + 23 + layout.size(), "%d line %d ", &t, &n), 2) << line.substr(0, 100);
      EXPECT_TRUE(line.substr(23 + 24) == message(t, n)) << line.substr(0, 100);
      ++seen[{t, n}];
    }
  }
  EXPECT_TRUE(fs::exists(backup(3)));
  EXPECT_FALSE(fs::exists(backup(backups)));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * lines_each));
  for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << "thread " << key.first << " line " << key.second;
}

// ---- The Windows policy, against a file system in memory --------------------

// Files as Windows keeps them. A file held open without delete sharing cannot
// be renamed or deleted; one held with it can, but no move may replace it,
// and once deleted it stays listed (and cannot be opened) until its last
// holder closes it. The writer's own opens share deletion; other processes'
// may or may not. Another process may hold a file's lock until a given time
// of the fake clock, which the writer's pauses move on. The fake also keeps
// the writer to the rules of the lock: every line appended under it unless
// another process holds it, no rename without it, no file closed while
// locked. The functions of a Platform take no context, so the one fake is
// global and reset by each test.
struct FakeFiles {
  struct File {
    std::string data;
    bool delete_pending = false;
    std::chrono::steady_clock::time_point locked_by_another_until{};
  };
  struct Holder {
    std::shared_ptr<File> file;
    bool shares_delete;
  };
  std::map<std::string, std::shared_ptr<File>> names;
  std::map<rotating_log::Handle, std::shared_ptr<File>> handles;  // the writers'
  std::set<rotating_log::Handle> locked;
  std::vector<Holder> others;  // other processes'
  rotating_log::Handle next = 1;
  std::chrono::steady_clock::time_point now{};
  int moves = 0;
  int lock_tries = 0;
  std::string reports;
  std::vector<std::string> broken_rules;

  bool held(const std::shared_ptr<File>& file, bool without_delete_sharing = false) const {
    for (const auto& [handle, open] : handles)
      if (open == file && !without_delete_sharing) return true;
    for (const auto& other : others)
      if (other.file == file && (!without_delete_sharing || !other.shares_delete)) return true;
    return false;
  }
  // A deleted file goes once nobody holds it.
  void let_go(std::shared_ptr<File> file) {  // a copy: the names it erases may hold the last one
    if (!file->delete_pending || held(file)) return;
    for (auto it = names.begin(); it != names.end();) it = it->second == file ? names.erase(it) : std::next(it);
  }
  void hold(const std::string& path, bool shares_delete) { others.push_back({names.at(path), shares_delete}); }
  void lock_for(const std::string& path, std::chrono::milliseconds how_long) {
    names.at(path)->locked_by_another_until = now + how_long;
  }
  bool locked_by_another(const std::shared_ptr<File>& file) const { return now < file->locked_by_another_until; }
  void release_others() {
    const auto released = std::exchange(others, {});
    for (const auto& other : released) let_go(other.file);
  }
  std::string text(const std::string& path) const {
    auto it = names.find(path);
    return it == names.end() ? std::string() : it->second->data;
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& [name, file] : names) out.push_back(name);
    return out;
  }
};
FakeFiles fake;

rotating_log::Platform windows_platform() {
  rotating_log::Platform p{};
  p.line_end = "\r\n";
  p.shared_rollovers = true;
  p.lock_each_line = true;
  p.discard_before_move = true;
  p.sweep_at_open = true;
  p.open = [](const std::string& path, rotating_log::Handle& handle) {
    auto& file = fake.names[path];
    if (file && file->delete_pending) return EACCES;
    if (!file) file = std::make_shared<FakeFiles::File>();
    handle = fake.next++;
    fake.handles[handle] = file;
    return 0;
  };
  p.close = [](rotating_log::Handle handle) {
    if (fake.locked.count(handle)) fake.broken_rules.push_back("a file closed while locked");
    const auto file = fake.handles.at(handle);
    fake.handles.erase(handle);
    fake.let_go(file);
  };
  p.size = [](rotating_log::Handle handle, std::uint64_t& size) {
    size = fake.handles.at(handle)->data.size();
    return 0;
  };
  p.append = [](rotating_log::Handle handle, std::span<const std::string_view> parts) {
    if (!fake.locked.count(handle) && !fake.locked_by_another(fake.handles.at(handle)))
      fake.broken_rules.push_back("a line appended without the lock, which was free");
    for (std::string_view part : parts) fake.handles.at(handle)->data.append(part);
    return 0;
  };
  p.exists = [](const std::string& path) { return fake.names.count(path) > 0; };
  p.move = [](const std::string& from, const std::string& to) {
    ++fake.moves;
    if (fake.locked.empty()) fake.broken_rules.push_back("a file moved without the lock");
    auto source = fake.names.find(from);
    if (source == fake.names.end()) return 0;
    if (source->second->delete_pending || fake.held(source->second, true)) return EACCES;
    if (auto target = fake.names.find(to);
        target != fake.names.end() && (target->second->delete_pending || fake.held(target->second)))
      return EACCES;
    fake.names[to] = source->second;
    fake.names.erase(from);
    return 0;
  };
  p.remove = [](const std::string& path) {
    auto it = fake.names.find(path);
    if (it == fake.names.end()) return ENOENT;
    if (it->second->delete_pending || fake.held(it->second, true)) return EACCES;
    it->second->delete_pending = true;
    fake.let_go(it->second);
    return 0;
  };
  p.list = [](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& [name, file] : fake.names)
      if (name.compare(0, prefix.size(), prefix) == 0) out.push_back(name);
    return out;
  };
  p.try_lock = [](rotating_log::Handle handle) {
    ++fake.lock_tries;
    const auto& file = fake.handles.at(handle);
    if (fake.locked_by_another(file)) return false;
    for (rotating_log::Handle other : fake.locked)
      if (other != handle && fake.handles.at(other) == file) return false;
    if (!fake.locked.insert(handle).second) fake.broken_rules.push_back("a file locked twice");
    return true;
  };
  p.unlock = [](rotating_log::Handle handle) {
    if (!fake.locked.erase(handle)) fake.broken_rules.push_back("a file unlocked that was not locked");
  };
  p.names_file = [](const std::string& path, rotating_log::Handle handle) {
    return fake.names.count(path) > 0 && fake.names.at(path) == fake.handles.at(handle);
  };
  p.process_id = [] { return std::uint64_t{7}; };
  p.now = [] { return fake.now; };
  p.sleep = [](std::chrono::microseconds pause) { fake.now += pause; };
  p.report = [](std::string_view text) { fake.reports.append(text); };
  return p;
}

class WindowsPolicy : public ::testing::Test {
 protected:
  void SetUp() override { fake = FakeFiles{}; }
  void TearDown() override {
    EXPECT_THAT(fake.broken_rules, ::testing::IsEmpty());
    EXPECT_THAT(fake.locked, ::testing::IsEmpty()) << "a lock still held after a line";
    fake = FakeFiles{};
  }
  // The messages of a file's lines, which must end in CR LF.
  static std::vector<std::string> messages(const std::string& path) {
    std::vector<std::string> out;
    const std::string text = fake.text(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      out.push_back(text.substr(start + 23 + 24, end - start - 23 - 24));
    EXPECT_EQ(start, text.size()) << "a line without CR LF in " << path;
    return out;
  }
  static std::vector<std::string> line_of(const std::string& text) { return {padded(text, 100)}; }
  const rotating_log::Platform platform_ = windows_platform();
};

TEST_F(WindowsPolicy, LinesEndInCrLfAndRollOverUnderTheLock) {
  // 24 characters of layout after the time, 23 of time, CR LF counted as one.
  FileWriter writer("log", 200, 3, platform_);
  writer.write(Level::info, "native_host", "two\nlines");
  EXPECT_EQ(fake.text("log").substr(23), " - native_host - INFO - two\r\nlines\r\n");
  fake.names.clear();
  FileWriter rolling("log", 250, 3, platform_);
  for (int n = 0; n < 10; ++n) rolling.write(Level::info, "native_host", padded("line " + std::to_string(n), 60));
  // Two lines fit a file; five rollovers dropped the oldest two backups.
  EXPECT_EQ(messages("log"), (std::vector<std::string>{padded("line 8", 60), padded("line 9", 60)}));
  EXPECT_EQ(messages("log.1"), (std::vector<std::string>{padded("line 6", 60), padded("line 7", 60)}));
  EXPECT_EQ(messages("log.3"), (std::vector<std::string>{padded("line 2", 60), padded("line 3", 60)}));
  EXPECT_EQ(fake.listed(), (std::vector<std::string>{"log", "log.1", "log.2", "log.3"}));
  EXPECT_EQ(fake.reports, "");
}

// A streamed line's line feeds become CR LF wherever its chunks end: at a
// chunk's first or last byte, at its start and its end. The size rule counts
// the message's characters and its CR LF as one; the file's ceiling counts
// the bytes written.
TEST_F(WindowsPolicy, StreamedLinesEndInCrLfAcrossChunks) {
  std::string text = varied_text(3 * chunk + 5);
  for (const std::size_t at : {std::size_t{0}, chunk - 1, chunk, 2 * chunk - 1, 2 * chunk + 1, text.size() - 1})
    text[at] = '\n';
  const auto crlf = [](std::string_view from) {
    std::string out;
    for (const char c : from) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  {
    FileWriter writer("log", 0, 3, platform_);
    TextSource message(text);
    writer.write_streamed(Level::info, "native_host", message.source());
    EXPECT_EQ(message.fills, message.expected_fills());
    EXPECT_TRUE(fake.text("log").substr(23) == crlf(" - native_host - INFO - " + text + "\n"));
  }
  // A line that reaches the limit by its characters rolls over.
  const std::uint64_t line = line_characters("native_host", "INFO", unicode::count_code_points(text));
  for (const std::uint64_t max_bytes : {line + 200, line + 201}) {
    SCOPED_TRACE("limit " + std::to_string(max_bytes));
    fake = FakeFiles{};
    fake.names["log"] = std::make_shared<FakeFiles::File>();
    fake.names["log"]->data = std::string(198, 'e') + "\r\n";
    FileWriter writer("log", max_bytes, 3, platform_);
    TextSource message(text);
    writer.write_streamed(Level::info, "native_host", message.source());
    EXPECT_EQ(fake.names.count("log.1"), max_bytes == line + 200 ? 1u : 0u);
    EXPECT_EQ(fake.reports, "");
  }
  // A file that cannot roll over takes lines up to its ceiling, counted in
  // bytes in the file: there each of the six line feeds is two bytes.
  const std::uint64_t in_file = 23 + 24 + text.size() + 6 + 2;
  for (const std::size_t over : {0u, 1u}) {
    SCOPED_TRACE(over ? "one byte past the ceiling" : "up to the ceiling");
    fake = FakeFiles{};
    std::string earlier(1000 + (1000 + in_file) % 2, 'e');
    const std::uint64_t max_bytes = (earlier.size() + in_file) / rotating_log::ceiling_factor;
    earlier.append(over, 'e');
    fake.names["log"] = std::make_shared<FakeFiles::File>();
    fake.names["log"]->data = earlier;
    fake.hold("log", false);
    FileWriter writer("log", max_bytes, 3, platform_);
    // The first line that meets the failure is not written; the retry keeps
    // the next in the file held, if there is room.
    TextSource first(text), second(text);
    writer.write_streamed(Level::info, "native_host", first.source());
    fake.now += rotating_log::rollover_retry_interval;
    writer.write_streamed(Level::info, "native_host", second.source());
    EXPECT_THAT(first.fills, ::testing::IsEmpty());
    EXPECT_EQ(second.fills.empty(), over == 1);
    EXPECT_EQ(fake.text("log").size(), over ? earlier.size() : earlier.size() + in_file);
    EXPECT_EQ(fake.reports.find("the file has reached") != std::string::npos, over == 1) << fake.reports;
    fake.release_others();
  }
}

// Another process holds the lock that every line takes: a streamed line
// waits for it as any line does, a second at most, and is written whole.
TEST_F(WindowsPolicy, AStreamedLineWaitsForTheLockUntilItIsFreeOrASecondAtMost) {
  for (const auto held : {std::chrono::milliseconds(300), std::chrono::milliseconds(3'600'000)}) {
    SCOPED_TRACE("held for " + std::to_string(held.count()) + " ms");
    fake = FakeFiles{};
    FileWriter writer("log", 0, 3, platform_);
    fake.lock_for("log", held);
    TextSource message(varied_text(2 * chunk + 3));
    writer.write_streamed(Level::info, "native_host", message.source());
    const auto waited = fake.now - std::chrono::steady_clock::time_point{};
    const auto expected = std::min<std::chrono::steady_clock::duration>(held, rotating_log::lock_wait_limit);
    EXPECT_GE(waited, expected);
    EXPECT_LT(waited, expected + std::chrono::milliseconds(20));
    EXPECT_EQ(messages("log"), std::vector<std::string>{message.text});
    EXPECT_EQ(fake.reports.empty(), held < rotating_log::lock_wait_limit) << fake.reports;
  }
}

// Another host holds the log: with delete sharing (every host of ours) the
// rollover renames it from under that host, who follows the path at its next
// line that calls for a rollover.
TEST_F(WindowsPolicy, ARolloverWhileAnotherHostHoldsTheLogRenamesItFromUnderThatHost) {
  FileWriter other("log", 200, 3, platform_);
  FileWriter writer("log", 200, 3, platform_);
  writer.write(Level::info, "native_host", padded("earlier", 100));
  writer.write(Level::info, "native_host", padded("rolls over", 10));
  EXPECT_EQ(messages("log.1"), line_of("earlier"));
  // Too long for the old file: the other host checks the path, finds a newer
  // file there, with room, and writes to it.
  other.write(Level::info, "native_host", padded("follows", 60));
  EXPECT_EQ(messages("log"), (std::vector<std::string>{padded("rolls over", 10), padded("follows", 60)}));
  EXPECT_EQ(messages("log.1"), line_of("earlier"));
  EXPECT_EQ(fake.reports, "");
}

// A program that holds the log without delete sharing stops every rollover:
// the first line that meets it is not written, later ones go to the file held,
// the rollover retried once per interval, up to the ceiling.
TEST_F(WindowsPolicy, AHolderWithoutDeleteSharingStopsTheRolloverUntilItLetsGo) {
  FileWriter writer("log", 200, 3, platform_);
  writer.write(Level::info, "native_host", padded("earlier", 60));
  fake.hold("log", false);
  const std::string failure = "rotating_log: cannot roll over log: cannot rename log to log.1: Permission denied";
  writer.write(Level::info, "native_host", padded("met the failure", 60));
  writer.write(Level::info, "native_host", padded("kept", 60));
  EXPECT_EQ(fake.reports, failure + "; line not written\n");
  EXPECT_EQ(fake.moves, 1) << "retried before the interval was over";
  fake.now += rotating_log::rollover_retry_interval;
  writer.write(Level::info, "native_host", padded("retried", 60));
  EXPECT_EQ(fake.moves, 2);
  writer.write(Level::info, "native_host", padded("beyond the ceiling", 60));
  EXPECT_EQ(fake.reports, failure + "; line not written\n" + failure + "; line written to the current file\n" +
                              failure +
                              "; the file has reached 400 bytes: lines are dropped until a rollover succeeds\n");
  EXPECT_EQ(messages("log"),
            (std::vector<std::string>{padded("earlier", 60), padded("kept", 60), padded("retried", 60)}));
  // Once the holder lets go, the next retry rolls over as usual.
  fake.release_others();
  fake.reports.clear();
  writer.write(Level::info, "native_host", padded("too early", 60));
  fake.now += rotating_log::rollover_retry_interval;
  writer.write(Level::info, "native_host", padded("after", 60));
  EXPECT_EQ(fake.reports, "");
  EXPECT_EQ(messages("log"), std::vector<std::string>{padded("after", 60)});
  EXPECT_EQ(messages("log.1").size(), 3u);
}

// Another process holds the lock that every line takes. A line waits for it a
// second at most, whether the lock comes free meanwhile or not.
TEST_F(WindowsPolicy, ALineWaitsForTheLockUntilItIsFreeOrASecondAtMost) {
  struct Case {
    const char* label;
    std::chrono::milliseconds held;
    bool reported;
  };
  const Case cases[] = {
      {"free after 300 ms", std::chrono::milliseconds(300), false},
      {"free after 999 ms", std::chrono::milliseconds(999), false},
      {"held for an hour", std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake = FakeFiles{};
    FileWriter writer("log", 1000, 3, platform_);
    fake.lock_for("log", c.held);
    const auto before = fake.now;
    writer.write(Level::info, "native_host", "the line");
    const auto waited = fake.now - before;
    EXPECT_GE(waited, std::min<std::chrono::steady_clock::duration>(c.held, rotating_log::lock_wait_limit));
    EXPECT_LT(waited, std::min<std::chrono::steady_clock::duration>(c.held, rotating_log::lock_wait_limit) +
                          std::chrono::milliseconds(20));
    EXPECT_EQ(messages("log"), std::vector<std::string>{"the line"});
    EXPECT_EQ(fake.reports.empty(), !c.reported) << fake.reports;
  }
}

// While another process keeps the lock, lines go on without it after one
// report and one wait, trying the lock once each; no rollover is made without
// it, so the file takes lines up to its ceiling. Once the lock is free the
// writer takes it again, rolls over, and a later holder is news again.
TEST_F(WindowsPolicy, WhileAnotherProgramKeepsTheLockLinesGoOnWithoutItAndNothingRollsOver) {
  FileWriter writer("log", 300, 3, platform_);
  writer.write(Level::info, "native_host", padded("earlier", 100));
  fake.lock_for("log", std::chrono::hours(1));
  const std::string lost =
      "rotating_log: another process has held the lock on log for over 1000 ms: lines go on without it, and the log "
      "is not rolled over, until it is free\n";

  writer.write(Level::info, "native_host", padded("waits", 100));
  EXPECT_EQ(fake.reports, lost);
  const auto after_the_wait = fake.now;
  const int tries = fake.lock_tries;
  // Each line is 149 bytes: the next one calls for a rollover, which is not made.
  for (const char* text : {"kept 1", "kept 2", "beyond the ceiling"})
    writer.write(Level::info, "native_host", padded(text, 100));
  fake.now += rotating_log::rollover_retry_interval;
  writer.write(Level::info, "native_host", padded("retried, dropped", 100));
  EXPECT_EQ(fake.now, after_the_wait + rotating_log::rollover_retry_interval) << "a line waited again";
  EXPECT_LE(fake.lock_tries - tries, 2 * 4);
  EXPECT_EQ(fake.moves, 0);
  EXPECT_EQ(fake.reports, lost +
                              "rotating_log: cannot roll over log: another process holds the lock on it; the file "
                              "has reached 600 bytes: lines are dropped until a rollover succeeds\n");
  EXPECT_EQ(messages("log"), (std::vector<std::string>{padded("earlier", 100), padded("waits", 100),
                                                       padded("kept 1", 100), padded("kept 2", 100)}));

  fake.lock_for("log", std::chrono::milliseconds(0));
  fake.reports.clear();
  fake.now += rotating_log::rollover_retry_interval;
  writer.write(Level::info, "native_host", padded("after", 100));
  EXPECT_EQ(fake.reports, "");
  EXPECT_EQ(messages("log"), line_of("after"));
  EXPECT_EQ(messages("log.1").size(), 4u);

  fake.lock_for("log", std::chrono::hours(1));
  const auto before = fake.now;
  writer.write(Level::info, "native_host", padded("waits again", 10));
  EXPECT_GE(fake.now - before, rotating_log::lock_wait_limit);
  EXPECT_EQ(fake.reports, lost);
  EXPECT_EQ(messages("log"), (std::vector<std::string>{padded("after", 100), padded("waits again", 10)}));
}

// The oldest backup is held by a host that went idle on it. Shared for
// deletion, it is renamed away and deleted, still listed until its holder
// lets go; without delete sharing it stops the rollover and no backup is lost.
TEST_F(WindowsPolicy, AHeldOldestBackupIsDiscardedUnlessItsHolderForbids) {
  for (const bool shares_delete : {true, false}) {
    SCOPED_TRACE(shares_delete ? "held with delete sharing" : "held without delete sharing");
    fake = FakeFiles{};
    {
      FileWriter writer("log", 200, 3, platform_);
      for (int n = 0; n < 4; ++n) writer.write(Level::info, "native_host", padded("line " + std::to_string(n), 100));
      ASSERT_EQ(fake.names.size(), 4u);
      const auto oldest = fake.names.at("log.3");
      fake.hold("log.3", shares_delete);
      writer.write(Level::info, "native_host", padded("line 4", 100));
      if (shares_delete) {
        EXPECT_EQ(fake.reports, "");
        for (int number = 0; number <= 3; ++number)
          EXPECT_EQ(messages(number == 0 ? "log" : "log." + std::to_string(number)),
                    line_of("line " + std::to_string(4 - number)));
        std::vector<std::string> leftovers;
        for (const auto& [name, file] : fake.names)
          if (file == oldest) leftovers.push_back(name);
        ASSERT_EQ(leftovers.size(), 1u);
        EXPECT_THAT(leftovers[0], ::testing::StartsWith("log.discarded-7-"));
        EXPECT_TRUE(oldest->delete_pending);
        fake.release_others();
        EXPECT_EQ(fake.listed(), (std::vector<std::string>{"log", "log.1", "log.2", "log.3"}));
      } else {
        EXPECT_EQ(fake.reports,
                  "rotating_log: cannot roll over log: cannot rename log.3 away to make room for log.2: Permission "
                  "denied; line not written\n");
        for (int number = 0; number <= 3; ++number)
          EXPECT_EQ(messages(number == 0 ? "log" : "log." + std::to_string(number)),
                    line_of("line " + std::to_string(3 - number)));
      }
    }
    EXPECT_THAT(fake.broken_rules, ::testing::IsEmpty());
  }
}

// Leftovers of discards that a process never finished are deleted when a
// writer opens the log; nothing else is touched.
TEST_F(WindowsPolicy, LeftoversOfDiscardsAreSweptAtOpen) {
  for (const char* name : {"log.1", "log.discarded", "log.discarded-1-2-3", "log.discarded-4-5-6",
                           "log.discarded-7-8-9", "other.discarded-1-2-3"})
    fake.names[name] = std::make_shared<FakeFiles::File>();
  fake.hold("log.discarded-4-5-6", true);
  fake.hold("log.discarded-7-8-9", false);
  FileWriter writer("log", 200, 3, platform_);
  EXPECT_EQ(fake.listed(), (std::vector<std::string>{"log", "log.1", "log.discarded", "log.discarded-4-5-6",
                                                     "log.discarded-7-8-9", "other.discarded-1-2-3"}));
  fake.release_others();
  EXPECT_EQ(fake.listed(), (std::vector<std::string>{"log", "log.1", "log.discarded", "log.discarded-7-8-9",
                                                     "other.discarded-1-2-3"}));
}

}  // namespace
