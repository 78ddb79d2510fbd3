// Faults around the built host: a log that cannot be written, opened or rolled
// over, a browser that goes away, package tools and requests of extreme size.
// Each ends in the documented way, asserted to the byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::frame;
using test_support::LogLine;

const std::string empty_answer = R"({"supportedSchemes": [], "protocols": "[]"})";
const std::string get_protocols_request = R"({"act": "get_protocols"})";
// Start-up logs nine lines before the first request is read.
constexpr std::size_t start_up_lines = 9;

// Under the sanitizers (scripts/sanitize.sh builds the host with the suite)
// the allocator's quarantine and shadow memory swamp the host's own use, so
// peak sizes are measured and shown, but bounded only in a plain build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool instrumented = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool instrumented = true;
#else
constexpr bool instrumented = false;
#endif
#else
constexpr bool instrumented = false;
#endif

void expect_peak_below(long peak_kib, long bound_kib) {
  ::testing::Test::RecordProperty("peak_rss_kib", std::to_string(peak_kib));
  EXPECT_GT(peak_kib, 0);
  if (instrumented) return;
  EXPECT_LT(peak_kib, bound_kib) << "peak resident size " << peak_kib << " KiB";
}

std::string exe_beside_host(const char* name) {
  return (fs::path(test_support::host_exe()).parent_path() / "tests" / name).string();
}

std::vector<std::string> messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.message);
  return out;
}

// The lines after the start-up block.
std::vector<std::string> served(const std::vector<LogLine>& lines) {
  EXPECT_GE(lines.size(), start_up_lines);
  std::vector<std::string> out = messages(lines);
  out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(start_up_lines, out.size())));
  return out;
}

// The first line of a text (a failure's description, before its details).
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class Fault : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home()); }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path log_folder() const { return home() / ".#company_name#"; }
  fs::path log_path() const { return log_folder() / "#APP_NAME#.log"; }
  void tool(const char* name, const std::string& body) { test_support::write_script(bin() / name, body); }

  test_support::RunOptions options(const std::string& input, const std::string& exe = test_support::host_exe()) {
    test_support::RunOptions o;
    o.argv = {exe};
    o.env = test_support::host_env(home(), bin().string());
    o.input = input;
    o.cwd = dir_.path().string();
    return o;
  }
  test_support::RunResult run(const std::string& input) { return test_support::run(options(input)); }

  std::vector<LogLine> log(const fs::path& path) const {
    return test_support::parse_log(test_support::read_file(path));
  }

  test_support::TempDir dir_;
};

// ---- The log ----------------------------------------------------------------

// A missing tool is a loud skip, and a failure under CI=true.
#define SKIP_OR_FAIL_WITHOUT(tool_works, why)                        \
  do {                                                               \
    if (!(tool_works)) {                                             \
      const char* ci = std::getenv("CI");                            \
      if (ci != nullptr && std::string(ci) == "true") FAIL() << why; \
      std::cerr << "\n#### NOT TESTED: " << why << " ####\n\n";      \
      GTEST_SKIP() << why;                                           \
    }                                                                \
  } while (0)

