// The property-list reader: XML through expat, binary by our own decoder.
#include "plist.h"

#include "failure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "support/osx/fixtures.h"
#include "support/test_support.h"

namespace plist {

// Readable failure messages: a compact rendering of the tree.
void PrintTo(const Value& value, std::ostream* os) {
  // googletest prints values through a PrintTo that it finds by argument-dependent lookup, so this
  // function has to live in namespace plist. In the anonymous namespace below it would not be
  // found for a plist::Value.
  switch (value.kind()) {
    case Value::Kind::boolean: *os << (value.as_bool() ? "true" : "false"); break;
    case Value::Kind::integer: *os << value.as_integer(); break;
    // The suffix keeps kinds apart in a failure message: the stream prints the real 10.0 as 10, so
    // it appears as 10r beside the integer 10.
    case Value::Kind::real: *os << value.as_real() << "r"; break;
    case Value::Kind::string: *os << osx_fixtures::quoted(value.as_string()); break;
    case Value::Kind::date: *os << "date(" << value.as_date().seconds << ")"; break;
    case Value::Kind::data: *os << "data(" << osx_fixtures::quoted(value.as_data().bytes) << ")"; break;
    case Value::Kind::array: {
      *os << "[";
      const char* sep = "";
      for (const auto& item : value.as_array()) {
        *os << sep;
        // Recursion renders nested containers in place, so an array holding 1 and an array of 2
        // prints as [1, [2]].
        PrintTo(item, os);
        sep = ", ";
      }
      *os << "]";
      break;
    }
    case Value::Kind::dictionary: {
      *os << "{";
      const char* sep = "";
      for (const auto& [k, v] : value.as_dictionary()) {
        *os << sep << osx_fixtures::quoted(k) << ": ";
        PrintTo(v, os);
        sep = ", ";
      }
      *os << "}";
      break;
    }
  }
}

}  // namespace plist

namespace {

using plist::Array;
using plist::Data;
using plist::Date;
using plist::Dictionary;
using plist::Value;
using test_support::TempDir;

// Wraps a body in the usual prologue. The DTD names a file that does not exist, so these documents
// can be read only if the external DTD is not needed. The newlines around the body also put white
// space directly inside the plist element, which the reader has to accept there.
std::string doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist SYSTEM \"file:///nonexistent/plist.dtd\">\n"
         "<plist version=\"1.0\">\n" +
         body + "\n</plist>\n";
}

// Depth counts the array elements, the empty innermost one included: depth 2 gives two opening
// tags followed by two closing tags.
std::string nested_arrays(int depth) {
  std::string s;
  for (int k = 0; k < depth; ++k) s += "<array>";
  for (int k = 0; k < depth; ++k) s += "</array>";
  return s;
}

