#include "lnx.h"
#include "logging.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_support.h"

namespace {

TEST(LinuxPatterns, VersionIsTheLeftmostDigitRunWithTwoOrThreeGroups) {
  struct Case {
    const char* line;
    const char* version;  // "" when none
  };
  const Case cases[] = {
      {"ii  kestrix-opener5  5.21.6001.0  amd64  desc", "5.21.6001.0"},
      {"opener 5.21.6001", "5.21.6001"},
      {"opener 5.21.6001.0.7", "5.21.6001.0"},  // a fourth group is not part of it
      {"opener 15.2.3", "15.2.3"},              // a two-digit major is read whole
      {"opener 0015.2.3", "0015.2.3"},          // leading zeros are part of it
      {"opener 123x.4.5 6.7.8", "6.7.8"},       // a run not followed by its groups is passed over
      {"opener 1.2 then 3.4.5", "3.4.5"},       // one group is not enough
      {"opener 5.2.", ""},
      {"opener 5..2.3", ""},  // no digit run after the first dot
      {"opener 5.2.3.", "5.2.3"},
      {"opener-1.2.3a", "1.2.3"},
      {"no version here", ""},
      {"", ""},
      {"\xd9\xa5.2.3 opener", ""},  // a digit outside ASCII is not a digit
      {"7.\xd9\xa5.2.3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lnx::find_version(c.line), c.version);
  }
}

TEST(LinuxPatterns, SchemeNumberFollowsALowerCaseLetterAndEndsTheWord) {
  struct Case {
    const char* line;
    const char* number;
  };
  const Case cases[] = {
      {"ii  kestrix-opener5  5.21.6001.0  amd64  desc", "5"},
      {"ii  kestrix-opener10 5.21.6001.0 all", "10"},
      {"ii  opener 5.21.6001.0 amd64 desc", "64"},  // from the architecture field
      {"ii  openerX5 5.1.1", ""},                   // upper-case letter before the digits
      {"opener5_x 5.1.1", ""},                      // "_" after the digits is a word character
      {"opener5b opener7 5.1.1", "7"},
      {"a1", "1"},
      {"a12b c3", "3"},
      {"opener5\xc3\xa9 5.1.1", "5"},  // a byte outside ASCII is not a word character
      {"opener\xc3\xa9"
       "5 5.1.1",
       ""},
      {"5.1.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(lnx::find_scheme_number(c.line), c.number);
  }
}

discovery::ProtocolList read_listing(const std::string& major, const std::vector<std::string>& chunks) {
  lnx::Listing listing;
  listing.major_version = major;
  for (const auto& chunk : chunks) lnx::feed_listing(listing, chunk);
  return lnx::finish_listing(listing);
}

TEST(LinuxListing, KeepsTheHighestVersionPerSchemeInFirstEntryOrder) {
  const discovery::ProtocolList expected = {{"5.21.6001.0", "dav10"}, {"5.3.0", "dav5"}};
  const std::string text =
      "ii  kestrix-opener10  5.9.1  all  x\n"
      "ii  kestrix-opener5  5.3.0  all  x\r\n"
      "ii  kestrix-opener10  5.21.6001.0  all  x\r"
      "ii  kestrix-opener10  5.10.0  all  x\n"
      "ii  kestrix-opener7  7.1.1  all  other major\n"
      "ii  kestrix-opener 5.1.1  all  no scheme number\n";
  EXPECT_EQ(read_listing("5", {text}), expected);
  // Every split of the text into two chunks reads the same, CR LF across the cut included.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(read_listing("5", {text.substr(0, cut), text.substr(cut)}), expected);
  }
}

TEST(LinuxListing, ALineWithoutAVersionFailsTheListing) {
  struct Case {
    const char* name;
    std::string text;
    bool fails;
  };
  const Case cases[] = {
      {"final separator begins no empty line", "ii opener5 5.1.1\n", false},
      {"final CR LF", "ii opener5 5.1.1\r\n", false},
      {"no final separator", "ii opener5 5.1.1", false},
      {"empty output", "", false},
      {"empty line in the middle", "ii opener5 5.1.1\n\nii opener6 5.1.2\n", true},
      {"lone LF", "\n", true},
      {"warning line", "dpkg-query: warning: something\nii opener5 5.1.1\n", true},
      {"two separators at the end", "ii opener5 5.1.1\n\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fails) {
      EXPECT_THROW(read_listing("5", {c.text}), std::runtime_error);
    } else {
      EXPECT_NO_THROW(read_listing("5", {c.text}));
    }
  }
}

TEST(LinuxListing, MajorVersionIsComparedAsText) {
  // The whole major part counts: a package of major version 15 is a host of 15's, never 5's.
  EXPECT_TRUE(read_listing("5", {"ii opener3 15.2.3\n"}).empty());
  EXPECT_EQ(read_listing("15", {"ii opener3 15.2.3\n"}), (discovery::ProtocolList{{"15.2.3", "dav3"}}));
  EXPECT_TRUE(read_listing("5", {"ii opener3 05.2.3\n"}).empty());  // compared as text
  EXPECT_EQ(read_listing("5", {"ii opener3 5.2.3\n"}), (discovery::ProtocolList{{"5.2.3", "dav3"}}));
  EXPECT_TRUE(read_listing("#VERSION#", {"ii opener3 5.2.3\n"}).empty());
}

// Discovery with fake package tools first on the PATH.
class LinuxDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.path() / "bin").c_str(), 1);
    std::filesystem::create_directories(dir_.path() / "bin");
    // The shell and grep must still be found.
    for (const char* tool : {"grep", "sleep", "cat", "printf"})
      std::filesystem::create_symlink(std::string("/bin/") + tool, dir_.path() / "bin" / tool);
    logger_.name = "native_host";
    logging::configure_logger(logger_, log_path());
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }
  std::string log_path() const { return (dir_.path() / "host.log").string(); }
  void tool(const char* name, const std::string& body) { test_support::write_script(dir_.path() / "bin" / name, body); }
  std::vector<test_support::LogLine> log() const {
    return test_support::parse_log(test_support::read_file(log_path()));
  }

  test_support::TempDir dir_;
  std::string old_path_;
  logging::Logger logger_{"native_host", logging::Level::debug, nullptr};
};