TEST_F(Fault, LogOnAFullDiskReportsEveryLineAndServesEveryRequest) {
  // A full disk of its own: a tiny tmpfs, filled up, on the log folder, in a
  // mount namespace of the host's alone (as root; otherwise in a user
  // namespace too).
  fs::create_directories(log_folder());
  const std::vector<std::string> unshare =
      geteuid() == 0 ? std::vector<std::string>{"/usr/bin/unshare", "--mount"}
                     : std::vector<std::string>{"/usr/bin/unshare", "--user", "--map-root-user", "--mount"};
  const std::string mount_full =
      "mount -t tmpfs -o size=4k tmpfs \"$0\" && { head -c 8192 /dev/zero >\"$0/fill\" 2>/dev/null; exec \"$@\"; }";
  auto probe = options("");
  probe.argv = unshare;
  probe.argv.insert(probe.argv.end(), {"/bin/sh", "-c", mount_full, log_folder().string(), "/bin/true"});
  SKIP_OR_FAIL_WITHOUT(test_support::run(probe).exit_status == 0,
                       "unshare cannot mount a tmpfs in a mount namespace here (util-linux, root or user namespaces)");

  auto o = options(frame(get_protocols_request) + frame(R"({"act": "open_protocol", "url": "x:y"})"));
  o.argv = unshare;
  o.argv.insert(o.argv.end(), {"/bin/sh", "-c", mount_full, log_folder().string(), test_support::host_exe()});
  const auto r = test_support::run(o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(test_support::unframe(r.out), (std::vector<std::string>{empty_answer, R"({"cmd_result": "Not needed"})"}));
  // Nine start-up lines, two per request and "Exiting!": each one reported.
  const std::string report =
      "rotating_log: cannot write to " + log_path().string() + ": No space left on device; line lost\n";
  std::string expected;
  for (int i = 0; i < 9 + 2 * 2 + 1; ++i) expected += report;
  EXPECT_EQ(r.err, expected);
}

TEST_F(Fault, ALogThatCannotBeOpenedEndsTheHostBeforeAnyRequest) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& home);
    std::string description;  // the first line on standard error, with <log> for the log path
    std::string step;         // the step of the start-up that failed
  };
  const Case cases[] = {
      {"a plain file where the log folder must be",
       [](const fs::path& home) { test_support::write_file(home / ".#company_name#", "a file"); },
       "cannot open the log file <log>: Not a directory", "opening the log file"},
      {"a plain file above the log folder",
       [](const fs::path& home) {
         fs::remove_all(home);
         test_support::write_file(home, "HOME is a file");
       },
       "Can't create log folder '<home>/.#company_name#': Not a directory", "finding the log folder"},
      {"a folder where the log file must be",
       [](const fs::path& home) { fs::create_directories(home / ".#company_name#" / "#APP_NAME#.log"); },
       "cannot open the log file <log>: Is a directory", "opening the log file"},
      // The log holds whole requests: nothing at its path may send them
      // elsewhere, nor hold the host up before its first request.
      {"a symbolic link to a file of someone else's",
       [](const fs::path& home) {
         test_support::write_file(home / "elsewhere", "");
         fs::create_directories(home / ".#company_name#");
         fs::create_symlink(home / "elsewhere", home / ".#company_name#" / "#APP_NAME#.log");
       },
       "cannot open the log file <log>: not a regular file", "opening the log file"},
      {"a symbolic link to nowhere",
       [](const fs::path& home) {
         fs::create_directories(home / ".#company_name#");
         fs::create_symlink(home / "created-through-the-link", home / ".#company_name#" / "#APP_NAME#.log");
       },
       "cannot open the log file <log>: not a regular file", "opening the log file"},
      {"a FIFO without a reader",
       [](const fs::path& home) {
         fs::create_directories(home / ".#company_name#");
         ASSERT_EQ(mkfifo((home / ".#company_name#" / "#APP_NAME#.log").c_str(), 0600), 0);
       },
       "cannot open the log file <log>: not a regular file", "opening the log file"},
      {"a second name of a file of someone else's",
       [](const fs::path& home) {
         test_support::write_file(home / "elsewhere", "");
         fs::create_directories(home / ".#company_name#");
         fs::create_hard_link(home / "elsewhere", home / ".#company_name#" / "#APP_NAME#.log");
       },
       "cannot open the log file <log>: the file has another name too (a hard link)", "opening the log file"},
      {"a symbolic link where the log folder must be",
       [](const fs::path& home) {
         fs::create_directories(home / "elsewhere-folder");
         fs::create_directory_symlink(home / "elsewhere-folder", home / ".#company_name#");
       },
       "cannot open the log file <log>: its folder is a symbolic link", "opening the log file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir dir;
    const fs::path home = dir.path() / "home";
    fs::create_directories(home);
    c.prepare(home);
    test_support::RunOptions o;
    o.argv = {test_support::host_exe()};
    o.env = test_support::host_env(home);
    o.input = frame(get_protocols_request);
    const auto r = test_support::run(o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    std::string description = c.description;
    const std::string log = (home / ".#company_name#" / "#APP_NAME#.log").string();
    if (auto at = description.find("<log>"); at != std::string::npos) description.replace(at, 5, log);
    if (auto at = description.find("<home>"); at != std::string::npos) description.replace(at, 6, home.string());
    EXPECT_EQ(first_line(r.err), description) << r.err;
    // The details: the step of the start-up, then the description.
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), "start-up: " + c.step + ": " + description + "\n") << r.err;
    if (fs::symlink_status(log).type() == fs::file_type::regular) {
      EXPECT_EQ(test_support::read_file(log), "");
    }
    EXPECT_FALSE(fs::exists(home / "created-through-the-link"));
    if (fs::exists(home / "elsewhere")) {
      EXPECT_EQ(test_support::read_file(home / "elsewhere"), "");
    }
    if (fs::exists(home / "elsewhere-folder")) {
      EXPECT_TRUE(fs::is_empty(home / "elsewhere-folder"));
    }
  }
}

