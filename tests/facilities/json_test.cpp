// The JSON reader and writer, checked against Python's json module as an
// independent reader and writer of the same rules, and against fixed tables.
#include "json.h"
#include "unicode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using namespace std::string_literals;

// What a reader and writer made of one input: "OK " and the rendered text, or "ERR".
std::string ours(const std::string& input) {
  // Only json::ParseError counts as a refusal; any other exception leaves the function and fails
  // the test. The writer runs inside the try as well, so the "OK " answer covers reading and
  // rendering together.
  try {
    return "OK " + json::dump(json::parse(input));
  } catch (const json::ParseError&) {
    return "ERR";
  }
}

// Python's answers for a batch of inputs, from one run of the interpreter.
std::vector<std::string> python(const std::vector<std::string>& inputs) {
  test_support::TempDir dir;
  std::string listing;
  const char* digits = "0123456789abcdef";
  // Each input becomes one line of hex, so that line feeds, NULs and invalid UTF-8 inside it
  // cannot break the one-line-per-case listing: "1\n" is sent as 310a, and the empty input as an
  // empty line.
  for (const std::string& input : inputs) {
    // The bytes are taken as unsigned: with a signed char, 0x80 and above would be negative and
    // index outside the sixteen digits.
    for (unsigned char c : input) {
      listing += digits[c >> 4];
      listing += digits[c & 15];
    }
    listing += '\n';
  }
  test_support::write_file(dir.path() / "cases.txt", listing);
  test_support::RunOptions run;
  run.argv = {test_support::python_exe(), JSON_ORACLE_SCRIPT, (dir.path() / "cases.txt").string()};
  run.env = {{"PATH", "/usr/bin:/bin"}};
  run.timeout_seconds = 120;
  const test_support::RunResult result = test_support::run(run);
  // An EXPECT, since ASSERT macros need a function returning void. After a failed run the lines
  // that did arrive are still returned, and the caller compares their number with the number of
  // inputs.
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> answers;
  std::size_t start = 0;
  while (start < result.out.size()) {
    std::size_t end = result.out.find('\n', start);
    // A last line without its line feed still counts as an answer; start then moves past the end
    // and the loop stops.
    if (end == std::string::npos) end = result.out.size();
    std::string line = result.out.substr(start, end - start);
    if (line.rfind("ERR", 0) == 0) line = "ERR";  // the kind of failure is Python's own
    answers.push_back(std::move(line));
    start = end + 1;
  }
  return answers;
}

