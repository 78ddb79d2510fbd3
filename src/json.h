// JSON text: a value type, a reader and a writer with the wire rules of the
// browser channel. The reader accepts any top-level value, the number words
// NaN, Infinity and -Infinity, and keeps the last value of a duplicated key at
// the place where the key first stood. The writer renders pure ASCII with ", "
// and ": " separators and lower-case \u escapes.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class Value;
using Array = std::vector<Value>;
// Keys in insertion order; the reader never leaves a key twice in one object.
using Object = std::vector<std::pair<std::string, Value>>;

// An integer kept as its canonical decimal text ("-"? digits, no leading
// zeros, never "-0"), so that integers of any size survive a round trip.
struct Integer {
  std::string text;
  friend bool operator==(const Integer&, const Integer&) = default;
};

// Nesting deeper than this many arrays and objects is rejected by the reader.
inline constexpr std::size_t max_depth = 1000;

// What the reader throws: invalid text, invalid UTF-8, or nesting too deep.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Value {
 public:
  enum class Kind { null, boolean, integer, real, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(Integer i) : data_(std::move(i)) {}
  Value(int i) : data_(Integer{std::to_string(i)}) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors throw std::logic_error when the value is of another kind.
  bool as_bool() const;
  const Integer& as_integer() const;
  double as_real() const;
  const std::string& as_string() const;  // UTF-8 (WTF-8 for lone surrogates)
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The value under `key` of an object, or nullptr when this is not an
  // object or has no such key.
  const Value* find(std::string_view key) const;

  // Structural equality; NaN equals NaN so that round trips compare equal.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, Integer, double, std::string, Array, Object> data_;
};

// Reads one JSON value from UTF-8 text (surrounding white space allowed).
// The bytes are checked as strict UTF-8 first; \u escapes of lone surrogates
// are kept as WTF-8. Integers (no fraction, no exponent) stay Integer; other
// numbers become doubles, out-of-range ones infinity or zero.
// Throws ParseError with a description of what is wrong and where.
Value parse(std::string_view text);

// The UTF-8 check whose failure parse() reports before any other, for
// callers that need the text decoded before they parse it: throws ParseError
// naming the first bad byte.
void check_utf8(std::string_view text);
// parse() of text that check_utf8() has accepted already.
Value parse_checked_utf8(std::string_view text);

// A member of a top-level object that a reader asks for by its key: the text
// of its value as it stands (the last one when the key occurs twice), and
// the place where the key first stood.
struct Field {
  Field(std::string_view wanted) : key(wanted) {}
  std::string_view key;
  std::string_view text;                       // empty when the key is absent
  std::size_t first = std::string_view::npos;  // the byte where the key first stood
  bool present() const { return first != std::string_view::npos; }
};

// Reads text that check_utf8() has accepted as parse() does, by the same
// rules and with the same failures, but builds no value: whatever the text
// holds, it costs memory only for the open arrays and objects. Returns the
// kind of the top-level value; when it is an object, each of `fields` gets
// its member.
Value::Kind scan_checked_utf8(std::string_view text, std::span<Field> fields);

// What scan() learns of a text besides its members.
struct Scanned {
  Value::Kind kind;
  bool printable;  // the text is printable ASCII (U+0020..U+007E) and TAB, nothing else
};
// check_utf8() and scan_checked_utf8() in one pass over the text, with the
// failures of both: a text that is not UTF-8 fails as such, as parse() says,
// wherever else it is wrong.
Scanned scan(std::string_view text, std::span<Field> fields);

// The string that a JSON string literal accepted by a reader holds.
std::string string_value(std::string_view text);
void string_value_to(std::string& out, std::string_view text);
// JSON text that a reader accepted, without the blanks between its tokens.
std::string compact(std::string_view text);
void compact_to(std::string& out, std::string_view text);
// As string_value_to and compact_to, but they append no more than the first
// `limit` bytes of the result (cut anywhere, inside a character too) and
// return the size of the whole result, which they never build: a value of
// many megabytes costs no copy where its beginning is enough.
std::size_t string_value_prefix_to(std::string& out, std::string_view text, std::size_t limit);
std::size_t compact_prefix_to(std::string& out, std::string_view text, std::size_t limit);

// Renders a value as JSON text by the wire rules: doubles as their shortest
// round-trip digits (1.0, 1e-05, 1e+16), NaN, Infinity and -Infinity by name.
std::string dump(const Value& value);
void dump_to(std::string& out, const Value& value);
// Appends `utf8` as a quoted, escaped JSON string. Strings may be UTF-8 or
// WTF-8 (a lone surrogate in its 3-byte form, written back as its \uXXXX);
// a byte that belongs to no valid sequence is written as \u00XX of the byte
// itself, so bad input never stops the writer but does not read back as it was.
void dump_string(std::string& out, std::string_view utf8);

}  // namespace json
