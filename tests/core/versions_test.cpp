/*
 * Checks how version texts are compared, how a major version is cut off and how the highest
 * protocol of a list is picked. Tables of small cases fix the ordering and the errors, each traced
 * so that a failure names its input. The reading of a single number is held against Python's
 * int(): all inputs go into one file, one Python process answers them line by line, and the
 * answers are matched by their order.
 */
#include "versions.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "json.h"
#include "support/test_support.h"
#include "unicode.h"

namespace {

TEST(VersionCompare, OrdersPartByPartAsWholeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    // Compared exactly: the result has to be -1, 0 or 1, not merely of the right sign.
    int expected;
  };
  const Case cases[] = {
      {"5.21.6001.0", "5.21.6001", 0},  // a missing part counts as 0
      {"5.21.6001", "5.21.6001.0", 0},
      {"5.021.6001.0", "5.21.6001.0", 0},  // leading zeros
      {"5.10.0.0", "5.9.0.0", 1},          // numbers, not texts
      {"5.9", "5.10", -1},
      {"5.21.6001.1", "5.21.6001.0", 1},
      {"6", "5.99.99", 1},
      {"1_000.2", "999.2", 1},  // a single underscore between digits
      {" 7 .2", "7.2", 0},      // white space around a part
      {"+3.1", "3.1", 0},
      {"-1.0", "0.0", -1},
      {"99999999999999999999999.1", "99999999999999999999998.9", 1},  // beyond 64 bits
      {"5.\xd9\xa5", "5.5", 0},                                       // ARABIC-INDIC DIGIT FIVE is a decimal digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(versions::version_compare(c.a, c.b), c.expected);
  }
}

TEST(VersionCompare, FailsOnAPartThatIsNotAWholeNumber) {
  // "5..1", "5." and "" hold an empty part, which is an error, unlike a part missing at the end,
  // which counts as 0.
  for (const char* bad : {"5.21a", "5..1", "5.", "", "5.1_", "5._1", "5.1__0", "5.+", "5.1 2", "5.0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(versions::version_compare(bad, "5.1"), std::invalid_argument);
    EXPECT_THROW(versions::version_compare("5.1", bad), std::invalid_argument);
  }
  // Every part is read before any is compared.
  EXPECT_THROW(versions::version_compare("6.x", "5.1"), std::invalid_argument);
}

// Python's int() reads whole numbers exactly as version parts are read; it is
// the oracle for the Unicode digits and white space.
TEST(WholeNumber, AgreesWithPythonInt) {
  // clang-format off
  std::vector<std::string> inputs = {"0", "007", "-0", "+12", " 12 ", "\t\n12\x0b", "1_2", "1__2", "_1", "1_",
                                     "", " ", "+", "-", "1 2", "12a", "\xef\xbc\x91\xef\xbc\x92",  // fullwidth 12
                                     "\xe2\x80\x83" "5", "\xc2\xa0" "5", "5\xe3\x80\x80", "\x1c" "5\x1f",
                                     "\xe0\xa5\xa8_\xe0\xa5\xa9", "\xc2\xb2", "\xe2\x85\xa0", "5\xc2\x85"};
  // clang-format on
  // One of each block of ten decimal digits, and the code points around them.
  for (char32_t cp = 0x80; cp < 0x20000; ++cp) {
    // Surrogates have no valid UTF-8 form.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string s;
    unicode::append_utf8(s, cp);
    // The leading 1 tells the kinds of characters apart: with an Arabic-Indic five the number is
    // 15, with a space it is 1, with a letter there is none.
    inputs.push_back("1" + s);
  }

  test_support::TempDir dir;
  std::string listing;
  // JSON escapes line breaks within a text, so each input takes one line and the answers stay
  // aligned.
  for (const auto& s : inputs) listing += json::dump(json::Value(s)) + "\n";
  test_support::write_file(dir.path() / "in.txt", listing);
  test_support::write_file(dir.path() / "oracle.py",
                           "import json, sys\n"
                           "for line in open(sys.argv[1], encoding='utf-8'):\n"
                           "    s = json.loads(line)\n"
                           "    try:\n"
                           "        print(int(s))\n"
                           "    except ValueError:\n"
                           "        print('x')\n");
  test_support::RunOptions run;
  run.argv = {test_support::python_exe(), (dir.path() / "oracle.py").string(), (dir.path() / "in.txt").string()};
  run.env = {{"PATH", "/usr/bin:/bin"}, {"PYTHONIOENCODING", "utf-8"}};
  const auto result = test_support::run(run);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::istringstream answers(result.out);
  std::string expected;
  std::size_t disagreements = 0;
  for (const auto& s : inputs) {
    ASSERT_TRUE(std::getline(answers, expected));
    std::string ours = versions::parse_whole_number(s);
    // An empty text means "not a number", for which the oracle prints x. Numbers must match as
    // Python prints them: "007" as 7, "-0" as 0.
    if (ours.empty()) ours = "x";
    // Shows the first ten disagreements and only counts the rest, as one wrong rule could affect
    // thousands of inputs.
    if (ours != expected && ++disagreements <= 10)
      ADD_FAILURE() << json::dump(json::Value(s)) << ": ours " << ours << ", Python " << expected;
  }
  EXPECT_EQ(disagreements, 0u);
}

TEST(MajorVersion, IsTheTextBeforeTheFirstDot) {
  EXPECT_EQ(versions::get_major_version("5.21.6001.0"), "5");
  // Without a dot the whole text is returned, number or not.
  EXPECT_EQ(versions::get_major_version("#VERSION#"), "#VERSION#");
  EXPECT_EQ(versions::get_major_version("15.0"), "15");
  EXPECT_EQ(versions::get_major_version(".5"), "");
  EXPECT_EQ(versions::get_major_version(""), "");
}

// The first three characters are skipped and the rest is read as a number. The search starts from
// dav0 and only a greater number replaces the best so far, so of dav7 and xyz7 the first stays,
// and dav-3 loses to dav0.
TEST(HighestProtocol, ComparesSchemeNumbersNumerically) {
  using L = discovery::ProtocolList;
  struct Case {
    const char* name;
    L list;
    std::string expected;
  };
  // clang-format off
  const Case cases[] = {
      {"empty", {}, "dav0"},
      {"one", {{"5.1.1", "dav5"}}, "dav5"},
      {"two digits beat one", {{"5.1.1", "dav9"}, {"5.1.1", "dav10"}}, "dav10"},
      {"tie keeps the first", {{"5.1.1", "dav7"}, {"5.2.2", "xyz7"}}, "dav7"},
      {"any three characters", {{"5.1.1", "abc3"}, {"5.1.1", "dav2"}}, "abc3"},
      {"characters, not bytes", {{"5.1.1", "\xd0\xb4\xd0\xb0\xd0\xb2" "12"}}, "\xd0\xb4\xd0\xb0\xd0\xb2" "12"},
      {"zero does not beat dav0", {{"5.1.1", "dav0"}, {"5.1.1", "dav00"}}, "dav0"},
      {"negative loses", {{"5.1.1", "dav-3"}}, "dav0"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(versions::get_highest_protocol(c.list), c.expected);
  }
  // One bad scheme fails the whole list, even after a good one; "da" is too short to hold a
  // number.
  EXPECT_THROW(versions::get_highest_protocol({{"5.1.1", "dav5"}, {"5.1.1", "davX"}}), std::invalid_argument);
  EXPECT_THROW(versions::get_highest_protocol({{"5.1.1", "da"}}), std::invalid_argument);
}

}  // namespace