// Shows an input with its bytes outside printable ASCII as \xNN.
std::string shown(std::string_view input, std::size_t limit = 200) {
  std::string out;
  const char* digits = "0123456789abcdef";
  for (std::size_t i = 0; i < input.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(input[i]);
    // The backslash is written as \x5c too, so that a backslash in the input cannot be mistaken
    // for the start of one of our own \xNN marks.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  // The limit counts input bytes, and each may take four characters, so the result can be about
  // four times as long as the limit.
  if (input.size() > limit) out += "... (" + std::to_string(input.size()) + " bytes)";
  return out;
}

// What the scanner makes of a text, against the reader: the same failure, the
// same kind, and for an object the members the reader keeps, found where
// the reader put them (a duplicated key: its last value, at its first place).
// The scan that checks UTF-8 on the way fails as parse() fails, bad bytes
// included, and tells whether the text is printable ASCII and TAB; the
// scanner of checked text agrees with it.
std::string scan_disagreement(const std::string& input) {
  // Stays empty when the reader accepts the text, and is used below as the sign of that. The
  // function's own result works alike: an empty string means agreement.
  std::string read_failure;
  json::Value value;
  try {
    value = json::parse(input);
  } catch (const json::ParseError& e) {
    read_failure = e.what();
  }
  std::vector<json::Field> fields;
  std::vector<std::string> keys;
  if (read_failure.empty() && value.is_object())
    for (const auto& [key, member] : value.as_object()) keys.push_back(key);
  // Added last, for every input, so that the fields hold at least one name the scanner must leave
  // unfound. The loop over the members below stops before it, and the final check looks at it
  // alone.
  keys.push_back("absent key");
  for (const std::string& key : keys) fields.push_back({key});
  // Copied before the first scan fills the fields in, so that the second scanner starts from blank
  // ones and its findings are its own.
  std::vector<json::Field> checked_fields = fields;
  bool utf8 = true;
  try {
    // Learned separately because scan_checked_utf8() is meant for text already known to be valid
    // UTF-8; below, it is not asked about a refused text that fails this check.
    json::check_utf8(input);
  } catch (const json::ParseError&) {
    utf8 = false;
  }
  try {
    const json::Scanned scanned = json::scan(input, fields);
    if (!read_failure.empty()) return "the scanner accepts what the reader refuses: " + read_failure;
    if (scanned.kind != value.kind()) return "another kind";
    // Counted over the whole text, blanks between tokens included: a single line feed or DEL
    // anywhere makes it false.
    const bool printable =
        std::all_of(input.begin(), input.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
    if (scanned.printable != printable)
      return printable ? "printable text taken for other" : "other text taken for printable";
    // This call sits in the same try: should it throw where the reader accepted, the handler below
    // finds read_failure empty, unlike the message, and reports the disagreement.
    if (json::scan_checked_utf8(input, checked_fields) != scanned.kind)
      return "the scanner of checked text sees another kind";
  } catch (const json::ParseError& e) {
    // The whole message is compared, so the place of the error must match as well as its kind.
    if (read_failure != e.what()) return "scanner: " + std::string(e.what()) + "; reader: " + read_failure;
    if (!utf8) return {};
    try {
      json::scan_checked_utf8(input, checked_fields);
      return "the scanner of checked text accepts what the reader refuses";
    } catch (const json::ParseError& checked) {
      return read_failure == checked.what() ? std::string() : "scanner of checked text: " + std::string(checked.what());
    }
  }
  // The keys are in the reader's order, so the places found must strictly increase. For {"a": 1,
  // "b": 2, "a": 3} the reader keeps a, b: the field for a must hold the text 3, yet its place
  // must come before that of b.
  std::size_t previous = 0;
  for (std::size_t k = 0; k + 1 < fields.size(); ++k) {
    if (!fields[k].present()) return "member " + keys[k] + " not found";
    if (k > 0 && fields[k].first <= previous) return "member " + keys[k] + " out of order";
    previous = fields[k].first;
    // The scanner gives raw text, so it is parsed again and compared as a value. Inputs such as
    // {"a": NaN} come through here, so the comparison of values has to take NaN as equal to
    // itself.
    if (json::parse(fields[k].text) != *value.find(keys[k])) return "member " + keys[k] + " has another value";
    if (checked_fields[k].text != fields[k].text || checked_fields[k].first != fields[k].first)
      return "member " + keys[k] + " found elsewhere by the scanner of checked text";
  }
  if (fields.back().present()) return "an absent key found";
  return {};
}

// Expects our reader and writer to agree with Python on every input; reports
// the first disagreements only, so that a systematic fault stays readable.
// The scanner must agree with the reader on every input too.
void expect_agreement(const std::vector<std::string>& inputs, std::size_t* accepted = nullptr) {
  const std::vector<std::string> expected = python(inputs);
  // Answers are matched to inputs by index, so with a missing or extra line every later comparison
  // would be meaningless. The ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(expected.size(), inputs.size());
  std::size_t disagreements = 0, scan_disagreements = 0;
  if (accepted) *accepted = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The counter is raised only after a disagreement is found, thanks to the short-circuit, and
    // goes on counting after the tenth, when printing stops. The totals checked at the end are
    // therefore complete.
    if (const std::string why = scan_disagreement(inputs[i]); !why.empty() && ++scan_disagreements <= 10)
      ADD_FAILURE() << "input " << i << ": " << shown(inputs[i]) << "\n  scan: " << why;
    const std::string got = ours(inputs[i]);
    if (accepted && got != "ERR") ++*accepted;
    if (got != expected[i] && ++disagreements <= 10) {
      ADD_FAILURE() << "input " << i << ": " << shown(inputs[i]) << "\n  ours:   " << shown(got)
                    << "\n  Python: " << shown(expected[i]);
    }
  }
  EXPECT_EQ(disagreements, 0u);
  EXPECT_EQ(scan_disagreements, 0u);
}

// Puts depth copies of open before inner and as many of close after it: nested(2, "[", "1", "]")
// is [[1]]. An opening piece may hold several levels, so depth counts copies, not levels.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// ---- Reader and writer against Python -------------------------------------------------

TEST(JsonOracle, TrickyInputsAgreeWithPython) {
  // 300 members over 97 distinct keys, k0 to k96, so that most keys come three or four times. k5
  // is written for i = 5, 102, 199 and 296 and once more at the end: the reader must keep "last",
  // in the sixth place.
  std::string many_keys = "{";
  for (int i = 0; i < 300; ++i) many_keys += "\"k" + std::to_string(i % 97) + "\": " + std::to_string(i) + ", ";
  many_keys += "\"k5\": \"last\"}";

  // clang-format off
  const std::vector<std::string> inputs = {
      // plain values and white space
      "null", "true", "false", "\"x\"", "[]", "{}", " \t\r\n[1, [2, {}], {\"a\": []}] \t\r\n", "[ ]", "{ }",
      "\"\"", "0", "\f1", "\v1", "\xC2\xA0" "1", "1\n", " ", "", "\x00"s,
      // number words
      "NaN", "Infinity", "-Infinity", "[NaN, Infinity, -Infinity]", "{\"a\": NaN}", "nan", "-NaN", "+1", "inf",
      "Infinity1", "-Infinit", "infinity", "NaNa",
      // duplicated keys: last value, first place
      "{\"a\": 1, \"b\": 2, \"a\": 3}", "{\"a\": 1, \"a\": {\"x\": 1}, \"a\": [2]}", many_keys,
      "{\"\": 1, \"\": 2}", "{\"\\u0061\": 1, \"a\": 2}",
      // byte-order mark
      "\xEF\xBB\xBF{}", "\xEF\xBB\xBF", " \xEF\xBB\xBF" "1", "\"\xEF\xBB\xBF\"", "\"\\ufeff\"",
      // surrogates
      "\"\\ud800\"", "\"\\udc00\"", "\"\\ud83d\\ude00\"", "\"\\uD83D\\uDE00\"", "\"\\ud83d\\u0041\"",
      "\"\\ude00\\ud83d\"", "\"\\ud800\\ud800\\udc00\"", "\"\\ud800\\\"", "\"\\ud800x\"", "\"\\udbff\\udfff\"",
      "\"\xF0\x9F\x98\x80\"", "{\"\\ud800\": \"\\udfff\"}",
      // escapes
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\u00e9\\u0000\\u001f\\u007f\\u0080\\uffff\\u00E9\"", "\"\\x\"",
      "\"\\u12\"", "\"\\u12g4\"", "\"\\U0041\"", "\"\\", "\"\\u\"", "\"\\'\"", "\"\\0\"", "\"a/b\"",
      "\"\xC3\xA9\xE2\x82\xAC\xF4\x8F\xBF\xBF\"", "\"\x7F\"",
      // control characters
      "\"a\x01" "b\"", "\"\x1F\"", "\"\t\"", "\"\n\"", "\"a\x00" "b\""s, "\"\x20\"",
      // integers
      "1" + std::string(400, '7'), "-" + std::string(5000, '9'), "-0", "0", "-12345678901234567890123456789",
      "00", "-01", "1.", ".5", "1.e5", "1e", "1e+", "-", "--1", "0x10", "1_000", "[-0, 0, -0.0]",
      // reals and exponents
      "1e5", "1E5", "1e+5", "1e-5", "1.5e300", "1e400", "-1e400", "1e-400", "-1e-400", "2.5E-3", "0e0", "-0e1",
      "1e0000000000000000000001", "1e99999999999999999999", "123456789012345678901234567890.0", "5e-324",
      "2.2250738585072014e-308", "1.7976931348623157e308", "1.7976931348623159e308", "0.1", "100.0", "1e15",
      "1e16", "1e-4", "1e-5", "0.30000000000000004", "-0.0", "123456789012345.0", "1234567890123456.0",
      "12345678901234567.0", "0.000123456789", "1." + std::string(300, '0') + "1", "0." + std::string(400, '0') + "1",
      "1" + std::string(400, '0') + ".0",
      // nesting Python itself can take
      nested(400, "[", "1", "]"), nested(300, "{\"a\": ", "null", "}"), nested(200, "[{\"k\": ", "[]", "}]"),
      // invalid UTF-8 of each kind
      "\"\x80\"", "\"\xBF\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\x80\"", "\"\xE0\x9F\xBF\"",
      "\"\xED\xA0\x80\"", "\"\xED\xBF\xBF\"", "\"\xF0\x80\x80\x80\"", "\"\xF0\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\xF8\x88\x80\x80\x80\"", "\"\xFE\"", "\"\xFF\"",
      "\"\xE2\x82\"", "\"\xE2", "\"\xF0\x9F\x98\"", "\"\xC3\"", "\"\xC3x\"", "{\"\xFF\": 1}", "[1]\xFF",
      "[1,]\xFF", "\xFF[1]", "\"\xED\x9F\xBF\"", "\"\xEE\x80\x80\"",
      // trailing garbage and broken structure
      "1 2", "{} x", "[]]", "\"a\"\"b\"", "truex", "nul", "tru", "True", "None", "[1,]", "{\"a\": 1,}", "{,}",
      "{\"a\"}", "{1: 2}", "{'a': 1}", "[", "{", "{\"a\":", "]", "[1 2]", "{\"a\" 1}", "{\"a\": 1 \"b\": 2}",
      "[1,,2]", "\"abc", "[\"abc", "/* c */ 1", "1 // c",
  };
  // clang-format on
  expect_agreement(inputs);
}

// ---- Differential test over generated inputs -------------------------------------------

// Generated JSON-like text. Uses the engine's raw output only, so that the
// inputs are the same with every standard library.
class Generator {
 public:
  // All choices come from this one engine in the order of the calls, so a draw added or removed
  // anywhere changes everything generated after it, though the seed is the same.
  explicit Generator(std::uint32_t seed) : engine_(seed) {}

  // Gives 0 to n - 1; n must not be zero, since it is the divisor.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(engine_() % n); }
  bool chance(std::uint32_t percent) { return below(100) < percent; }

  std::string value(int depth) {
    std::string out;
    space(out);
    // Beyond depth 5 the pick stays below 8, which leaves words, numbers and strings. This ends
    // the recursion: value(0) nests at most six containers, and value(6) makes none.
    const std::uint32_t pick = below(depth > 5 ? 8 : 11);
    switch (pick) {
      case 0: out += words[below(6)]; break;
      case 1:
      case 2: integer(out); break;
      case 3:
      case 4: real(out); break;
      case 5:
      case 6:
      case 7: string(out); break;
      case 8:
      case 9: {
        out += '[';
        const std::uint32_t count = below(5);
        for (std::uint32_t i = 0; i < count; ++i) {
          if (i) out += ',';
          out += value(depth + 1);
        }
        // Only the empty array needs blanks of its own here, as in "[ ]"; otherwise each element
        // brings blanks on both sides from its own value() call.
        if (count == 0) space(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        const std::uint32_t count = below(5);
        for (std::uint32_t i = 0; i < count; ++i) {
          if (i) out += ',';
          space(out);
          // Most keys come from a list of six, so that duplicates are frequent even with at most
          // four members; the rest are arbitrary strings.
          if (chance(70)) {
            out += '"';
            out += keys[below(6)];
            out += '"';
          } else {
            string(out);
          }
          space(out);
          out += ':';
          out += value(depth + 1);
        }
        if (count == 0) space(out);
        out += '}';
        break;
      }
    }
    space(out);
    return out;
  }

  // A chain of containers, deep but well within what Python can read.
  std::string deep() {
    // Gives 20 to 299 levels. The innermost value(6) is never a container, so it adds none to
    // them.
    const std::uint32_t depth = 20 + below(280);
    std::string open, close;
    for (std::uint32_t i = 0; i < depth; ++i) {
      if (chance(50)) {
        open += "[";
        // Closing marks go in front, because the container opened last must be closed first: "["
        // followed by {"k": gives the closing text }].
        close.insert(0, "]");
      } else {
        open += "{\"k\":";
        close.insert(0, "}");
      }
    }
    return open + value(6) + close;
  }

  // Damages a text: changed, inserted, deleted bytes, or a cut.
  std::string mutate(std::string text) {
    static const char interesting[] = {'"',    '\\',   ',',    ']',    '}',    '[',    '{',    ':',    '\0',   ' ',
                                       'e',    '-',    '0',    '.',    'u',    'N',    '\x80', '\xBF', '\xC0', '\xC3',
                                       '\xE0', '\xED', '\xF0', '\xF4', '\xFF', '\x1F', '\x7F', '\t',   '\n'};
    // One to three edits, each made on the result of the one before. The text is a copy, so the
    // caller's original stays whole for later use.
    const std::uint32_t count = 1 + below(3);
    for (std::uint32_t m = 0; m < count; ++m) {
      // The position is that of an existing byte, so an insertion lands before it and never at the
      // very end. An empty text uses 0, which also avoids below(0); only the insertion then has
      // any effect.
      const std::size_t at = text.empty() ? 0 : below(static_cast<std::uint32_t>(text.size()));
      const char byte = chance(60) ? interesting[below(sizeof interesting)] : static_cast<char>(below(256));
      switch (below(4)) {
        case 0:
          if (!text.empty()) text[at] = byte;
          break;
        case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
        case 2:
          if (!text.empty()) text.erase(at, 1);
          break;
        // Keeps the bytes before the position; at 0 the whole text goes, which makes the empty
        // input one of the cases.
        default: text.resize(at); break;
      }
    }
    return text;
  }

 private:
  static constexpr const char* words[] = {"null", "true", "false", "NaN", "Infinity", "-Infinity"};
  // The fifth key is an escape that reads as "a", so it collides with the first one although the
  // two are spelled differently.
  static constexpr const char* keys[] = {"a", "b", "act", "", "\\u0061", "\xC3\xA9"};

  // Adds nothing 85 times in 100, and otherwise keeps going with the same odds, so runs of several
  // blanks occur but stay short.
  void space(std::string& out) {
    static const char blanks[] = {' ', '\t', '\n', '\r'};
    while (chance(15)) out += blanks[below(4)];
  }

  void digits(std::string& out, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) out += static_cast<char>('0' + below(10));
  }

  // Keeps to JSON's rule against leading zeros: a lone 0, or a first digit from 1 to 9 with more
  // after it. One time in ten those are 20 to 59 more digits, too many for a 64-bit integer.
  void integer(std::string& out) {
    if (chance(30)) out += '-';
    if (chance(20)) {
      out += '0';
    } else {
      out += static_cast<char>('1' + below(9));
      digits(out, chance(10) ? 20 + below(40) : below(6));
    }
  }

  void real(std::string& out) {
    integer(out);
    const bool fraction = chance(70);
    if (fraction) {
      out += '.';
      digits(out, 1 + (chance(20) ? below(25) : below(4)));
    }
    // Without a fraction the exponent is compulsory, since the text would otherwise be an integer:
    // 12 has to become something like 12e3.
    if (!fraction || chance(40)) {
      out += chance(50) ? 'e' : 'E';
      if (chance(60)) out += chance(50) ? '-' : '+';
      // Up to three digits, so exponents reach 999 and some numbers overflow to infinity or vanish
      // to zero, which both readers must treat alike.
      digits(out, 1 + below(3));
    }
  }

  void code_point(std::string& out, std::uint32_t cp) { unicode::append_utf8(out, cp); }

  void escape(std::string& out, std::uint32_t unit) {
    const char* hex = chance(50) ? "0123456789abcdef" : "0123456789ABCDEF";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 15];
  }

  void string(std::string& out) {
    static const char* simple[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
    out += '"';
    const std::uint32_t pieces = below(8);
    for (std::uint32_t i = 0; i < pieces; ++i) {
      switch (below(8)) {
        case 0:
        case 1: {
          const std::uint32_t n = 1 + below(12);
          for (std::uint32_t k = 0; k < n; ++k) {
            char c = static_cast<char>(0x20 + below(0x60));
            // A bare quote would end the string and a bare backslash would start an escape,
            // perhaps a bad one, so both are replaced. DEL, 0x7F, is within the range drawn and is
            // allowed.
            if (c == '"' || c == '\\') c = 'q';
            out += c;
          }
          break;
        }
        case 2: out += simple[below(8)]; break;
        case 3: escape(out, below(0x10000)); break;
        // Draws from D800 to DFFF, so this is one half of a surrogate pair, high or low, standing
        // alone unless a neighbouring piece happens to complete it.
        case 4: escape(out, 0xD800 + below(0x800)); break;
        case 5: {
          const std::uint32_t cp = 0x10000 + below(0x100000);
          escape(out, 0xD800 + ((cp - 0x10000) >> 10));
          escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
          break;
        }
        case 6: {
          std::uint32_t cp;
          do {
            // Half of the draws stay within 0x80 to 0x87F, so that short sequences are common; the
            // others reach up to 0x10FFFF. Surrogates are drawn again because their raw bytes are
            // not valid UTF-8 and the text would be refused.
            cp = chance(50) ? 0x80 + below(0x800) : 0x80 + below(0x10FF80);
          } while (cp >= 0xD800 && cp <= 0xDFFF);
          code_point(out, cp);
          break;
        }
        default: out += static_cast<char>(chance(50) ? 0x7F : 0x20); break;
      }
    }
    out += '"';
  }

  std::mt19937 engine_;
};

TEST(JsonOracle, GeneratedInputsAgreeWithPython) {
  Generator gen(20261218);
  std::vector<std::string> valid, damaged;
  for (int i = 0; i < 2500; ++i) valid.push_back(gen.value(0));
  for (int i = 0; i < 100; ++i) valid.push_back(gen.deep());
  // 3000 damaged texts from 2600 valid ones, so the first 400 are used twice, with different
  // damage. The same generator goes on, so changing either count above changes the damage too.
  for (std::size_t i = 0; i < 3000; ++i) damaged.push_back(gen.mutate(valid[i % valid.size()]));

  std::size_t accepted = 0;
  {
    SCOPED_TRACE("generated JSON");
    expect_agreement(valid, &accepted);
    EXPECT_EQ(accepted, valid.size()) << "the generator should make valid JSON only";
  }
  {
    SCOPED_TRACE("damaged JSON");
    expect_agreement(damaged, &accepted);
    RecordProperty("damaged_accepted", static_cast<int>(accepted));
    // Both outcomes must be well represented for the comparison to mean much.
    EXPECT_GT(accepted, damaged.size() / 20);
    // With 3000 texts the margin is 150, so from 151 to 2849 of them must be accepted.
    EXPECT_LT(accepted, damaged.size() - damaged.size() / 20);
  }
}

TEST(JsonOracle, RandomDoublesRenderAsPythonDoes) {
  std::mt19937_64 engine(7);
  std::vector<std::string> inputs;
  for (int i = 0; i < 3000; ++i) {
    std::uint64_t bits = engine();
    // Keeps the sign and the 52 fraction bits and replaces the exponent by 0x3F0 to 0x42F. With
    // the bias of 0x3FF that is 2^-15 to 2^48. Raw bits alone would seldom give numbers of a size
    // written without an exponent.
    if (i % 3 == 0) bits = (bits & 0x800FFFFFFFFFFFFFULL) | ((0x3F0ULL + (engine() % 0x40)) << 52);  // near 1
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // An exponent of all ones means infinity or NaN, which have no digits to compare, so slightly
    // fewer than 3000 inputs result.
    if (!std::isfinite(d)) continue;
    char buf[64];
    // Precision 17 means 18 significant digits, one more than a double needs, so the text reads
    // back as exactly d. The longest takes 25 characters, well within the buffer.
    const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 17);
    inputs.emplace_back(buf, result.ptr);
  }
  expect_agreement(inputs);
}

