// Property lists: a small value tree and a reader for the XML form (through
// expat) and the binary "bplist00" form (our own decoder, every offset and
// count checked against the file size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace plist {

// What the reader throws: a file in neither form, or damaged.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What an accessor throws when the value is of another kind.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arrays and dictionaries nested deeper than this are rejected, so that a
// damaged file cannot exhaust the stack of the reader or of the tree's
// destructor.
inline constexpr std::size_t max_depth = 512;

// A point in time as both forms mean it: seconds since 2001-01-01T00:00:00Z.
struct Date {
  double seconds = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// Raw bytes.
struct Data {
  std::string bytes;
  friend bool operator==(const Data&, const Data&) = default;
};

class Value;
using Array = std::vector<Value>;
// Keys in file order; a key that occurs twice keeps its first place and its last value.
using Dictionary = std::vector<std::pair<std::string, Value>>;

class Value {
 public:
  enum class Kind { boolean, integer, real, string, date, data, array, dictionary };

  Value() = default;  // false
  Value(bool b) : data_(b) {}
  Value(int i) : data_(std::int64_t{i}) {}
  Value(std::int64_t i) : data_(i) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Date d) : data_(d) {}
  Value(Data d) : data_(std::move(d)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Dictionary d) : data_(std::move(d)) {}

  Kind kind() const { return static_cast<Kind>(data_.index()); }

  // Accessors throw TypeError when the value is of another kind.
  bool as_bool() const;
  std::int64_t as_integer() const;
  double as_real() const;
  const std::string& as_string() const;  // UTF-8
  Date as_date() const;
  const Data& as_data() const;
  const Array& as_array() const;
  const Dictionary& as_dictionary() const;

  // The value under `key` of a dictionary, or nullptr when there is none;
  // throws TypeError when this is not a dictionary.
  const Value* find(std::string_view key) const;
  // As find, but a missing key throws failure::MissingKey.
  const Value& at(std::string_view key) const;
  // An array's element; throws TypeError for another kind and
  // std::out_of_range past the end.
  const Value& at(std::size_t index) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<bool, std::int64_t, double, std::string, Date, Data, Array, Dictionary> data_;
};

// The name of a kind, for descriptions ("string", "dictionary").
std::string_view kind_name(Value::Kind kind);

// Reads a property list in either form: binary when the bytes begin with
// "bplist00", XML otherwise. Integers must fit in 64 signed bits; the binary
// object kinds outside the value tree (null, fill, UID, set) are rejected.
// Throws ParseError.
Value parse(std::string_view bytes);
// A "<plist>" document holding one value. Entities declared in the document
// are expanded; a reference to one that is not declared is an error, and no
// external entity or DTD is ever read.
Value parse_xml(std::string_view text);
// "bplist00" with 1, 2, 4 or 8-byte offsets and object references. A
// reference cycle is an error. Objects shared by several references are
// copied into each place, within a budget proportional to the file's size.
Value parse_binary(std::string_view bytes);

// Reads the whole file, closes it, and parses it. Throws std::runtime_error
// when the file cannot be read, ParseError (naming the file) when it is not a
// property list.
Value read_file(const std::filesystem::path& path);

}  // namespace plist