TEST_F(LinuxDiscovery, NeitherToolPresentGivesNothingAndLogsNothing) {
  EXPECT_TRUE(lnx::get_protocols("5", "Kestrix.Lumbrook.", child_process::run_shell).empty());
  EXPECT_TRUE(log().empty());
}

TEST_F(LinuxDiscovery, RecordsOfDpkgThenRpmAreNotMerged) {
  tool("dpkg", "printf 'ii  kestrix-opener5  5.21.6001.0  amd64  Kestrix opener\\n'\n");
  // x86_64 holds no scheme number: "_" after the digits continues the word.
  tool("rpm", "printf 'kestrix-Opener7-5.22.1-1.x86_64  Mon 01 Jan 2024\\nKestrixOpener5-5.3.1  Tue\\n'\n");
  const discovery::ProtocolList expected = {{"5.21.6001.0", "dav5"}, {"5.22.1", "dav7"}, {"5.3.1", "dav5"}};
  EXPECT_EQ(lnx::get_protocols("5", "ignored", child_process::run_shell), expected);
  EXPECT_TRUE(log().empty());
}

TEST_F(LinuxDiscovery, AFailedCommandIsLoggedAndTheNextStillRuns) {
  // The warning on stderr is merged into the listing and has no version.
  tool("dpkg", "echo 'dpkg: warning: opener database is locked' >&2\nprintf 'ii opener5 5.1.1\\n'\n");
  tool("rpm", "printf 'Opener6-5.2.2\\n'\n");
  EXPECT_EQ(lnx::get_protocols("5", "", child_process::run_shell), (discovery::ProtocolList{{"5.2.2", "dav6"}}));
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_NE(lines[0].message.find("dpkg: warning: opener database is locked"), std::string::npos);
}

TEST_F(LinuxDiscovery, OnlyThePipelineStatusDecides) {
  // grep finds nothing: the pipeline's status is not 0, so nothing is read or logged.
  tool("dpkg", "printf 'ii something-else 5.1.1\\n'\n");
  tool("rpm", "printf 'no version Opener\\n'\nexit 3\n");  // grep still succeeds: status 0, line fails
  EXPECT_TRUE(lnx::get_protocols("5", "", child_process::run_shell).empty());
  const auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "ERROR");
}

TEST_F(LinuxDiscovery, MegabytesOfListingAreReadAsTheyArrive) {
  tool("dpkg",
       "i=0; while [ $i -lt 20000 ]; do printf 'ii  kestrix-opener%d  5.1.%d  amd64  a long description of the "
       "opener package that fills the line\\n' $((i % 7)) $i; i=$((i+1)); done\n");
  const auto records = lnx::get_protocols("5", "", child_process::run_shell);
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0], (discovery::ProtocolList::value_type{"5.1.19999", "dav0"}));
  EXPECT_EQ(records[6].protocol, "dav6");
  EXPECT_TRUE(log().empty());
}

TEST(LinuxBackEnd, ReportsNoOfficeSchemes) { EXPECT_TRUE(lnx::get_supported_schemes().empty()); }

}  // namespace