// ---- Reader: our own rules ---------------------------------------------------------------

// Texts that end exactly where a block of the fast scans ends: a reader that
// looks one byte past the text shows under AddressSanitizer (the suite runs
// under it in CI), since each text sits in a buffer of exactly its size.
TEST(JsonReader, ReadsNoFurtherThanTheText) {
  for (std::size_t n : {7u, 8u, 15u, 16u, 31u, 32u, 33u, 64u, 65u, 255u, 256u, 257u, 288u, 319u, 320u, 321u}) {
    // Three ways to meet the end: a number, which nothing but the end of the text closes; a string
    // with its quote as the last byte; and a word that must be refused. The quoted text is two
    // bytes longer than n.
    for (const std::string& text : {std::string(n, '7'), "\"" + std::string(n, 'a') + "\"", std::string(n, 'a')}) {
      SCOPED_TRACE(text);
      // A plain array has no NUL after it, unlike a std::string, whose terminator would let a read
      // one byte too far go unnoticed.
      auto exact = std::make_unique<char[]>(text.size());
      std::memcpy(exact.get(), text.data(), text.size());
      const std::string_view view(exact.get(), text.size());
      if (text[0] == 'a') {
        EXPECT_THROW(json::parse(view), json::ParseError);
      } else {
        EXPECT_NO_THROW(json::parse(view));
      }
    }
  }
}