// Each row pairs a document with the tree it must produce. A new accepted form needs only a new
// row, since the loop at the end treats them alike.
TEST(PlistXml, ReadsValuesEscapesAndEntities) {
  struct Case {
    const char* name;
    std::string xml;
    // Expected dates are seconds from 2001-01-01T00:00:00Z. So 2001-01-02T00:00:01Z is 86400 + 1 =
    // 86401, the second before the epoch is -1, and 2004Z is 3 * 365 * 86400 = 94608000, with the
    // omitted month, day and time taken as the start of the year.
    Value expected;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"predefined escapes", doc("<string>a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos;</string>"),
       "a <b> & \"c\" 'd'"},
      {"character references", doc("<string>&#x263A;&#9731;&#x1F600;</string>"),
       "\xE2\x98\xBA\xE2\x98\x83\xF0\x9F\x98\x80"},
      {"CDATA section", doc("<string><![CDATA[<not a tag> & ]]></string>"), "<not a tag> & "},
      {"entity declared in the document",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY who \"w&#246;rld\">]>"
       "<plist><string>hello &who;!</string></plist>",
       "hello w\xC3\xB6rld!"},
      {"UTF-8 text and white space kept", doc("<string>  Gr\xC3\xBC\xC3\x9F" "e\n</string>"),
       "  Gr\xC3\xBC\xC3\x9F" "e\n"},
      {"empty string", doc("<string/>"), ""},
      {"escaped key", doc("<dict><key>a&amp;b</key><string>x</string></dict>"), Dictionary{{"a&b", "x"}}},
      {"integers",
       doc("<array><integer>0</integer><integer>-42</integer><integer> 9223372036854775807 </integer>"
           "<integer>-9223372036854775808</integer><integer>0x1F</integer><integer>+7</integer></array>"),
       Array{0, -42, INT64_MAX, INT64_MIN, 31, 7}},
      {"reals", doc("<array><real>1.5</real><real>-2e3</real><real>10</real></array>"), Array{1.5, -2000.0, 10.0}},
      {"booleans and empty containers", doc("<array><true/><false/><dict/><array/><dict></dict></array>"),
       Array{true, false, Dictionary{}, Array{}, Dictionary{}}},
      {"dates", doc("<array><date>2001-01-02T00:00:01Z</date><date>2000-12-31T23:59:59Z</date>"
                    "<date>2020-05-17T10:20:30Z</date><date>2004Z</date></array>"),
       Array{Date{86401}, Date{-1}, Date{611403630}, Date{94608000}}},
      {"data over several lines", doc("<data>\n\tSGVs\n\tbG8=\n</data>"), Data{"Hello"}},
      {"a repeated key keeps its place and its last value",
       doc("<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
           "<key>a</key><integer>3</integer></dict>"),
       Dictionary{{"a", 3}, {"b", 2}}},
      {"comments and processing instructions",
       doc("<!-- c --><dict><?pi x?><key>k</key><!-- c --><array><string>v</string></array></dict>"),
       Dictionary{{"k", Array{"v"}}}},
      {"nesting up to the limit", doc(nested_arrays(plist::max_depth)), [] {
         // The empty array is already one level, so the loop starts at 1 and adds max_depth - 1
         // wrappers. With a limit of 3 this would build [[[]]], matching nested_arrays(3).
         Value v = Array{};
         for (std::size_t k = 1; k < plist::max_depth; ++k) v = Array{v};
         return v;
       }()},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An exception that escaped here would end the whole test. Catching it turns it into a failure
    // of this one row, and the remaining rows still run.
    try {
      EXPECT_EQ(plist::parse(c.xml), c.expected);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
    }
  }
}

TEST(PlistXml, RejectsWhatIsNotAPropertyList) {
  // Builds a small document with a huge expansion. Entities l1 to l9 each refer ten times to the
  // one before, so l9 in the body stands for 10^9 copies of l0. The reader has to refuse it
  // instead of producing the text.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int k = 1; k < 10; ++k) {
    laughs += "<!ENTITY l" + std::to_string(k) + " \"";
    for (int j = 0; j < 10; ++j) laughs += "&l" + std::to_string(k - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><plist><string>&l9;</string></plist>";
  struct Case {
    const char* name;
    std::string xml;
  };
  // The two undefined entities reach the reader differently. Without a DTD an undeclared reference
  // is a well-formedness error, while after an external DTD that was not read a non-validating
  // parser may pass over it, so the reader must notice it. Several rows sit just past a bound:
  // 9223372036854775808 is INT64_MAX + 1, and the nesting row is one level deeper than the deepest
  // tree the previous test accepts.
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"plain text", "hello"},
      {"unclosed element", doc("<string>a")},
      {"another document element", "<?xml version=\"1.0\"?><dict/>"},
      {"unknown element", doc("<foo/>")},
      {"key without a value", doc("<dict><key>a</key></dict>")},
      {"value without a key", doc("<dict><string>a</string></dict>")},
      {"two keys in a row", doc("<dict><key>a</key><key>b</key><true/></dict>")},
      {"key in an array", doc("<array><key>a</key></array>")},
      {"text in a dictionary", doc("<dict>x</dict>")},
      {"element inside a string", doc("<string>a<true/></string>")},
      {"two values in plist", doc("<true/><false/>")},
      {"empty plist", doc("")},
      {"plist in plist", doc("<plist><true/></plist>")},
      {"undefined entity after an external DTD", doc("<string>&nope;</string>")},
      {"undefined entity", "<plist><string>&nope;</string></plist>"},
      {"integer with a letter", doc("<integer>12a</integer>")},
      {"integer without digits", doc("<integer> - </integer>")},
      {"integer out of range", doc("<integer>9223372036854775808</integer>")},
      {"real with a suffix", doc("<real>1.5x</real>")},
      {"empty real", doc("<real/>")},
      {"date that does not exist", doc("<date>2001-02-29T00:00:00Z</date>")},
      {"date without Z", doc("<date>2001-01-01T00:00:00</date>")},
      {"data outside base64", doc("<data>SGV$</data>")},
      {"data cut short", doc("<data>SGVsb</data>")},
      {"true holding text", doc("<true>yes</true>")},
      {"nesting past the limit", doc(nested_arrays(plist::max_depth + 1))},
      {"entity expansion bomb", laughs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The type matters as much as the failure: a std::out_of_range or similar leaking from a
    // conversion would fail the row.
    EXPECT_THROW(plist::parse(c.xml), plist::ParseError);
  }
}

