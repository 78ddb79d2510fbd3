#include "logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"
#include "unicode.h"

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
      {"\xc2\xa0\xc2\x7f", "\xc2\xa0\\xc2\\u007f"},            // NO-BREAK SPACE; a cut C2 before DEL
      {"\xe2\x80\xa7\xe2\x80\xaa\xe2\x81\xa8", std::nullopt},  // U+2027, U+202A, U+2068
      {"\xed\xa0\x80", "\\ud800"},                             // lone surrogates (WTF-8)
      {"x\xed\xbf\xbfy", "x\\udfffy"},
      {"\xff", "\\xff"},  // bytes that start no character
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

// What the log shows of a text: its escaped form, or the text itself.
std::string shown_in_log(std::string_view text) {
  std::string out;
  if (!logging::escape_for_log(text, out)) out.assign(text);
  return out;
}

// The measure and the piece-by-piece escape agree with escape_for_log to the
// byte, wherever the buffers end: inside an escape, inside a character that
// stands as it is, at a run's end.
TEST(LogEscape, MeasuredAndWrittenInPiecesAsEscapedWhole) {
  std::string long_mixed;
  for (int i = 0; i < 300; ++i)
    long_mixed += "ab\x7f\xc3\xa9\n\xe2\x80\xa8\xff\xed\xa0\x80\t\x01" + std::string(i % 37, 'z');
  const std::string texts[] = {
      "",
      "plain ascii only",
      "\xc3\xa9t\xc3\xa9 \xe6\x96\x87 \xf0\x9f\x98\x80",  // stands as it is
      std::string(1000, '\x7f'),
      std::string(1000, '\n'),
      "x\xc2\x85y\xe2\x80\xa9z\xc2\xa0",
      "\xe6\x96",  // cut short
      "\xf0\x9f\x98\x80\x7f\xf0\x9f\x98\x80",
      std::string("nul\0end", 7),
      "a long start that needs no escape \xc3\xa9\xc3\xa9 before \x1b[2J and after",
      long_mixed,
  };
  const std::size_t rooms[] = {1, 2, 3, 4, 5, 6, 7, 13, 64, 4096, 1u << 20};
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 60)));
    const std::string whole = shown_in_log(text);
    const logging::EscapedSize size = logging::escaped_size(text);
    EXPECT_EQ(size.bytes, whole.size());
    EXPECT_EQ(size.characters, unicode::count_code_points(whole));
    for (const std::size_t room : rooms) {
      SCOPED_TRACE("buffers of " + std::to_string(room));
      logging::LogEscapeStream stream(text);
      std::string pieces;
      std::vector<char> buffer(room);
      while (!stream.done()) {
        const std::size_t put = stream.fill(buffer.data(), room);
        pieces.append(buffer.data(), put);
        // Fewer than asked only at the end.
        if (put < room) {
          ASSERT_TRUE(stream.done()) << put;
        }
        ASSERT_LE(pieces.size(), whole.size());
      }
      EXPECT_EQ(pieces, whole);
      EXPECT_EQ(stream.fill(buffer.data(), room), 0u);
    }
  }
}

// The appends a logger's file hands to the system (the room made for a
// line among them), and the chunks written into such room.
int log_appends = 0, log_chunks = 0;
rotating_log::Platform counted_platform() {
  rotating_log::Platform platform = rotating_log::native_platform();
  platform.append = [](rotating_log::Handle file, std::span<const std::string_view> parts) {
    ++log_appends;
    return rotating_log::native_platform().append(file, parts);
  };
  if (platform.reserve != nullptr) {
    platform.reserve = [](rotating_log::Handle file, std::string_view head, std::uint64_t room, std::string_view tail,
                          std::uint64_t& at) {
      ++log_appends;
      return rotating_log::native_platform().reserve(file, head, room, tail, at);
    };
    platform.write_at = [](rotating_log::Handle file, std::uint64_t at, std::string_view data) {
      ++log_chunks;
      return rotating_log::native_platform().write_at(file, at, data);
    };
  }
  return platform;
}

// Entries whose escaped message is longer than one of the writer's chunks
// are escaped as they are written, a chunk at a time: the same line to the
// byte as an entry escaped whole, written a chunk at a time into room that
// one append makes for it.
TEST(LogEscape, LongEntriesAreEscapedAsTheyAreWrittenToTheSameLine) {
  constexpr std::size_t chunk = rotating_log::stream_chunk_size;
  std::string mixed;
  while (mixed.size() < 3 * chunk)
    mixed += "ab\x7f\xc3\xa9\n\xe2\x80\xa8\xff\xed\xa0\x80\t\x01 \xc2\x85" + std::string(mixed.size() % 41, 'z');
  std::string long_plain(5 * chunk, 'p');
  long_plain += "\x1b";
  // "Got request :" and DEL after DEL: 13 bytes and six for each DEL.
  const std::size_t dels_in_a_chunk = (chunk - 13) / 6;
  const std::string up_to_the_chunk(chunk - 13 - 6 * dels_in_a_chunk, 'a');  // the message exactly a chunk
  struct Case {
    const char* label;
    std::vector<std::string> parts;
    bool lines;  // log_lines, else log
  };
  const Case cases[] = {
      {"one chunk", {"Got request :", std::string(dels_in_a_chunk, '\x7f') + up_to_the_chunk}, false},
      {"a byte over one chunk", {"Got request :", std::string(dels_in_a_chunk, '\x7f') + up_to_the_chunk + "b"}, false},
      {"an escape over one chunk", {"Got request :", std::string(dels_in_a_chunk + 1, '\x7f')}, false},
      {"megabytes of DEL", {"Got request :", std::string(1 << 20, '\x7f')}, false},
      {"parts escaped and plain", {std::string(40'000, '\x7f'), " ", "Chrome", " ", mixed, ""}, false},
      {"a long plain start", {"Got request :", long_plain}, false},
      {"lines", {"", mixed, "", "\r\n", std::string(30'000, '\x7f')}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir dir;
    const auto path = dir.path() / "a.log";
    const rotating_log::Platform platform = counted_platform();
    logging::Logger logger{"native_host", Level::debug,
                           std::make_unique<rotating_log::FileWriter>(path.string(), 0, 3, platform)};
    std::string message;
    std::vector<std::string_view> views(c.parts.begin(), c.parts.end());
    for (const std::string& part : c.parts) {
      if (c.lines && !message.empty()) message += '\n';
      message += shown_in_log(part);
    }
    log_appends = log_chunks = 0;
    if (c.lines) {
      ASSERT_EQ(views.size(), 5u);
      logger.log_lines(Level::error, {views[0], views[1], views[2], views[3], views[4]});
    } else if (views.size() == 2) {
      logger.info(views[0], views[1]);
    } else {
      ASSERT_EQ(views.size(), 6u);
      logger.log(Level::info, {views[0], views[1], views[2], views[3], views[4], views[5]});
    }
    const std::string text = test_support::read_file(path);
    const std::string layout = c.lines ? " - native_host - ERROR - " : " - native_host - INFO - ";
    ASSERT_EQ(text.size(), 23 + layout.size() + message.size() + 1);
    EXPECT_TRUE(text.substr(23) == layout + message + "\n");
    EXPECT_EQ(log_appends, 1);
    EXPECT_EQ(static_cast<std::size_t>(log_chunks), message.size() > chunk ? (message.size() + chunk - 1) / chunk : 0);
  }
}

}  // namespace