TEST(JsonReader, KeepsValuesAndKinds) {
  const json::Value v = json::parse(
      "{\"i\": -0, \"big\": 123456789012345678901234567890, \"r\": 2.5, \"e\": 1E2, \"s\": \"\\u00e9\", "
      "\"n\": null, \"a\": [true, false], \"i\": 7}");
  ASSERT_TRUE(v.is_object());
  const json::Object& o = v.as_object();
  // Eight members are written but "i" comes twice, so seven remain; it stays first, with the later
  // value 7.
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o[0].first, "i");
  EXPECT_EQ(o[0].second.as_integer().text, "7");
  EXPECT_EQ(v.find("big")->as_integer().text, "123456789012345678901234567890");
  EXPECT_EQ(v.find("r")->as_real(), 2.5);
  // The exponent alone makes 1E2 a real, though its value is whole.
  EXPECT_EQ(v.find("e")->kind(), json::Value::Kind::real);
  EXPECT_EQ(v.find("s")->as_string(), "\xC3\xA9");
  EXPECT_TRUE(v.find("n")->is_null());
  EXPECT_TRUE(v.find("a")->as_array()[0].as_bool());
  EXPECT_EQ(v.find("missing"), nullptr);
  // Looking up a member in something that is not an object gives a null pointer, the same as for a
  // missing key, whereas an accessor of the wrong kind throws std::logic_error.
  EXPECT_EQ(json::parse("[1]").find("x"), nullptr);
  EXPECT_THROW(v.find("s")->as_integer(), std::logic_error);
  // A lone surrogate is kept in the three-byte form that strict UTF-8 forbids, D800 as ED A0 80,
  // while a proper pair is joined into one four-byte character.
  EXPECT_EQ(json::parse("\"\\ud800\"").as_string(), "\xED\xA0\x80");
  EXPECT_EQ(json::parse("\"\\ud83d\\ude00\"").as_string(), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(std::isinf(json::parse("1e400").as_real()));
  EXPECT_TRUE(std::signbit(json::parse("-0.0").as_real()));
}