// The same value through plistlib in both forms.
TEST(PlistFiles, ReadsWhatPlistlibWritesInBothForms) {
  const std::string value = R"({
    "ascii": "plain", "unicode": "Gr\u00fc\u00dfe \u263a \ud83d\ude00", "escapes": "<&>\"'",
    "ints": [0, 1, 255, 256, 65535, 65536, 4294967295, 4294967296, -1, -9223372036854775808, 9223372036854775807],
    "reals": [1.5, -0.25], "bools": [true, false],
    "date": {"$date": "2020-05-17T10:20:30"}, "data": {"$data": "00ff10"},
    "nested": {"empty dict": {}, "empty array": [], "deep": [[["x"]]]},
    "shared": ["plain", "plain", 1, 1]})";
  // Three spellings here are deliberate. The literal is split after \x9F because a hex escape
  // would otherwise swallow the following e. The casts on 4294967295 and 4294967296 fix a type
  // that differs between platforms for such literals. The data string passes its length 3, since
  // its first byte is NUL and would end a plain C string.
  const Value expected = Dictionary{
      {"ascii", "plain"},
      {"unicode",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x98\xBA \xF0\x9F\x98\x80"},
      {"escapes", "<&>\"'"},
      {"ints", Array{0, 1, 255, 256, 65535, 65536, std::int64_t{4294967295}, std::int64_t{4294967296}, -1, INT64_MIN,
                     INT64_MAX}},
      {"reals", Array{1.5, -0.25}},
      {"bools", Array{true, false}},
      {"date", Date{611403630}},
      {"data", Data{std::string("\x00\xff\x10", 3)}},
      {"nested", Dictionary{{"empty dict", Dictionary{}},
                            {"empty array", Array{}},
                            {"deep", Array{plist::Value(Array{plist::Value(Array{"x"})})}}}},
      {"shared", Array{"plain", "plain", 1, 1}},
  };
  TempDir dir;
  const auto xml = (dir.path() / "value.xml").string(), binary = (dir.path() / "value.bplist").string();
  osx_fixtures::write("[" + osx_fixtures::plistlib_job(xml, "xml", value) + ", " +
                      osx_fixtures::plistlib_job(binary, "binary", value) + "]");
  // Confirms that the second file really is in binary form; otherwise both comparisons below could
  // exercise the XML reader.
  ASSERT_EQ(test_support::read_file(binary).substr(0, 8), "bplist00");
  EXPECT_EQ(plist::read_file(xml), expected);
  EXPECT_EQ(plist::read_file(binary), expected);
}

