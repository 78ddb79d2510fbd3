#include "child_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

namespace {

TEST(ChildProcess, MergesStandardErrorAndReturnsTheExitStatus) {
  const auto r = child_process::run_shell_capture("echo out; echo err >&2; echo out2; exit 3");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
  EXPECT_EQ(child_process::run_shell_capture("true").exit_status, 0);
  EXPECT_EQ(child_process::run_shell_capture("kill -9 $$").exit_status, 128 + 9);
  EXPECT_EQ(child_process::run_shell_capture("no-such-tool-here 2>/dev/null").exit_status, 127);
}

TEST(ChildProcess, NeverReadsOurStandardInput) {
  // Frames waiting on our standard input must stay ours.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(write(ends[1], "frame", 5), 5);
  const int saved = dup(0);
  ASSERT_EQ(dup2(ends[0], 0), 0);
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
  ASSERT_GE(leaky, 3);
  const auto r = child_process::run_shell_capture("ls /proc/$$/fd | tr '\\n' ' '");
  close(leaky);
  EXPECT_EQ(r.output, "0 1 2 ");
}

TEST(ChildProcess, PipelinesGetTheDefaultSigpipe) {
  // The host ignores SIGPIPE; a package query pipeline must not see that.
  auto old = std::signal(SIGPIPE, SIG_IGN);
  const auto r = child_process::run_shell_capture("yes | head -n 1; echo done");
  std::signal(SIGPIPE, old);
  EXPECT_EQ(r.output, "y\ndone\n");
}

TEST(ChildProcess, StreamsLargeOutputInChunks) {
  std::size_t total = 0, chunks = 0;
  const int status = child_process::run_shell("head -c 5000000 /dev/zero", [&](std::string_view chunk) {
    total += chunk.size();
    ++chunks;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(total, 5000000u);
  EXPECT_GT(chunks, 1u);
}

TEST(ChildProcess, AFailingReaderStillEndsTheChild) {
  // The reader gives up early; the child is not left behind as a zombie or blocked writer.
  EXPECT_THROW(child_process::run_shell("yes", [](std::string_view) { throw std::runtime_error("enough"); }),
               std::runtime_error);
  const auto r = child_process::run_shell_capture("echo still fine");
  EXPECT_EQ(r.output, "still fine\n");
}

}  // namespace