TEST(JsonReader, LastDuplicateWinsInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\": 0, ";
  // Writes every seventh key again, 715 of them, after all 5000. With "end" that leaves 5001
  // members, and k7 must hold 7 while still in place 7.
  for (int i = 0; i < 5000; i += 7) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"end\": 1}";
  const json::Value v = json::parse(text);
  const json::Object& o = v.as_object();
  ASSERT_EQ(o.size(), 5001u);
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(o[static_cast<std::size_t>(i)].first, "k" + std::to_string(i));
    ASSERT_EQ(o[static_cast<std::size_t>(i)].second.as_integer().text, i % 7 == 0 ? std::to_string(i) : "0");
  }
  EXPECT_EQ(o.back().first, "end");
}

TEST(JsonReader, NestingUpToTheCap) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The mixed cases use two levels per copy, so cap / 2 copies reach the cap exactly only while
  // max_depth is even. The refused one adds the innermost [0] as the single level too many.
  const std::size_t cap = json::max_depth;
  const std::vector<Case> cases = {
      {"arrays at the cap", nested(cap, "[", "", "]"), true},
      {"objects at the cap", nested(cap, "{\"a\": ", "1", "}"), true},
      {"mixed at the cap", nested(cap / 2, "[{\"a\": ", "0", "}]"), true},
      {"arrays beyond the cap", nested(cap + 1, "[", "", "]"), false},
      {"objects beyond the cap", nested(cap + 1, "{\"a\": ", "1", "}"), false},
      {"mixed beyond the cap", nested(cap / 2, "[{\"a\": ", "[0]", "}]"), false},
      {"a million open brackets", std::string(1'000'000, '['), false},
      {"a million closed pairs", nested(1'000'000, "[", "", "]"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      json::Value v;
      ASSERT_NO_THROW(v = json::parse(c.text));
      // The writer puts blanks after ":" only, so the nesting reads back as written.
      std::string expected = c.text;
      EXPECT_EQ(json::dump(v), expected);
    } else {
      try {
        json::parse(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const json::ParseError& e) {
        // The message matters as well as the refusal: the million open brackets are also an
        // unfinished text, and must be stopped by the depth cap before that is noticed.
        EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(JsonReader, ErrorsSayWhatAndWhere) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count characters from 1: in "é" x the stray x is the fifth character though the sixth
  // byte. UTF-8 errors give a byte offset from 0 instead, and come before syntax errors: [1,]
  // followed by a lone C3 reports byte 5, not the comma.
  const std::vector<Case> cases = {
      {"", "Expecting value: line 1 column 1"},
      {"  ", "Expecting value: line 1 column 3"},
      {"[1] x", "Extra data: line 1 column 5"},
      {"\"\xC3\xA9\" x", "Extra data: line 1 column 5"},
      {"[\n1,\n x]", "Expecting value: line 3 column 2"},
      {"[\"ok\", \"abc", "Unterminated string: line 1 column 8"},
      {"[1 2]", "Expecting ',' delimiter: line 1 column 4"},
      {"{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6"},
      {"{1: 2}", "Expecting property name enclosed in double quotes: line 1 column 2"},
      {"\"a\tb\"", "Invalid control character in a string: line 1 column 3"},
      {"\"\\q\"", "Invalid \\escape"},
      {"\"\\u12x4\"", "Invalid \\uXXXX escape"},
      {"\xEF\xBB\xBF{}", "BOM"},
      {"[1, \xFF]", "not valid UTF-8: at byte 4 (0xff), a byte that starts no character"},
      {"[1,] \xC3", "not valid UTF-8: at byte 5 (0xc3), a character cut short by the end of the text"},
      {"\"\xED\xA0\x80\"", "not valid UTF-8: at byte 1 (0xed), a character cut short by the byte after it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.text));
    try {
      json::parse(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const json::ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(JsonScanner, MembersAsTheRequestWroteThem) {
  const std::string text = " {\"b\": [1, {\"a\": 2}], \"\\u0061ct\": \"x\\ny\", \"b\": {} , \"n\": -1.5e3 }";
  // The names need not follow the order of the text, where b comes before act. The inner "a" and
  // the missing "c" check that the scanner neither confuses levels nor invents members.
  json::Field fields[] = {{"act"}, {"b"}, {"n"}, {"c"}};
  EXPECT_EQ(json::scan_checked_utf8(text, fields), json::Value::Kind::object);
  EXPECT_EQ(fields[0].text, "\"x\\ny\"");  // the key written with an escape is still "act"
  EXPECT_EQ(json::string_value(fields[0].text), "x\ny");
  EXPECT_EQ(fields[1].text, "{}");  // the last value, at the first place
  EXPECT_LT(fields[1].first, fields[0].first);
  EXPECT_EQ(fields[2].text, "-1.5e3");
  EXPECT_FALSE(fields[3].present());
  // A top-level value that is not an object has no members.
  json::Field act[] = {{"act"}};
  // The object inside the array does have an "act", but only members of the top-level object
  // count.
  EXPECT_EQ(json::scan_checked_utf8("[{\"act\": 1}]", act), json::Value::Kind::array);
  EXPECT_FALSE(act[0].present());
  // Blanks go between tokens only; those inside strings stay, even after an escaped quote, which
  // must not be taken for the end of the string.
  EXPECT_EQ(json::compact(" [ 1 ,\n{ \"a b\" :\t\"c \\\" d\" } ] "), "[1,{\"a b\":\"c \\\" d\"}]");
}

TEST(JsonScanner, TellsPrintableAsciiFromTheRest) {
  struct Case {
    std::string text;
    bool printable;
  };
  const Case cases[] = {
      {"{\"a\":\t[1, \"\\n\\u007f\\u2028 ~\"]}", true},  // TAB between tokens; escapes are printable
      {"{\"a\":\n1}", false},
      {"[1,\r2]", false},
      {"\"\x7f\"", false},
      {"{\"\xc3\xa9\": 1}", false},
      {"\"" + std::string(100, 'x') + "\xe2\x80\xa8\"", false},  // past the first blocks of the fast scan
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.text));
    // With no fields asked for, the scan still has to go through the whole text, since the byte
    // that decides may be the last one before the closing quote.
    EXPECT_EQ(json::scan(c.text, {}).printable, c.printable);
  }
}

// Whatever ends a plain run of a long string, at every place in the blocks
// of the fast scans: the scan still agrees with the reader.
TEST(JsonScanner, LongStringsAgreeWithTheReaderWhereverTheyBreak) {
  for (const std::string inner :
       {"\"", "\\\\", "\\u00e9", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\x01", "\xff", "\xc3"}) {
    for (std::size_t at = 0; at < 330; ++at) {
      std::string text = "[\"" + std::string(330, 'x') + "\"]";
      // The 2 skips the opening bracket and quote, so at counts within the string. A bare quote at
      // 0 gives [""xxx and so on, which both must refuse with the same message; a lone C3 is cut
      // short by whatever follows it.
      text.replace(2 + at, 1, inner);
      const std::string why = scan_disagreement(text);
      // An ASSERT, so that one fault does not repeat itself for hundreds of places.
      ASSERT_EQ(why, "") << shown(inner) << " at " << at;
    }
  }
}

// A value's text cut after `limit` bytes, and the size of all of it, without
// building it: the same bytes as the whole text's beginning, at every cut.
TEST(JsonScanner, PrefixesOfValuesAreTheWholeTextsBeginnings) {
  // The fourth literal ends with a high half followed by an escaped backslash and the plain
  // letters u0041: they look like a second escape but must not be read as one.
  const std::string strings[] = {
      "\"\"",
      "\"plain \xc3\xa9\"",
      "\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"",
      "\"\\u00e9\\u20AC\\ud83d\\ude00\\ud800\\u0041\\udfff\\ud800\\\\u0041\"",  // pairs, lone halves
      "\"" + std::string(300, 'x') + "\\n\"",
  };
  for (const std::string& literal : strings) {
    const std::string whole = json::string_value(literal);
    // Goes one past the full size, where nothing may be cut. Cuts are by byte and may split a
    // character: "plain é" cut at 7 ends with the lone byte C3.
    for (std::size_t limit = 0; limit <= whole.size() + 1; ++limit) {
      SCOPED_TRACE(shown(literal) + " cut at " + std::to_string(limit));
      std::string out = "kept:";
      // The result is the size of the whole value whatever the limit, so a caller can tell that
      // text was left out; the text itself is appended after what out already held.
      EXPECT_EQ(json::string_value_prefix_to(out, literal, limit), whole.size());
      EXPECT_EQ(out, "kept:" + whole.substr(0, limit));
    }
  }
  for (const std::string text : {"[1, {\"a b\" :\t\"c \\\" d\"} ]", "-1.5e3", "{ }", "[\n\"\\\\\", \"x\"]"}) {
    const std::string whole = json::compact(text);
    for (std::size_t limit = 0; limit <= whole.size() + 1; ++limit) {
      SCOPED_TRACE(shown(text) + " cut at " + std::to_string(limit));
      std::string out;
      EXPECT_EQ(json::compact_prefix_to(out, text, limit), whole.size());
      EXPECT_EQ(out, whole.substr(0, limit));
    }
  }
}

// ---- Writer ---------------------------------------------------------------------------------

TEST(JsonWriter, RendersValuesExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json::Value value;
    std::string text;
  };
  // Reals take an exponent below 1e-4 and from 1e16 on, with at least two digits, as in 1e-05.
  // Without an exponent they keep a decimal point, 1.0, so that they read back as reals and not as
  // integers. The literal before "a" is split because \x80a would be read as one longer hex
  // escape.
  const std::vector<Case> cases = {
      {json::Value(), "null"},
      {true, "true"},
      {false, "false"},
      {json::Integer{"123456789012345678901234567890"}, "123456789012345678901234567890"},
      {-5, "-5"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.0, "123456789012345.0"},
      {1.5e300, "1.5e+300"},
      {1e22, "1e+22"},
      {-2.5e-7, "-2.5e-07"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::nan(""), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {"", "\"\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {"\x01\x1f\x7f ~", "\"\\u0001\\u001f\\u007f ~\""},
      {"\0"s, "\"\\u0000\""},
      {"\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF", "\"\\u00e9\\u20ac\\uffff\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
      {"\xF4\x8F\xBF\xBF", "\"\\udbff\\udfff\""},
      {"\xED\xA0\x80"
       "a\xED\xBF\xBF",
       "\"\\ud800a\\udfff\""},
      // bytes outside UTF-8 and WTF-8 stand for themselves
      {"\xFF", "\"\\u00ff\""},
      {"a\xE2\x82", "\"a\\u00e2\\u0082\""},
      {"\xC0\x80", "\"\\u00c0\\u0080\""},
      {"\xF4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      {"\x80\xC3\xA9", "\"\\u0080\\u00e9\""},
      {json::Array{}, "[]"},
      {json::Object{}, "{}"},
      {json::Array{1, "a", nullptr, json::Array{}}, "[1, \"a\", null, []]"},
      {json::Object{{"b", 1}, {"a", json::Object{{"\xC3\xA9", json::Array{2.0, false}}}}},
       "{\"b\": 1, \"a\": {\"\\u00e9\": [2.0, false]}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::dump(c.value), c.text);
  }
  // Both functions append, so the text already there must survive and the two results must follow
  // each other directly.
  std::string out = "x=";
  json::dump_to(out, json::Array{1});
  json::dump_string(out, "\xC3\xA9");
  EXPECT_EQ(out, "x=[1]\"\\u00e9\"");
}

TEST(JsonWriter, ReadsBackWhatItWrote) {
  const double inf = std::numeric_limits<double>::infinity();
  // clang-format off
  const std::vector<json::Value> values = {
      json::Value(), true, json::Integer{"-98765432109876543210"}, 0, 0.1 + 0.2, 1e-320, 2.2250738585072014e-308,
      1.7976931348623157e308, -inf, std::nan(""), "\xF0\x9F\x98\x80\xED\xA0\x80\x7f\"\\\n/",
      json::Array{json::Array{json::Array{}}, json::Object{{"k", "v"}}},
      json::Object{{"z", 1}, {"a", json::Object{{"", json::Array{1.5, "x"}}}}},
  };
  // clang-format on
  for (const json::Value& v : values) {
    SCOPED_TRACE(json::dump(v));
    // Compares values, not texts, so the kind must survive too. NaN is in the list, so equality of
    // values must hold for it, unlike equality of plain doubles.
    EXPECT_EQ(json::parse(json::dump(v)), v);
  }
  // Shortest digits still read back as the very same double.
  std::mt19937_64 engine(11);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bits = engine();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinity and NaN are left out: the word NaN carries none of the bits that tell one NaN from
    // another, so the comparison below could not hold.
    if (!std::isfinite(d)) continue;
    const double back = json::parse(json::dump(d)).as_real();
    std::uint64_t back_bits;
    std::memcpy(&back_bits, &back, sizeof back);
    // Compares bits because == would take -0.0 and 0.0 for the same number and miss a lost sign.
    ASSERT_EQ(back_bits, bits) << json::dump(d);
  }
}

}  // namespace