// Over 65536 objects: plistlib itself writes 4-byte references and offsets.
TEST(PlistFiles, ReadsPlistlibsWideReferences) {
  // The strings must all differ, because plistlib stores equal scalars once in a binary file. With
  // 70000 distinct strings and the array there are 70001 objects, too many for 2-byte references,
  // which reach only 65535.
  constexpr int count = 70000;
  std::string value = "[";
  for (int k = 0; k < count; ++k) value += (k ? ", \"s" : "\"s") + std::to_string(k) + "\"";
  value += "]";
  TempDir dir;
  const auto path = (dir.path() / "wide.bplist").string();
  osx_fixtures::write("[" + osx_fixtures::plistlib_job(path, "binary", value) + "]");
  const std::string bytes = test_support::read_file(path);
  // The trailer is the last 32 bytes, and its byte 25 from the end holds the reference width. The
  // check ensures that the file has the wide form this test is about.
  ASSERT_EQ(bytes[bytes.size() - 25], 4) << "reference size";
  const Value read = plist::parse(bytes);
  // Fatal on purpose: the element accesses below rely on the size. The first and last elements
  // then show that references at both ends of the range resolve.
  ASSERT_EQ(read.as_array().size(), std::size_t{count});
  EXPECT_EQ(read.at(0).as_string(), "s0");
  EXPECT_EQ(read.at(count - 1).as_string(), "s69999");
}

// A list assembled object by object (fixtures.py); plistlib confirms it reads `expect_json` from it.
std::string objects_job(const std::string& path, const std::string& objects_json, int ref_size, int offset_size,
                        const std::string& expect_json = "") {
  // Only the path is quoted here; objects_json and expect_json are pasted in as they are and must
  // already be valid JSON. Malformed lists leave expect_json out, since plistlib could not confirm
  // them.
  return "{\"path\": " + osx_fixtures::quoted(path) + ", \"kind\": \"objects\", \"objects\": " + objects_json +
         ", \"ref_size\": " + std::to_string(ref_size) + ", \"offset_size\": " + std::to_string(offset_size) +
         (expect_json.empty() ? "" : ", \"expect\": " + expect_json) + "}";
}

// Objects refer to each other by their position in the list. Object 0 is the dictionary with keys
// at 1 and 11 and values at 2 and 12; object 2 is the array of objects 3 to 10. The last number of
// an int or real is its width in bytes.
TEST(PlistBinary, ReadsEveryReferenceAndOffsetWidth) {
  // {"k": [7, -2, 65536, "é😀", "x"*20, true, 1.5 as float, 16-byte 5], "z": date}
  const std::string objects = R"([
    ["dict", [1, 11], [2, 12]], ["ascii", "k"],
    ["array", [3, 4, 5, 6, 7, 8, 9, 10]],
    ["int", 7, 1], ["int", -2, 8], ["int", 65536, 4], ["utf16", "\u00e9\ud83d\ude00"],
    ["ascii", "xxxxxxxxxxxxxxxxxxxx"], ["true"], ["real", 1.5, 4], ["int", 5, 16],
    ["utf16", "z"], ["date", 86400.5]])";
  const std::string expect =
      R"({"k": [7, -2, 65536, "\u00e9\ud83d\ude00", "xxxxxxxxxxxxxxxxxxxx", true, 1.5, 5],
          "z": {"$date": "2001-01-02T00:00:00.500000"}})";
  // Exact comparison works for the reals because 1.5 and 86400.5 are representable without
  // rounding, 1.5 even in 4 bytes. The date is one day, 86400 seconds, plus half a second after
  // the epoch.
  const Value expected = Dictionary{
      {"k", Array{7, -2, 65536, "\xC3\xA9\xF0\x9F\x98\x80", std::string(20, 'x'), true, 1.5, 5}},
      {"z", Date{86400.5}},
  };
  TempDir dir;
  std::string jobs = "[";
  // Sixteen combinations are gathered into one job list, so the fixture writer is called once
  // rather than per file.
  for (int ref : {1, 2, 4, 8})
    for (int offset : {1, 2, 4, 8}) {
      const auto path = (dir.path() / ("r" + std::to_string(ref) + "o" + std::to_string(offset))).string();
      // The list starts as a lone bracket, so a size above 1 means a job is already there and a
      // comma is due.
      jobs += (jobs.size() > 1 ? ", " : "") + objects_job(path, objects, ref, offset, expect);
    }
  osx_fixtures::write(jobs + "]");
  for (int ref : {1, 2, 4, 8})
    for (int offset : {1, 2, 4, 8}) {
      SCOPED_TRACE("references of " + std::to_string(ref) + " bytes, offsets of " + std::to_string(offset));
      // The name has to be built exactly as in the writing loop: 2-byte references with 8-byte
      // offsets are in r2o8.
      EXPECT_EQ(plist::read_file(dir.path() / ("r" + std::to_string(ref) + "o" + std::to_string(offset))), expected);
    }
}

