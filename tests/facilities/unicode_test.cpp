// The Unicode unit: character classes against Python's unicodedata, the
// strict and WTF-8 decoders, UTF-16 in both directions, the fast checks.
#include "unicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Python's unicodedata is the oracle: one character per code point, "L" for a
// letter, the digit's value for a decimal digit, "." otherwise.
TEST(Unicode, ClassesAgreeWithPythonUnicodedata) {
  test_support::TempDir dir;
  const auto script = dir.path() / "classes.py";
  test_support::write_file(script,
                           "import sys, unicodedata\n"
                           "out = []\n"
                           "for cp in range(0x110000):\n"
                           "    c = unicodedata.category(chr(cp))\n"
                           "    out.append('L' if c.startswith('L') else\n"
                           "               str(unicodedata.decimal(chr(cp))) if c == 'Nd' else '.')\n"
                           "sys.stdout.write(''.join(out))\n");
  test_support::RunOptions options;
  options.argv = {test_support::python_exe(), script.string()};
  const auto result = test_support::run(options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  ASSERT_EQ(result.out.size(), 0x110000u);
  std::size_t mismatches = 0;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    const char expected = result.out[cp];
    const int digit = unicode::decimal_value(cp);
    const char actual = unicode::is_letter(cp) ? 'L' : digit >= 0 ? static_cast<char>('0' + digit) : '.';
    EXPECT_EQ(unicode::is_decimal_digit(cp), digit >= 0);
    if (actual != expected && mismatches++ < 10)
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << ": " << actual << " instead of " << expected;
  }
  EXPECT_EQ(mismatches, 0u);
}

// Strict UTF-8 and WTF-8 differ only on the encoded surrogates.
TEST(Unicode, SequencesByTheTwoRules) {
  struct Case {
    std::string bytes;
    std::size_t strict;  // sequence length, 0 for none
    std::size_t wtf8;
    unicode::Fault fault = unicode::Fault::invalid_start;  // of the strict rule, when it refuses
  };
  using F = unicode::Fault;
  const Case cases[] = {
      {"A", 1, 1},
      {"\xC3\xA9", 2, 2},
      {"\xE6\x96\x87", 3, 3},
      {"\xF0\x9F\x98\x80", 4, 4},
      {"\xF4\x8F\xBF\xBF", 4, 4},                           // U+10FFFF
      {"\xED\x9F\xBF", 3, 3},                               // U+D7FF, below the surrogates
      {"\xED\xA0\x80", 0, 3, F::invalid_continuation},      // U+D800
      {"\xED\xBF\xBF", 0, 3, F::invalid_continuation},      // U+DFFF
      {"\xC0\x80", 0, 0, F::invalid_start},                 // overlong NUL
      {"\xE0\x9F\xBF", 0, 0, F::invalid_continuation},      // overlong
      {"\xF0\x8F\xBF\xBF", 0, 0, F::invalid_continuation},  // overlong
      {"\xF4\x90\x80\x80", 0, 0, F::invalid_continuation},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0, F::invalid_start},
      {"\x80", 0, 0, F::invalid_start},  // a continuation byte alone
      {"\xE6\x96", 0, 0, F::truncated},
      {"\xE6\x96X", 0, 0, F::invalid_continuation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    unicode::Fault fault = F::invalid_start;
    EXPECT_EQ(unicode::sequence_length(c.bytes, 0, false, &fault), c.strict);
    if (c.strict == 0) {
      EXPECT_EQ(fault, c.fault);
    }
    EXPECT_EQ(unicode::sequence_length(c.bytes, 0, true), c.wtf8);
    const auto invalid = unicode::find_invalid_utf8(c.bytes);
    EXPECT_EQ(invalid.has_value(), c.strict == 0);
  }
}

TEST(Unicode, FindInvalidUtf8NamesTheFirstBadByteWhereverItStands) {
  // Every position in and around the fast paths' blocks of 8 and 32 bytes,
  // in exact-size buffers so that a read past the end shows under ASan.
  for (std::size_t size = 1; size <= 70; ++size) {
    for (std::size_t bad = 0; bad < size; ++bad) {
      std::string text(size, 'a');
      text[bad] = '\xFF';
      auto exact = std::make_unique<char[]>(size);
      std::memcpy(exact.get(), text.data(), size);
      const auto invalid = unicode::find_invalid_utf8(std::string_view(exact.get(), size));
      ASSERT_TRUE(invalid.has_value()) << size << " " << bad;
      EXPECT_EQ(invalid->position, bad);
    }
    auto exact = std::make_unique<char[]>(size);
    std::memset(exact.get(), 'a', size);
    EXPECT_FALSE(unicode::find_invalid_utf8(std::string_view(exact.get(), size)).has_value());
  }
  // A sequence cut by the end of the text, after a long ASCII run.
  const std::string cut = std::string(40, 'a') + "\xE6\x96";
  const auto invalid = unicode::find_invalid_utf8(cut);
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->position, 40u);
  EXPECT_EQ(invalid->fault, unicode::Fault::truncated);
}