// A home shared with other users (a 1777 folder): a log folder or file that
// another user made there is refused, and the request never reaches it. As
// root, with the other user's files handed to a spare user id.
TEST_F(Fault, ALogOfAnotherUserInASharedHomeEndsTheHostBeforeAnyRequest) {
  if (geteuid() != 0) {
    std::cerr << "\n#### NOT TESTED: a log of another user (needs root to hand files to one) ####\n\n";
    GTEST_SKIP() << "needs root";
  }
  constexpr uid_t other = 65534;
  struct Case {
    const char* what;
    bool folder_of_other;  // 0777; else ours, 0700
    const char* reason;
  };
  const Case cases[] = {
      {"their 0777 folder and 0666 file", true, "its folder belongs to another user"},
      {"our folder, their 0666 file", false, "the file belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home());
    fs::create_directories(log_folder());
    fs::permissions(home(), fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(log_folder(), c.folder_of_other ? fs::perms::all : fs::perms::owner_all);
    test_support::write_file(log_path(), "");
    fs::permissions(log_path(), fs::perms(0666));
    ASSERT_EQ(chown(log_path().c_str(), other, other), 0);
    if (c.folder_of_other) {
      ASSERT_EQ(chown(log_folder().c_str(), other, other), 0);
    }
    const auto r = run(frame(R"({"act": "get_protocols", "b_name": "token=SESSION-SECRET-1234"})"));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    const std::string description = "cannot open the log file " + log_path().string() + ": " + c.reason;
    EXPECT_EQ(r.err, description + "\nstart-up: opening the log file: " + description + "\n");
    EXPECT_EQ(test_support::read_file(log_path()), "");
    EXPECT_EQ(fs::status(log_path()).permissions(), fs::perms(0666));
    EXPECT_EQ(fs::status(log_folder()).permissions(), c.folder_of_other ? fs::perms::all : fs::perms::owner_all);
  }
}

// HOME must name a folder of its own: an empty or relative one would put the
// log beside whatever folder the browser started the host in.
TEST_F(Fault, AnEmptyOrRelativeHomeEndsStartUpAsAMissingOne) {
  for (const char* value : {"", "home", "./home", "home/"}) {
    SCOPED_TRACE(std::string("HOME=") + value);
    auto o = options(frame(get_protocols_request));
    o.env["HOME"] = value;
    const auto r = test_support::run(o);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "'HOME'\nstart-up: finding the log folder: 'HOME'\n");
    EXPECT_FALSE(fs::exists(home() / ".#company_name#"));
  }
}

// The log holds whole requests and URLs: other users may not read it, whatever
// the umask, and a log of an earlier version that they could read is closed.
TEST_F(Fault, TheLogFolderAndFileAreTheUsersAlone) {
  const auto mode_of = [](const fs::path& path) { return fs::status(path).permissions(); };
  const mode_t old_mask = umask(0);
  fs::remove_all(home());
  auto r = run("");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(mode_of(home()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(log_folder()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(log_path()), fs::perms::owner_read | fs::perms::owner_write);

  fs::permissions(log_path(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  r = run("");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(mode_of(log_path()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(log(log_path()).size(), 2 * (start_up_lines + 1));

  // A log folder of ours that an earlier version, or the user, left open.
  for (const fs::perms open : {fs::perms(0755), fs::perms(0777), fs::perms(0770) | fs::perms::sticky_bit}) {
    SCOPED_TRACE(static_cast<int>(open));
    fs::permissions(log_folder(), open);
    r = run("");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(mode_of(log_folder()), fs::perms::owner_all);
  }
  umask(old_mask);
}

TEST_F(Fault, ARolloverWhoseRenameFailsIsReportedAndTheHostGoesOn) {
  // A log at the limit, so that the first line rolls it over; backups 1 and
  // 2 are taken, and backup 3 is a folder that backup 2 cannot replace.
  const std::string earlier(5'242'880, 'x');
  test_support::write_file(log_path(), earlier);
  test_support::write_file(log_path().string() + ".1", "backup 1\n");
  test_support::write_file(log_path().string() + ".2", "backup 2\n");
  fs::create_directories(log_path().string() + ".3/inside");
  const auto started = std::chrono::steady_clock::now();
  const auto r = run(frame(get_protocols_request));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(test_support::unframe(r.out), std::vector<std::string>{empty_answer});

  const std::string path = log_path().string();
  const std::string failure =
      "rotating_log: cannot roll over " + path + ": cannot rename " + path + ".2 to " + path + ".3: Is a directory";
  // The line that found the rollover due is not written; every later line
  // goes into the file held, the rollover retried (and its failure reported)
  // at most once a second.
  std::vector<std::string> reports;
  for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
    reports.push_back(r.err.substr(at, end - at));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], failure + "; line not written");
  for (std::size_t i = 1; i < reports.size(); ++i)
    EXPECT_EQ(reports[i], failure + "; line written to the current file");
  EXPECT_LE(reports.size(), 1 + static_cast<std::size_t>(seconds) + 1) << r.err;

  const std::string text = test_support::read_file(log_path());
  ASSERT_GT(text.size(), earlier.size());
  EXPECT_EQ(text.compare(0, earlier.size(), earlier), 0);
  const auto lines = test_support::parse_log(text.substr(earlier.size()));
  ASSERT_EQ(lines.size(), start_up_lines - 1 + 2 + 1);
  EXPECT_EQ(lines[0].message, "\tApp Name: #APP_NAME#");  // "Product Info:" was the line lost
  EXPECT_EQ(lines[lines.size() - 3].message, "Got request :" + get_protocols_request);
  EXPECT_EQ(lines.back().message, "Exiting!");
  EXPECT_EQ(test_support::read_file(path + ".1"), "backup 1\n");
  EXPECT_EQ(test_support::read_file(path + ".2"), "backup 2\n");
  EXPECT_TRUE(fs::is_directory(path + ".3/inside"));
}

// Another process holds the lock that the hosts take for a rollover (a host
// stuck in one, or any program): the host waits for it about a second, once,
// answers, and keeps its lines in the file it holds; nothing is rolled over
// without the lock. Once the lock is free, the next host rolls over.
TEST_F(Fault, ALockHeldByAnotherProcessHoldsTheAnswerUpASecondAtMost) {
  const std::string earlier(5'242'880, 'x');
  test_support::write_file(log_path(), earlier);
  const int holder = ::open(log_path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  auto o = options(frame(get_protocols_request) + frame(get_protocols_request));
  o.timeout_seconds = 60;  // hung, in the old way of waiting
  const auto started = std::chrono::steady_clock::now();
  const auto r = test_support::run(o);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::testing::Test::RecordProperty("seconds_with_the_lock_held", std::to_string(seconds));
  std::cerr << "fault: the host ran " << seconds << " s while another process held the log's lock\n";
  flock(holder, LOCK_UN);
  ::close(holder);

  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(test_support::unframe(r.out), (std::vector<std::string>{empty_answer, empty_answer}));
  EXPECT_EQ(r.err, "rotating_log: another process has held the lock on " + log_path().string() +
                       " for over 1000 ms: lines go on without it, and the log is not rolled over, until it is "
                       "free\n");
  const std::string text = test_support::read_file(log_path());
  ASSERT_GT(text.size(), earlier.size());
  EXPECT_EQ(text.compare(0, earlier.size(), earlier), 0);
  EXPECT_EQ(test_support::parse_log(text.substr(earlier.size())).size(), start_up_lines + 2 * 2 + 1);
  EXPECT_FALSE(fs::exists(log_path().string() + ".1"));

  const auto after = run("");
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(test_support::read_file(log_path().string() + ".1"), text);
  EXPECT_EQ(log(log_path()).size(), start_up_lines + 1);
}

// ---- The browser goes away ----------------------------------------------------

// The host with pipes on its streams, driven step by step.
struct Child : test_support::Process {
  using Process::Process;

  void write_all(const std::string& bytes) const {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::write(in(), bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0) << std::strerror(errno);
      done += static_cast<std::size_t>(n);
    }
  }
  std::string read_exactly(std::size_t count) const {
    std::string bytes(count, '\0');
    for (std::size_t done = 0; done < count;) {
      const ssize_t n = ::read(out(), bytes.data() + done, count - done);
      if (n <= 0) return bytes.substr(0, done);
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }
  // Ends the input, collects standard error and waits: the exit code, or 128 + the signal.
  int wait(std::string& stderr_text) {
    close_in();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err(), buffer, sizeof buffer)) > 0) stderr_text.append(buffer, static_cast<std::size_t>(n));
    return Process::wait();
  }
};

TEST_F(Fault, StdoutClosedByTheReaderEndsTheHostInTheFailurePath) {
  // Ours must survive writing to the host after it is gone.
  signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char* what;
    bool read_first_answer;  // the reader takes one answer before it goes
    int requests;            // written before the reader goes
  };
  const Case cases[] = {
      {"after one answer, with the next request pending", true, 1},
      {"before any answer, with many requests pending", false, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(log_folder());
    Child host({test_support::host_exe()}, test_support::host_env(home(), bin().string()));
    std::string requests;
    for (int i = 0; i < c.requests; ++i) requests += frame(get_protocols_request);
    if (c.read_first_answer) {
      host.write_all(frame(get_protocols_request));
      EXPECT_EQ(host.read_exactly(4 + empty_answer.size()), frame(empty_answer));
    }
    // The reader goes away; the next answer has nowhere to go.
    host.close_out();
    host.write_all(requests);
    std::string err;
    const int status = host.wait(err);
    EXPECT_EQ(status, 1) << err;
    EXPECT_EQ(first_line(err), "Can't write to standard output: Broken pipe") << err;
    // The request whose answer failed is the last one logged, then the failure.
    std::vector<std::string> expected;
    if (c.read_first_answer) expected = {"Got request :" + get_protocols_request, "Sent response :" + empty_answer};
    expected.push_back("Got request :" + get_protocols_request);
    const auto lines = test_support::parse_log(test_support::read_file(log_path()));
    ASSERT_EQ(lines.size(), start_up_lines + expected.size() + 1);
    const auto logged = served(lines);
    EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.end() - 1), expected);
    EXPECT_EQ(lines.back().level, "ERROR");
    // The description, then the details that standard error shows as well.
    EXPECT_EQ(lines.back().message + "\n", err);
  }
}

TEST_F(Fault, StdinClosedDuringDiscovery) {
  // dpkg is slow to answer; the browser has written and closed before it does.
  tool("dpkg", "sleep 1\necho 'ii  kestrix-opener9  9.1.1  all'\n");
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> answers;
  };
  const Case cases[] = {
      {"nothing written", "", {}},
      {"one request written", frame(get_protocols_request), {empty_answer}},
      {"a request cut inside its length", frame(get_protocols_request) + std::string(2, '\0'), {empty_answer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(log_folder());
    auto o = options(c.input);
    o.close_stdin_early = c.input.empty();
    const auto r = test_support::run(o);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test_support::unframe(r.out), c.answers);
    const auto logged = served(log(log_path()));
    ASSERT_EQ(logged.size(), 2 * c.answers.size() + 1);
    EXPECT_EQ(logged.back(), "Exiting!");
  }
}

// ---- Extreme sizes --------------------------------------------------------------

TEST_F(Fault, APackageToolThatPrintsMegabytesOfLines) {
  // 300,000 listing lines (about 14 MB) of one scheme in rising versions, then
  // one of another scheme: one record each, the highest version kept.
  tool("dpkg",
       "i=0\n"
       "while [ $i -lt 300 ]; do\n"
       "  j=0\n"
       "  while [ $j -lt 1000 ]; do echo \"ii  kestrix-opener5  5.$i.$j  amd64  Kestrix opener\"; j=$((j+1)); done\n"
       "  i=$((i+1))\n"
       "done | cat\n"
       "echo 'ii  kestrix-opener6  5.0.1  amd64  Kestrix opener'\n");
  auto o = options(frame(get_protocols_request), exe_beside_host("native_host_v5"));
  o.timeout_seconds = 240;
  const auto r = test_support::run(o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string protocols =
      R"([{\"version\": \"5.299.999\", \"protocol\": \"dav5\"}, {\"version\": \"5.0.1\", \"protocol\": \"dav6\"}])";
  EXPECT_EQ(test_support::unframe(r.out),
            std::vector<std::string>{R"({"supportedSchemes": [], "protocols": ")" + protocols + "\"}"});
  // Lines are read as they arrive, not gathered: the host stays far below
  // the size of the listing.
  expect_peak_below(r.peak_rss_kib, 64 * 1024);
}

TEST_F(Fault, ARequestOf64MiBIsServedWithinBoundedMemory) {
  constexpr std::size_t size = 64u * 1024 * 1024;
  const std::string head = R"({"act": "get_protocols", "pad": ")";
  std::string request = head;
  request.resize(size - 2, 'p');
  request += "\"}";
  auto o = options(frame(request));
  o.timeout_seconds = 240;
  const auto r = test_support::run(o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test_support::unframe(r.out), std::vector<std::string>{empty_answer});

  // The request line is longer than the log's limit: it stands whole in a
  // file of its own, between the start-up lines and the answer.
  const auto start_up = log(log_path().string() + ".2");
  EXPECT_EQ(start_up.size(), start_up_lines);
  const auto request_file = log(log_path().string() + ".1");
  ASSERT_EQ(request_file.size(), 1u);
  EXPECT_EQ(request_file[0].message.size(), 13 + request.size());
  EXPECT_TRUE(request_file[0].message == "Got request :" + request);
  EXPECT_EQ(messages(log(log_path())), (std::vector<std::string>{"Sent response :" + empty_answer, "Exiting!"}));

  // The request is held a few times over (the read buffer, its parsed
  // value), never more.
  expect_peak_below(r.peak_rss_kib, static_cast<long>(6 * size / 1024));
}