// Sets `size` big-endian bytes at `pos` (negative: from the end).
std::string patched(std::string bytes, long pos, int size, std::uint64_t value) {
  // With a 50-byte string, -8 becomes index 42. The range must lie inside the string, as nothing
  // here checks it.
  const std::size_t at = pos < 0 ? bytes.size() - static_cast<std::size_t>(-pos) : static_cast<std::size_t>(pos);
  // Writes the lowest byte last in the field and moves left, so the value 3 in 8 bytes becomes
  // seven zero bytes and a 3. The index is signed because the loop ends when it falls below zero.
  // The string was taken by value, so the caller's copy stays whole for the next patch.
  for (int k = size - 1; k >= 0; --k, value >>= 8)
    bytes[at + static_cast<std::size_t>(k)] = static_cast<char>(value & 0xFF);
  return bytes;
}

TEST(PlistBinary, RejectsDamagedFilesCleanly) {
  // Array k holds only object k + 1, down to a final true at index 600. The indexes pass 255,
  // which is why its row uses 2-byte references. The length must stay above plist::max_depth for
  // the row to test the limit.
  std::string chain = "[";
  for (int k = 0; k < 600; ++k) chain += "[\"array\", [" + std::to_string(k + 1) + "]], ";
  chain += "[\"true\"]]";
  // Each of 60 arrays holds the next one twice, so 61 objects describe a tree with 2^60 leaves.
  // There is no cycle to detect; the reader must bound the total work instead of expanding every
  // shared object.
  std::string doubling = "[";
  for (int k = 0; k < 60; ++k)
    doubling += "[\"array\", [" + std::to_string(k + 1) + ", " + std::to_string(k + 1) + "]], ";
  doubling += "[\"ascii\", \"leaf\"]]";
  struct Case {
    const char* name;
    std::string objects;
    int ref_size;
    const char* says = "";  // a word of the description, where the depth limit would fail the file too
  };
  // The "raw" kind gives an object's bytes in hexadecimal, for encodings the other kinds cannot
  // express. Lone surrogates are written as JSON escapes inside raw literals, because they could
  // not stand in a valid UTF-8 source string.
  const std::vector<Case> cases = {
      {"array holding itself", R"([["array", [0]]])", 1, "itself"},
      {"dictionary holding itself", R"([["dict", [1], [0]], ["ascii", "k"]])", 1, "itself"},
      {"cycle through two containers", R"([["array", [1]], ["dict", [2], [0]], ["ascii", "k"]])", 1, "itself"},
      {"reference past the objects", R"([["array", [5]]])", 1},
      {"key that is not a string", R"([["dict", [1], [1]], ["int", 1, 1]])", 1},
      {"unpaired surrogate", R"([["utf16", "a\ud800b"]])", 1},
      {"low surrogate alone", R"([["utf16", "a\udc00b"]])", 1, "surrogate"},
      {"high surrogate at the string's end", R"([["utf16", "a\ud83d"]])", 1, "surrogate"},
      {"low surrogate after a pair", R"([["utf16", "\ud83d\ude00\ude00"]])", 1, "surrogate"},
      {"byte above 0x7F in an ASCII string", R"([["raw", "51e9"]])", 1},
      {"string longer than the file", R"([["raw", "5f10ff41"]])", 1},
      {"count that overflows", R"([["raw", "af13ffffffffffffffff"]])", 1},
      {"count that is not an integer", R"([["raw", "5f5141"]])", 1},
      {"integer wider than 16 bytes", R"([["raw", "1500"]])", 1},
      {"16-byte integer outside 64 bits", R"([["raw", "1400000000000000010000000000000000"]])", 1},
      {"real of 2 bytes", R"([["raw", "210000"]])", 1},
      {"null object", R"([["raw", "00"]])", 1},
      {"fill object", R"([["raw", "0f"]])", 1},
      {"UID", R"([["raw", "8000"]])", 1},
      {"set", R"([["raw", "c0"]])", 1},
      {"reference width of 3 bytes", R"([["array", [0]]])", 3},
      {"nesting past the limit", chain, 2},
      {"shared objects that double at each level", doubling, 1},
  };
  TempDir dir;
  std::string jobs = "[";
  // Files are named by row index, so the reading loop below must walk the same table in the same
  // order.
  for (std::size_t k = 0; k < cases.size(); ++k)
    jobs += (k ? ", " : "") +
            objects_job((dir.path() / std::to_string(k)).string(), cases[k].objects, cases[k].ref_size, 2);
  osx_fixtures::write(jobs + "]");
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    // EXPECT_THROW would discard the exception, and the message is needed here to tell the
    // intended refusal from another one, such as a cycle reported merely as excessive depth.
    try {
      plist::read_file(dir.path() / std::to_string(k));
      ADD_FAILURE() << "no failure";
    } catch (const plist::ParseError& e) {
      EXPECT_NE(std::string(e.what()).find(cases[k].says), std::string::npos) << e.what();
    }
  }

  // Damaged trailers and offset tables of a valid file: [ "a", 1 ], one-byte offsets.
  osx_fixtures::write("[" +
                      objects_job((dir.path() / "good").string(),
                                  R"([["array", [1, 2]], ["ascii", "a"], ["int", 1, 1]])", 1, 1, R"(["a", 1])") +
                      "]");
  const std::string good = test_support::read_file(dir.path() / "good");
  // The undamaged file must parse, or the patches below could all throw for an unrelated reason.
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  ASSERT_EQ(plist::parse(good), (Value{Array{"a", 1}}));
  // Counting back from the end: 32 bytes of trailer, then three one-byte offsets, one per object.
  // This is the index of the first offset.
  const std::size_t table = good.size() - 32 - 3;
  struct Patch {
    const char* name;
    long pos;
    int size;
    std::uint64_t value;
  };
  // The file has three objects, so 3 is the first invalid index and a count of 4 needs one offset
  // more than the table has. Values near 2^64 catch bounds checks whose sum or product wraps
  // around to something small. The row at table + 1 makes the second object start exactly where
  // the objects end; its value fits one byte because the file is so short.
  const std::vector<Patch> patches = {
      {"offset width 0", -26, 1, 0},
      {"offset width 3", -26, 1, 3},
      {"reference width 0", -25, 1, 0},
      {"no objects", -24, 8, 0},
      {"more objects than the table holds", -24, 8, 4},
      {"object count near 2^64", -24, 8, ~std::uint64_t{0}},
      {"top object past the objects", -16, 8, 3},
      {"offset table past the end", -8, 8, good.size()},
      {"offset table at 2^64 - 1", -8, 8, ~std::uint64_t{0}},
      {"offset table inside the header", -8, 8, 4},
      {"object offset inside the header", static_cast<long>(table), 1, 3},
      {"object offset at the offset table", static_cast<long>(table + 1), 1, table},
      {"version 01", 7, 1, '1'},
  };
  for (const auto& p : patches) {
    SCOPED_TRACE(p.name);
    EXPECT_THROW(plist::parse(patched(good, p.pos, p.size, p.value)), plist::ParseError);
  }
}

