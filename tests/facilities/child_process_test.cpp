/*
 * Checks child processes on two levels: the shell helpers that return or stream merged output,
 * then the Process class with its Options. In the second half shell() builds Options around a
 * script, a test changes streams, environment or folder, and run() starts the child, reads its
 * piped output and waits. Several tests move this process's own descriptors, signal mask or
 * working folder; they put them back before checking results, since the test report uses the same
 * standard output and later tests share the process.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(ChildProcess, MergesStandardErrorAndReturnsTheExitStatus) {
  // The script alternates between the two streams, so the order of the lines shows whether both
  // really end in one place.
  const auto r = child_process::run_shell_capture("echo out; echo err >&2; echo out2; exit 3");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
  EXPECT_EQ(child_process::run_shell_capture("true").exit_status, 0);
  // $$ is the shell itself, so it dies of signal 9 and the status is 128 + 9 = 137.
  EXPECT_EQ(child_process::run_shell_capture("kill -9 $$").exit_status, 128 + 9);
  // The shell does start and reports 127 for the unknown command, so this is a status and not an
  // exception.
  EXPECT_EQ(child_process::run_shell_capture("no-such-tool-here 2>/dev/null").exit_status, 127);
}

TEST(ChildProcess, NeverReadsOurStandardInput) {
  // Frames waiting on our standard input must stay ours.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "frame", 5), 5);
  const int saved = dup(0);
  ASSERT_EQ(dup2(ends[0], 0), 0);
  // Were our pipe inherited, cat would take "frame" and then hang, because the write end is still
  // open here.
  const auto r = child_process::run_shell_capture("cat; echo end");
  dup2(saved, 0);
  close(saved);
  char buffer[8] = {};
  EXPECT_EQ(read(ends[0], buffer, sizeof buffer), 5);  // still there for us
  close(ends[0]);
  close(ends[1]);
  EXPECT_EQ(r.output, "end\n");
}

TEST(ChildProcess, InheritsOnlyTheThreeStandardDescriptors) {
  const int leaky = open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  // A lower number would be one of the three the child is meant to have, and the test would show
  // nothing.
  ASSERT_GE(leaky, 3);
  // $$ stays the shell's process ID inside the pipeline, so ls lists the shell's descriptors and
  // not the one it opens itself to read the folder.
  const auto r = child_process::run_shell_capture("ls /proc/$$/fd | tr '\\n' ' '");
  close(leaky);
  EXPECT_EQ(r.output, "0 1 2 ");
}

TEST(ChildProcess, PipelinesGetTheDefaultSigpipe) {
  // The host ignores SIGPIPE; a package query pipeline must not see that.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, yes would see a write error and complain in the merged output; by
  // default it dies silently once head has gone.
  const auto r = child_process::run_shell_capture("yes | head -n 1; echo done");
  std::signal(SIGPIPE, old);
  EXPECT_EQ(r.output, "y\ndone\n");
}

TEST(ChildProcess, StreamsLargeOutputInChunks) {
  std::size_t total = 0, chunks = 0;
  // Far more than a pipe holds, so the output has to be read while the child is still writing.
  const int status = child_process::run_shell("head -c 5000000 /dev/zero", [&](std::string_view chunk) {
    total += chunk.size();
    ++chunks;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(total, 5000000u);
  EXPECT_GT(chunks, 1u);
}

// The command yes never ends by itself, so run_shell has to stop it while the reader's exception
// passes through.
TEST(ChildProcess, AFailingReaderStillEndsTheChild) {
  // The reader gives up early; the child is not left behind as a zombie or blocked writer.
  EXPECT_THROW(child_process::run_shell("yes", [](std::string_view) { throw std::runtime_error("enough"); }),
               std::runtime_error);
  const auto r = child_process::run_shell_capture("echo still fine");
  EXPECT_EQ(r.output, "still fine\n");
}

// ---- The Process beneath run_shell: streams, options, lifetime ---------------

namespace fs = std::filesystem;
using child_process::Options;
using child_process::Process;
using child_process::Stream;
using test_support::read_file;
using test_support::write_file;

// The streams keep the defaults of Options until the test sets them.
Options shell(const std::string& script) {
  Options options;
  options.argv = {"/bin/sh", "-c", script};
  return options;
}

// Reads until every copy of the pipe's write end is closed, which normally means until the child
// has ended. A read interrupted by a signal is repeated; other errors throw.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Starts the child, reads a piped standard output to its end and waits.
struct Ran {
  int status;
  std::string out;
};
// Reads before it waits: a child that fills the pipe would block in its write and never exit. Only
// standard output is read, so a test that pipes standard error uses Process directly.
Ran run(const Options& options) {
  Process child(options);
  std::string out = child.out() >= 0 ? read_all(child.out()) : "";
  child.close_out();
  return {child.wait(), out};
}

// Points our descriptor `fd` elsewhere until the end of the scope. Failures
// must be reported only after it, as the test's own output may be the one moved.
class Moved {
 public:
  // The saved copy gets a number of 3 or above, clear of the standard ones, and is closed on exec
  // so that no child receives it. A negative `to` closes `fd` instead of moving it.
  Moved(int fd, int to) : fd_(fd), saved_(fcntl(fd, F_DUPFD_CLOEXEC, 3)) {
    if (to >= 0) dup2(to, fd);
    else close(fd);
  }
  // If `fd` was not open at the start there is no saved copy, and closing it restores that state.
  ~Moved() {
    if (saved_ >= 0) dup2(saved_, fd_);
    else close(fd_);
    if (saved_ >= 0) close(saved_);
  }
  // A copy would restore the descriptor twice and close a number that may belong to something else
  // by then.
  Moved(const Moved&) = delete;
  Moved& operator=(const Moved&) = delete;

 private:
  int fd_, saved_;
};

TEST(ChildProcessStreams, OutputAndErrorGoWhereTheOptionsSay) {
  test_support::TempDir dir;
  const std::string file = (dir.path() / "file").string();
  struct Case {
    const char* what;
    std::function<Stream(int fd)> stream;  // handed our descriptor on the file, opened for appending
    std::string in_file, piped;            // after the child printed "new" and we wrote "ours" on our descriptor
  };
  const std::vector<Case> cases = {
      {"a file, truncated", [&](int) { return Stream::file(file); }, "new\nours\n", ""},
      {"a file, appended to", [&](int) { return Stream::append(file); }, "old\nnew\nours\n", ""},
      {"a descriptor of ours", [](int fd) { return Stream::descriptor(fd); }, "old\nnew\nours\n", ""},
      {"/dev/null", [](int) { return Stream::null(); }, "old\nours\n", ""},
      {"a pipe", [](int) { return Stream::pipe(); }, "old\nours\n", "new\n"},
  };
  for (const int target : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(target == 1 ? "standard output: " : "standard error: ") + c.what);
      write_file(file, "old\n");
      // Opened before the child starts and for appending, so "ours" lands after whatever the child
      // wrote. When the child truncates, "old" goes, "new" is written and "ours" follows:
      // "new\nours\n".
      const int ours = open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(ours, 3);
      Options options = shell(target == 1 ? "echo new" : "echo new >&2");
      (target == 1 ? options.out : options.err) = c.stream(ours);
      Process child(options);
      // Does for either stream what run() does for standard output: read to the end first, then
      // wait.
      const int piped_fd = target == 1 ? child.out() : child.err();
      const std::string piped = piped_fd >= 0 ? read_all(piped_fd) : "";
      const int status = child.wait();
      EXPECT_EQ(write(ours, "ours\n", 5), 5);  // still ours, whatever the child did with it
      close(ours);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(read_file(file), c.in_file);
      EXPECT_EQ(piped, c.piped);
    }
  }
}

TEST(ChildProcessStreams, InputComesFromWhereTheOptionsSay) {
  test_support::TempDir dir;
  const std::string file = (dir.path() / "input").string();
  write_file(file, "from the file\n");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "from our pipe\n", 14), 14);
  // Closed so that cat sees the end of the pipe after its 14 bytes.
  close(ends[1]);
  // The read position is shared with a child that inherits this descriptor, so only one case may
  // read from it; the pipe too can be emptied only once.
  const int our_input = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct Case {
    const char* what;
    Stream in;
    std::string read;
  };
  const Case cases[] = {
      {"a file", Stream::file(file), "from the file\n"},
      {"a descriptor of ours", Stream::descriptor(ends[0]), "from our pipe\n"},
      {"/dev/null", Stream::null(), ""},
      {"ours, inherited", Stream::inherit(), "from the file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options options = shell("cat");
    options.in = c.in;
    options.out = Stream::pipe();
    Ran ran{-1, ""};
    {
      // Our standard input holds the file's text in every case, so a child that wrongly kept it
      // would print that text in the /dev/null and pipe cases.
      const Moved input(0, our_input);
      ran = run(options);
    }
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.out, c.read);
  }
  close(our_input);
  close(ends[0]);
}

TEST(ChildProcessStreams, ErrorMergedIntoOutputKeepsTheOrder) {
  test_support::TempDir dir;
  const std::string file = (dir.path() / "both").string();
  for (const Stream& out : {Stream::pipe(), Stream::file(file)}) {
    SCOPED_TRACE(out.kind == Stream::Kind::pipe ? "a pipe" : "a file");
    Options options = shell("echo out; echo err >&2; echo out2");
    options.out = out;
    // In a file, both streams must share one open description and its position; opened separately,
    // they would overwrite each other.
    options.err = Stream::output();
    const Ran ran = run(options);
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(out.kind == Stream::Kind::pipe ? ran.out : read_file(file), "out\nerr\nout2\n");
  }
}

TEST(ChildProcessStreams, OurStandardDescriptorsAreHandedOverIntact) {
  // The child's 0, 1 and 2 are set in turn: a source among them must not be
  // overwritten before it is used.
  test_support::TempDir dir;
  const std::string out_file = (dir.path() / "out").string(), err_file = (dir.path() / "err").string();
  const int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  Ran swapped{-1, ""}, into_closed{-1, ""};
  std::string err_of_closed;
  {
    const Moved out(1, out_fd), err(2, err_fd);
    Options options = shell("echo to-out; echo to-err >&2");
    // The child's 1 is our 2 and its 2 is our 1. Plain dup2 calls in turn would copy 2 over 1 and
    // then that same 1 back over 2, leaving both streams on err_file.
    options.out = Stream::descriptor(2);
    options.err = Stream::descriptor(1);
    swapped = run(options);
  }
  {
    // With ours closed, the pipe gets numbers 0 and 1 while the child's 1 is /dev/null.
    const Moved in(0, -1), out(1, -1);
    Options options = shell("echo to-err >&2");
    options.in = Stream::null();
    options.out = Stream::null();
    options.err = Stream::pipe();
    Process child(options);
    err_of_closed = read_all(child.err());
    into_closed.status = child.wait();
  }
  close(out_fd);
  close(err_fd);
  EXPECT_EQ(swapped.status, 0);
  EXPECT_EQ(read_file(out_file), "to-err\n");
  EXPECT_EQ(read_file(err_file), "to-out\n");
  EXPECT_EQ(into_closed.status, 0);
  EXPECT_EQ(err_of_closed, "to-err\n");
}

TEST(ChildProcessOptions, EnvironmentGivenWholeOrInherited) {
  ASSERT_EQ(setenv("CHILD_PROCESS_TEST_MARK", "ours", 1), 0);
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> env;
    std::string printed;  // all of it when given, one line of it when inherited
  };
  const Case cases[] = {
      {"given", std::vector<std::string>{"A=1", "B=two words"}, "A=1\nB=two words\n"},
      {"given empty", std::vector<std::string>{}, ""},
      {"inherited", std::nullopt, "CHILD_PROCESS_TEST_MARK=ours\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options options;
    // Run without a shell, which could add variables of its own to the output.
    options.argv = {"/usr/bin/env"};
    options.env = c.env;
    options.out = Stream::pipe();
    const Ran ran = run(options);
    EXPECT_EQ(ran.status, 0);
    // An inherited environment holds much else, so one whole line is searched for; the newline put
    // in front lets the very first line match too.
    if (c.env) EXPECT_EQ(ran.out, c.printed);
    else EXPECT_NE(("\n" + ran.out).find("\n" + c.printed), std::string::npos) << ran.out;
  }
  unsetenv("CHILD_PROCESS_TEST_MARK");
}

TEST(ChildProcessOptions, WorkingFolderAndProgramPath) {
  test_support::TempDir dir;
  // pwd -P prints a path free of symbolic links, so the expected one must be free of them as well.
  const fs::path folder = fs::canonical(dir.path());
  fs::create_directories(folder / "work");
  Options options = shell("pwd -P; echo \"$0\"; echo in-work > here");
  // `program` is the file that is run, argv[0] merely the name the child is told, which the shell
  // shows as $0.
  options.program = "/bin/sh";
  options.argv[0] = "named-sh";
  options.cwd = (folder / "work").string();
  options.out = Stream::pipe();
  const Ran ran = run(options);
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, (folder / "work").string() + "\nnamed-sh\n");
  EXPECT_EQ(read_file(folder / "work" / "here"), "in-work\n");

  // A stream's file is named from our working folder, not the child's.
  const fs::path ours = fs::current_path();
  fs::current_path(folder);
  options = shell("echo to-file");
  options.cwd = "work";
  // From our folder this is folder/out; from the child's it would be folder/work/out, whose
  // absence is checked below.
  options.out = Stream::file("out");
  const Ran relative = run(options);
  fs::current_path(ours);
  EXPECT_EQ(relative.status, 0);
  EXPECT_EQ(read_file(folder / "out"), "to-file\n");
  EXPECT_FALSE(fs::exists(folder / "work" / "out"));
}

TEST(ChildProcessOptions, WhatCannotBeStartedThrows) {
  test_support::TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    const char* what;
    std::function<void(Options&)> change;
    int error;  // the system_error's code; 0 for invalid_argument
  };
  const Case cases[] = {
      {"a missing program", [&](Options& o) { o.argv = {missing}; }, ENOENT},
      {"a missing working folder", [&](Options& o) { o.cwd = missing; }, ENOENT},
      {"a missing input file", [&](Options& o) { o.in = Stream::file(missing); }, ENOENT},
      {"an output file in a missing folder", [&](Options& o) { o.out = Stream::file(missing + "/out"); }, ENOENT},
      {"no argv", [](Options& o) { o.argv.clear(); }, 0},
      {"standard input appended to", [&](Options& o) { o.in = Stream::append(missing); }, 0},
      {"standard output merged into itself", [](Options& o) { o.out = Stream::output(); }, 0},
      {"a negative descriptor", [](Options& o) { o.err = Stream::descriptor(-1); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options options = shell("exit 0");
    c.change(options);
    if (c.error == 0) {
      EXPECT_THROW(Process{options}, std::invalid_argument);
      continue;
    }
    try {
      // The constructor itself has to report the failure; it must not surface later as an exit
      // status such as 127.
      Process child(options);
      ADD_FAILURE() << "started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << e.what();
      EXPECT_NE(std::string(e.what()).find("Can't start "), std::string::npos) << e.what();
    }
  }
  // No failed start may create the file, not even the case that names it for appending.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(ChildProcessLifetime, ExitCodeOrSignal) {
  struct Case {
    const char* script;
    int status;
  };
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Process child(shell(c.script));
    EXPECT_EQ(child.wait(), c.status);
    EXPECT_EQ(child.wait(), c.status);  // once reaped, the same again
  }
}

TEST(ChildProcessLifetime, KillSignalsAChildThatBlocksNothingWeBlock) {
  // Our thread blocks SIGTERM and ignores SIGPIPE; the child must do neither.
  // No shell in between: it would clear its mask itself.
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
  const auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  Options grep;
  // env replaces itself with grep, and exec keeps blocked and ignored signals, so /proc/self shows
  // what the child was started with.
  grep.argv = {"/usr/bin/env", "grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  grep.out = Stream::pipe();
  const Ran masks = run(grep);
  const bool blocks = masks.out.find("SigBlk:\t0000000000000000\n") == std::string::npos;
  Options sleep;
  sleep.argv = {"/usr/bin/env", "sleep", "1000"};
  Process child(sleep);
  child.kill(blocks ? SIGKILL : SIGTERM);  // a blocked SIGTERM would leave it sleeping
  const int status = child.wait();
  child.kill(SIGKILL);  // nothing once reaped
  // Mask and handler are restored before the first assertion, which may leave the test early.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  std::signal(SIGPIPE, old_pipe);

  EXPECT_EQ(masks.status, 0);
  EXPECT_FALSE(blocks) << masks.out;
  EXPECT_EQ(status, 128 + SIGTERM);
  EXPECT_EQ(child.wait(), 128 + SIGTERM);
  const auto at = masks.out.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << masks.out;
  // The 16 hex digits follow the 8 characters of "SigIgn:\t". Signal n is bit n - 1, so SIGPIPE,
  // number 13 on Linux, is bit 12, or 0x1000.
  const unsigned long long ignored = std::stoull(masks.out.substr(at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << masks.out;
}

TEST(ChildProcessLifetime, TheLastOwnerKillsAndReapsAChildStillRunning) {
  // A child that never ends by itself: an owner that only waited would hang here.
  Options options = shell("exec sleep 1000");
  // exec puts sleep in the shell's place, so the process killed is the sleeper itself. The pipe
  // shows whether the descriptor moves along with the ownership.
  options.out = Stream::pipe();
  // Signal 0 only asks whether the process exists. A zombie still does, so ESRCH shows that the
  // child was reaped and not just killed.
  const auto reaped = [](pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; };

  std::optional<Process> owner;
  pid_t first = -1;
  {
    Process child(options);
    first = child.pid();
    owner.emplace(std::move(child));
    EXPECT_EQ(child.pid(), -1);
    EXPECT_EQ(child.out(), -1);
  }  // the moved-from one ends nothing
  EXPECT_FALSE(reaped(first));
  EXPECT_GE(owner->out(), 0);

  Process second(options);
  // Taken before the move, as a moved-from Process reports -1.
  const pid_t second_pid = second.pid();
  *owner = std::move(second);  // ends the child it held
  EXPECT_TRUE(reaped(first));
  EXPECT_FALSE(reaped(second_pid));
  owner.reset();
  EXPECT_TRUE(reaped(second_pid));
}

TEST(ChildProcessLifetime, PeakMemoryOfTheChildAndOfWhatItWaitedFor) {
  // The shell forks Python and waits for it: the 64 MiB are the shell's children's.
  Process big(shell("'" + test_support::python_exe() + "' -c 'x = b\"x\" * (64 << 20)'; exit 0"));
  // There is no figure until the child has been waited for.
  EXPECT_EQ(big.peak_rss_kib(), -1);
  EXPECT_EQ(big.wait(), 0);
  // 64 << 20 bytes are 65536 KiB, exactly 64 * 1024; the interpreter's own memory takes the peak
  // above that.
  EXPECT_GT(big.peak_rss_kib(), 64 * 1024);
  // Run after the big one on purpose: a peak taken over all children ended so far would still show
  // more than 64 MiB here.
  Process small(shell("exit 0"));
  EXPECT_EQ(small.wait(), 0);
  EXPECT_GT(small.peak_rss_kib(), 0);
  EXPECT_LT(small.peak_rss_kib(), 64 * 1024);
}

}  // namespace