// A browser name of DEL characters: the log shows each as \u007f, six bytes,
// but the escaped lines are written a chunk at a time and never held whole.
TEST_F(Fault, ARequestThatEscapesToSixTimesItsSizeIsLoggedWithinBoundedMemory) {
  constexpr std::size_t dels = 16u * 1024 * 1024;
  const std::string head = R"({"act": "get_protocols", "b_name": ")";
  // Only the frame is held here: the host's peak counts what this process
  // holds when it starts the host.
  auto o = options("");
  o.input = frame(head + std::string(dels, '\x7f') + "\"}");
  const std::size_t request_size = o.input.size() - 4;
  o.timeout_seconds = 240;
  const auto r = test_support::run(o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test_support::unframe(r.out), std::vector<std::string>{empty_answer});

  // Each escaped line is longer than the log's limit: the request and the
  // browser's name stand whole in files of their own.
  std::string escaped;
  escaped.reserve(6 * dels);
  for (std::size_t i = 0; i < dels; ++i) escaped += "\\u007f";
  EXPECT_EQ(log(log_path().string() + ".3").size(), start_up_lines);
  const std::string request_line = test_support::read_file(log_path().string() + ".2");
  const std::string name_line = test_support::read_file(log_path().string() + ".1");
  const std::string layout = " - native_host - INFO - ";
  ASSERT_EQ(request_line.size(), 23 + layout.size() + 13 + head.size() + escaped.size() + 3);
  EXPECT_TRUE(request_line.substr(23) == layout + "Got request :" + head + escaped + "\"}\n");
  ASSERT_EQ(name_line.size(), 23 + layout.size() + escaped.size() + 1);
  EXPECT_TRUE(name_line.substr(23) == layout + escaped + "\n");
  EXPECT_EQ(messages(log(log_path())), (std::vector<std::string>{"Sent response :" + empty_answer, "Exiting!"}));

  // The request a few times over at most, not its escaped form.
  expect_peak_below(r.peak_rss_kib, static_cast<long>(3 * request_size / 1024));
}

TEST_F(Fault, ARequestAboveTheLimitIsRefusedBeforeItIsRead) {
  constexpr std::uint32_t size = 64u * 1024 * 1024 + 1;
  std::string input(4, '\0');
  std::memcpy(input.data(), &size, 4);
  input += get_protocols_request;  // far fewer bytes than announced
  const auto r = run(input);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(first_line(r.err), "Request of 67108865 bytes is larger than the limit of 67108864 bytes") << r.err;
  const auto lines = log(log_path());
  ASSERT_EQ(lines.size(), start_up_lines + 1);
  EXPECT_EQ(lines.back().level, "ERROR");
  EXPECT_EQ(lines.back().message + "\n", r.err);
}

}  // namespace