// Every cut and every flipped byte of real files: a clean failure or a value, never a crash or a hang.
TEST(PlistBinary, SurvivesTruncationAndCorruption) {
  // The content is chosen for variety of encoding: 1, 300 and 70000 need integers of 1, 2 and 4
  // bytes, and the accented scheme cannot be stored as an ASCII string.
  const std::string value = R"({"CFBundleURLTypes": [{"CFBundleURLSchemes": ["dav5", "dav\u00e9"]}],
                                "CFBundleVersion": "5.21.6001.0", "n": [1, 300, 70000, 1.5, true]})";
  TempDir dir;
  osx_fixtures::write("[" + osx_fixtures::plistlib_job((dir.path() / "b").string(), "binary", value) + ", " +
                      osx_fixtures::plistlib_job((dir.path() / "x").string(), "xml", value) + "]");
  const std::string binary = test_support::read_file(dir.path() / "b");
  const std::string xml = test_support::read_file(dir.path() / "x");
  // Both whole files must parse first, so that failures of the cuts come from the cutting.
  ASSERT_NO_THROW(plist::parse(binary));
  ASSERT_NO_THROW(plist::parse(xml));
  // Every proper prefix must fail, since a binary list is located from its trailer and any cut
  // removes or shifts it.
  for (std::size_t n = 0; n < binary.size(); ++n) {
    SCOPED_TRACE("binary cut at " + std::to_string(n));
    EXPECT_THROW(plist::parse(std::string_view(binary).substr(0, n)), plist::ParseError);
  }
  // Index just past the closing tag, which is 8 characters long. Cutting only the white space
  // after it leaves a complete document, so those lengths are not expected to throw.
  const std::size_t xml_end = xml.rfind("</plist>") + 8;
  for (std::size_t n = 0; n < xml_end; ++n) {
    SCOPED_TRACE("XML cut at " + std::to_string(n));
    EXPECT_THROW(plist::parse(std::string_view(xml).substr(0, n)), plist::ParseError);
  }
  for (std::size_t n = 0; n < binary.size(); ++n) {
    // The three masks change the lowest bit, the highest bit and all bits of the byte, giving near
    // misses as well as large jumps in lengths, offsets and markers.
    for (unsigned char flip : {0x01, 0x80, 0xFF}) {
      std::string damaged = binary;
      damaged[n] = static_cast<char>(damaged[n] ^ flip);
      // Both outcomes are accepted because a changed byte inside a string can still give a valid
      // list. Any exception other than ParseError escapes and fails the test.
      try {
        plist::parse(damaged);
      } catch (const plist::ParseError&) {
      }
    }
  }
}

