#include "logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_support.h"

namespace {

using logging::Level;

TEST(LogLevels, ThresholdFromTheEnvironmentValue) {
  struct Case {
    const char* value;  // nullptr: unset
    Level logger;
    Level writer;
  };
  const Case cases[] = {
      {nullptr, Level::debug, Level::debug},
      {"DEBUG", Level::debug, Level::debug},
      {"info", Level::info, Level::info},
      {"Warning", Level::warning, Level::warning},
      {"ERROR", Level::error, Level::error},
      {"critical", Level::critical, Level::critical},
      {"warn", Level::warning, Level::warning},  // the short names of the same levels
      {"FATAL", Level::critical, Level::critical},
      {"NOTSET", Level::warning, Level::notset},  // falls back to the default WARNING
      {"notset", Level::warning, Level::notset},
      {"\xc4\xb1nfo", Level::info, Level::info},  // dotless i upper-cases to I
      {"", Level::debug, Level::debug},           // set but empty: the default
      {"verbose", Level::debug, Level::debug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const auto t = logging::thresholds_for(c.value);
    EXPECT_EQ(t.logger, c.logger);
    EXPECT_EQ(t.writer, c.writer);
  }
}

TEST(LogLevels, ConfiguredLoggerWritesOnlyFromItsThreshold) {
  test_support::TempDir dir;
  const auto path = (dir.path() / "a.log").string();
  setenv("KESTRIX_LOGLEVEL", "notset", 1);
  logging::Logger logger{"native_host", Level::debug, nullptr};
  logging::configure_logger(logger, path);
  unsetenv("KESTRIX_LOGLEVEL");
  EXPECT_EQ(&logging::get_logger(), &logger);
  logger.debug("d");
  logger.info("i");
  logger.warning("w");
  logger.error("e");
  logger.critical("c");
  const auto lines = test_support::parse_log(test_support::read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, "WARNING");
  EXPECT_EQ(lines[1].level, "ERROR");
  EXPECT_EQ(lines[2].level, "CRITICAL");
  EXPECT_EQ(lines[2].name, "native_host");
}

TEST(LogEscape, OutsideTextBecomesOneLineOfValidUtf8) {
  struct Case {
    std::string text;
    std::optional<std::string> escaped;  // nothing: logged as it stands
  };
  const Case cases[] = {
      {"{\"act\": \"get_protocols\", \"url\": \"a\\\"b\\\\c\"}", std::nullopt},  // JSON escapes stay
      {"tab\tstays", std::nullopt},
      {"\xc3\xa9t\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80", std::nullopt},
      {"", std::nullopt},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[2J", "\\u001b[2J"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      // DEL, the C1 controls, LINE and PARAGRAPH SEPARATOR: line ends to some readers.
      {"\x7f", "\\u007f"},
      {"a\x7f\x7e", "a\\u007f~"},
      {"\xc2\x80", "\\u0080"},
      {"x\xc2\x85y", "x\\u0085y"},  // NEXT LINE
      {"\xc2\x9f", "\\u009f"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      // Their neighbours stay as they are.
      {"\xc2\xa0\xc2\x7f", "\xc2\xa0\\xc2\\u007f"},          // NO-BREAK SPACE; a cut C2 before DEL
      {"\xe2\x80\xa7\xe2\x80\xaa\xe2\x81\xa8", std::nullopt},  // U+2027, U+202A, U+2068
      {"\xed\xa0\x80", "\\ud800"},                     // lone surrogates (WTF-8)
      {"x\xed\xbf\xbfy", "x\\udfffy"},
      {"\xff", "\\xff"},                               // bytes that start no character
      {"\xe6\x96", "\\xe6\\x96"},
      {"\xc3\xa9\n\xc3\xa9", "\xc3\xa9\\n\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::string out = "kept:";
    const bool escaped = logging::escape_for_log(c.text, out);
    EXPECT_EQ(escaped, c.escaped.has_value());
    EXPECT_EQ(out, "kept:" + c.escaped.value_or(""));
  }
  // Every position of the fast scans' blocks, and a TAB beside a control.
  const std::string raw[] = {"\x01", "\x08", "\x1f", "\x7f", "\xc2\x85", "\xe2\x80\xa9"};
  for (std::size_t size = 1; size <= 40; ++size) {
    for (std::size_t at = 0; at < size; ++at) {
      for (const char* pair :
           {"\x08", "\t\x08", "\x08\t", "\t\x1f", " \x01", "\x7f", "\t\x7f", "\xc2\x85", "\xe2\x80\xa9"}) {
        std::string text(size, 'a');
        text.replace(at, std::strlen(pair), pair);
        text.resize(size + (at + std::strlen(pair) > size ? at + std::strlen(pair) - size : 0));
        std::string out;
        ASSERT_TRUE(logging::escape_for_log(text, out)) << size << " " << at << " " << testing::PrintToString(text);
        for (const std::string& r : raw) EXPECT_EQ(out.find(r), std::string::npos) << testing::PrintToString(out);
      }
    }
  }
}

}  // namespace