TEST(Unicode, CountsCodePointsInBlocksAndAlone) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE6\x96\x87", "\xF0\x9F\x98\x80"};
  std::string text;
  std::uint64_t expected = 0;
  // Past the 255-block limits of both fast paths, with every mix of widths.
  for (std::size_t i = 0; i < 20000; ++i) {
    text += pieces[(i * 7 + i / 3) % 4];
    ++expected;
    if (i % 997 == 0) {
      EXPECT_EQ(unicode::count_code_points(text), expected) << i;
    }
  }
  EXPECT_EQ(unicode::count_code_points(text), expected);
  EXPECT_EQ(unicode::count_code_points(""), 0u);
}

TEST(Unicode, Utf16RoundTripsEveryKindOfCharacter) {
  const std::string samples[] = {
      "",
      "plain ascii",
      "\xc3\xa9t\xc3\xa9",                  // é
      "\xe6\x96\x87\xe6\xa1\xa3",           // CJK
      "\xf0\x9f\x98\x80",                   // U+1F600, a surrogate pair
      "\xed\xa0\x80",                       // a lone high surrogate (WTF-8)
      "\xed\xb0\x80x\xed\xa0\x80",          // a low one, then a high one not followed by a low one
      "C:\\Users\\\xd0\x98\xd0\xb2\\Temp",  // a TEMP under a Cyrillic user name
  };
  for (const std::string& s : samples) {
    SCOPED_TRACE(s);
    EXPECT_EQ(unicode::from_utf16(unicode::to_utf16(s)), s);
    EXPECT_EQ(unicode::utf16_length(s), unicode::to_utf16(s).size());
  }
  EXPECT_EQ(unicode::utf16_length("a\xff\xe6\x96"), 4u);
  EXPECT_EQ(unicode::to_utf16("\xf0\x9f\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
  EXPECT_EQ(unicode::to_utf16("a\xff"
                              "b"),
            u"a\uFFFDb");                                     // a byte that starts nothing
  EXPECT_EQ(unicode::to_utf16("\xe6\x96"), u"\uFFFD\uFFFD");  // a cut-off sequence
  // A high surrogate followed by a low one, each encoded alone, is one pair in UTF-16.
  EXPECT_EQ(unicode::to_utf16("\xed\xa0\xbd\xed\xb8\x80"), (std::u16string{0xD83D, 0xDE00}));
  // Every unit sequence survives the trip through WTF-8, unpaired surrogates included.
  const std::u16string units = {0xD800, u'a', 0xDC00, 0xDBFF, 0xDFFF, 0xFFFF, 0};
  EXPECT_EQ(unicode::to_utf16(unicode::from_utf16(units)), units);
}

TEST(Unicode, AppendUtf16AddsWhatToUtf16Makes) {
  std::u16string line = u"\"";
  unicode::append_utf16(line, "C:\\\xd0\x98");
  unicode::append_utf16(line, "");
  unicode::append_utf16(line, "\xf0\x9f\x98\x80\xed\xa0\x80\xff");
  EXPECT_EQ(line, (std::u16string{u'"', u'C', u':', u'\\', 0x0418, 0xD83D, 0xDE00, 0xD800, 0xFFFD}));
}

// The strict decoder takes every pair and refuses every surrogate that stands
// alone, wherever it stands; what it takes it decodes as from_utf16 does.
TEST(Unicode, StrictUtf16RefusesALoneSurrogate) {
  struct Case {
    const char* label;
    std::u16string units;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"empty", u"", ""},
      {"ASCII and a NUL", {u'a', 0, u'b'}, std::string("a\0b", 3)},
      {"the last unit below the surrogates", {0xD7FF}, "\xed\x9f\xbf"},
      {"the first unit above them", {0xE000}, "\xee\x80\x80"},
      {"U+FFFF", {0xFFFF}, "\xef\xbf\xbf"},
      {"the lowest pair", {0xD800, 0xDC00}, "\xf0\x90\x80\x80"},
      {"the highest pair", {0xDBFF, 0xDFFF}, "\xf4\x8f\xbf\xbf"},
      {"two pairs in a row", {0xD83D, 0xDE00, 0xD83D, 0xDE00}, "\xf0\x9f\x98\x80\xf0\x9f\x98\x80"},
      {"a high one alone", {u'a', 0xD800, u'b'}, std::nullopt},
      {"a high one at the end", {u'a', 0xDBFF}, std::nullopt},
      {"a low one alone", {0xDC00, u'a'}, std::nullopt},
      {"a low one before a high one", {0xDC00, 0xD800}, std::nullopt},
      {"two high ones, then a low one", {0xD800, 0xD800, 0xDC00}, std::nullopt},
      {"a pair, then a low one", {0xD800, 0xDC00, 0xDFFF}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(unicode::from_utf16_strict(c.units), c.expected);
    if (c.expected) {
      EXPECT_EQ(unicode::from_utf16(c.units), *c.expected);
    }
  }
}

}  // namespace