TEST(PlistFiles, FailuresNameTheFileAndAccessorsNameTheKey) {
  TempDir dir;
  EXPECT_THROW(plist::read_file(dir.path() / "missing"), std::runtime_error);
  test_support::write_file(dir.path() / "text", "hello");
  try {
    plist::read_file(dir.path() / "text");
    ADD_FAILURE() << "no failure";
  } catch (const plist::ParseError& e) {
    // The parser sees only bytes, so it is read_file that has to put the path into the message.
    EXPECT_NE(std::string(e.what()).find((dir.path() / "text").string()), std::string::npos) << e.what();
  }
  // One entry of a wrong type and one empty container, so that each accessor failure below has its
  // own cause.
  const Value info = Dictionary{{"CFBundleVersion", 5}, {"list", Array{}}};
  try {
    (void)info.at("CFBundleURLTypes");
    ADD_FAILURE() << "no failure";
  } catch (const failure::MissingKey& e) {
    EXPECT_STREQ(e.what(), "'CFBundleURLTypes'");
  }
  // Three failures stay distinct: an integer read as a string is a type error, an index past an
  // empty array is out of range, and a numeric index into a dictionary is a type error again.
  EXPECT_THROW((void)info.at("CFBundleVersion").as_string(), plist::TypeError);
  EXPECT_THROW((void)info.at("list").at(0), std::out_of_range);
  EXPECT_THROW((void)info.at(0), plist::TypeError);
  // The lookup for optional keys: absence gives a null pointer here, where at() throws.
  EXPECT_EQ(info.find("absent"), nullptr);
}

}  // namespace
