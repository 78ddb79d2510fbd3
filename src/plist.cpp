/*
 * Turns the bytes of a property list, XML or binary, into a tree of Value objects and gives typed
 * access to that tree. parse looks at the first bytes and picks the format; read_file loads a file
 * first and puts its path into parse errors. The XML half is driven by Expat's callbacks, which
 * build the tree on a stack of open elements, while the binary half starts at the top object and
 * follows references recursively. Both halves collect dictionaries through the same builder, so a
 * repeated key means the same in either format, and both report malformed input as ParseError.
 */
#include "plist.h"

#include "failure.h"
#include "unicode.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

namespace plist {

// ---- Value -----------------------------------------------------------------

std::string_view kind_name(Value::Kind kind) {
  // Indexed by the enumerator's number, so the order must follow Value::Kind, and a new kind needs
  // its name at the same place.
  static constexpr std::array<std::string_view, 8> names = {"boolean", "integer", "real",  "string",
                                                            "date",    "data",    "array", "dictionary"};
  return names[static_cast<std::size_t>(kind)];
}

namespace {

[[noreturn]] void wrong_kind(Value::Kind expected, Value::Kind found) {
  throw TypeError("expected " + std::string(kind_name(expected)) + ", found " + std::string(kind_name(found)));
}

// The shared body of the accessors below: T is the stored type to fetch and K the kind named in
// the error. The result refers into the variant, so it lives no longer than the Value. No return
// follows wrong_kind because that function cannot return.
template <typename T, Value::Kind K, typename V>
const T& get_as(const V& data, Value::Kind found) {
  if (const T* p = std::get_if<T>(&data)) return *p;
  wrong_kind(K, found);
}

}  // namespace

bool Value::as_bool() const { return get_as<bool, Kind::boolean>(data_, kind()); }
std::int64_t Value::as_integer() const { return get_as<std::int64_t, Kind::integer>(data_, kind()); }
double Value::as_real() const { return get_as<double, Kind::real>(data_, kind()); }
const std::string& Value::as_string() const { return get_as<std::string, Kind::string>(data_, kind()); }
Date Value::as_date() const { return get_as<Date, Kind::date>(data_, kind()); }
const Data& Value::as_data() const { return get_as<Data, Kind::data>(data_, kind()); }
const Array& Value::as_array() const { return get_as<Array, Kind::array>(data_, kind()); }
const Dictionary& Value::as_dictionary() const { return get_as<Dictionary, Kind::dictionary>(data_, kind()); }

// Walks the entries in order, so the cost grows with their number. Null means an absent key; on a
// Value that is no dictionary, as_dictionary throws instead. The pointer refers into this Value.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : as_dictionary())
    if (k == key) return &v;
  return nullptr;
}

const Value& Value::at(std::string_view key) const {
  if (const Value* v = find(key)) return *v;
  throw failure::MissingKey(key);
}

const Value& Value::at(std::size_t index) const {
  const Array& array = as_array();
  if (index >= array.size())
    throw std::out_of_range("index " + std::to_string(index) + " of an array of " + std::to_string(array.size()));
  return array[index];
}

namespace {

// ---- Shared helpers --------------------------------------------------------

// Builds a dictionary in which a repeated key replaces the value at its first
// place. Small dictionaries are searched in place; large ones get an index.
struct DictionaryBuilder {
  static constexpr std::size_t indexed_from = 16;
  Dictionary entries;
  std::unordered_map<std::string, std::size_t> index;

  void add(std::string key, Value value) {
    if (entries.size() < indexed_from) {
      for (auto& entry : entries)
        if (entry.first == key) {
          entry.second = std::move(value);
          return;
        }
    } else {
      // The index is filled once, on the first add that finds sixteen entries, which the scans
      // have kept distinct. From then on try_emplace keeps it in step with the entries.
      if (index.empty())
        for (std::size_t k = 0; k < entries.size(); ++k) index.emplace(entries[k].first, k);
      auto [it, fresh] = index.try_emplace(key, entries.size());
      if (!fresh) {
        entries[it->second].second = std::move(value);
        return;
      }
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at a year's end and the month formula needs no
  // leap case. January and February belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2001-01-01, y is 2000, era 5, yoe 0 and doy 306: 730485 + 306 - 719468 = 11323.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// ---- XML -------------------------------------------------------------------

std::int64_t parse_xml_integer(std::string_view raw) {
  std::string_view text = trim(raw);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) throw ParseError("integer '" + std::string(raw) + "' has no digits");
  // A negative number may reach 2^63, one more than a positive one, as the range of int64_t is
  // lopsided.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      throw ParseError("integer '" + std::string(raw) + "' is not a number");
    }
    // Tests before multiplying, so magnitude cannot wrap. With limit 9223372036854775807 and a
    // last digit 8 the quotient is 922337203685477579, less than the 922337203685477580 read so
    // far, and the text is refused; a last digit 7 gives 922337203685477580 and passes.
    if (magnitude > (limit - digit) / base) throw ParseError("integer '" + std::string(raw) + "' is out of range");
    magnitude = magnitude * base + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // 2^63 has no positive int64_t, so it cannot be negated after the cast like the others; the
  // minimum is returned directly.
  return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(magnitude);
}

double parse_xml_real(std::string_view raw) {
  const std::string text(trim(raw));
  if (text.empty()) throw ParseError("real has no digits");
  // strtod reads "." as the decimal point: the host never leaves the C locale.
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) throw ParseError("real '" + text + "' is not a number");
  return value;
}

// "YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z", in UTC.
Date parse_xml_date(std::string_view raw) {
  const std::string_view text = trim(raw);
  std::size_t pos = 0;
  auto digits = [&](std::size_t n) -> std::optional<unsigned> {
    if (pos + n > text.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const char c = text[pos + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos += n;
    return v;
  };
  auto fail = [&]() -> ParseError { return ParseError("date '" + std::string(raw) + "' is not YYYY-MM-DDTHH:MM:SSZ"); };
  // Parts left out keep these defaults, so "2001Z" means midnight on the first of January 2001.
  std::array<unsigned, 6> part = {0, 1, 1, 0, 0, 0};
  static constexpr std::array<char, 6> lead = {'\0', '-', '-', 'T', ':', ':'};
  static constexpr std::array<std::size_t, 6> width = {4, 2, 2, 2, 2, 2};
  for (std::size_t k = 0; k < part.size(); ++k) {
    if (k > 0) {
      // A missing lead ends the loop and leaves the rest to the Z check below; once a lead is
      // there, its digits are required.
      if (pos >= text.size() || text[pos] != lead[k]) break;
      ++pos;
    }
    const auto v = digits(width[k]);
    if (!v) throw fail();
    part[k] = *v;
  }
  if (pos + 1 != text.size() || text[pos] != 'Z') throw fail();
  static constexpr std::array<unsigned, 12> month_days = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned year = part[0], month = part[1], day = part[2];
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is tested before it indexes month_days, and the short circuit keeps that order.
  // February has 29 days in the table, with the 29th of a common year refused separately.
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap) ||
      part[3] > 23 || part[4] > 59 || part[5] > 59)
    throw fail();
  // Dates are seconds since 2001-01-01: "2001-01-02Z" gives 86400, and "2000-12-31T23:59:59Z"
  // gives -86400 + 86399 = -1.
  const std::int64_t days = days_from_civil(year, month, day) - days_from_civil(2001, 1, 1);
  return Date{static_cast<double>(days * 86400 + part[3] * 3600 + part[4] * 60 + part[5])};
}

Data parse_xml_data(std::string_view raw) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string chars;
  for (char c : raw)
    if (!is_space(c)) chars += c;
  std::size_t padding = 0;
  // Takes at most two signs off the end; a third one, or one further inside, is left for the
  // checks below to refuse.
  while (!chars.empty() && chars.back() == '=' && padding < 2) {
    chars.pop_back();
    ++padding;
  }
  if ((chars.size() + padding) % 4 != 0 || (padding > 0 && chars.size() % 4 + padding != 4))
    throw ParseError("data is not base64 of whole bytes");
  Data out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : chars) {
    const int v = sextet(c);
    if (v < 0) throw ParseError("data holds a character outside base64");
    // Six bits come in per character and a byte goes out once eight are waiting. "TWE=" carries 18
    // bits: the two bytes "Ma" and two spare bits that are dropped. Bits shifted off the top of
    // the word have already been written.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

enum class Tag { plist, dict, array, key, string, integer, real, true_, false_, date, data };

std::optional<Tag> tag_of(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Tag>, 11> tags = {{
      {"plist", Tag::plist},
      {"dict", Tag::dict},
      {"array", Tag::array},
      {"key", Tag::key},
      {"string", Tag::string},
      {"integer", Tag::integer},
      {"real", Tag::real},
      {"true", Tag::true_},
      {"false", Tag::false_},
      {"date", Tag::date},
      {"data", Tag::data},
  }};
  for (const auto& [n, t] : tags)
    if (n == name) return t;
  return std::nullopt;
}

bool is_container(Tag tag) { return tag == Tag::plist || tag == Tag::dict || tag == Tag::array; }

// One open element while the document is read.
struct Frame {
  Tag tag;
  std::string text;                // leaf elements: their character data
  Array array;                     // <array>
  DictionaryBuilder dictionary;    // <dict>
  std::optional<std::string> key;  // <dict>: a key waiting for its value
  std::optional<Value> single;     // <plist>: its one value
};

// Builds the tree from Expat's events. The bottom frame is plist, those above it are nested
// containers, and just the top one may be a leaf. A finished element leaves the stack and its
// value moves into the frame beneath; plist, the last to close, fills root. The first failure is
// kept, and parse_xml throws it after Expat has returned.
struct XmlReader {
  XML_Parser parser = nullptr;
  std::vector<Frame> stack;
  std::optional<Value> root;
  std::exception_ptr failure;

  void fail(ParseError error) {
    if (!failure) failure = std::make_exception_ptr(std::move(error));
    XML_StopParser(parser, XML_FALSE);
  }

  void start(std::string_view name) {
    const std::optional<Tag> tag = tag_of(name);
    if (!tag) return fail(ParseError("unknown element <" + std::string(name) + ">"));
    // The stack includes the plist frame, so max_depth dictionaries and arrays fit inside it. That
    // is the same limit as in BinaryReader::object, which counts its top object as depth 0.
    if (is_container(*tag) && stack.size() > max_depth)
      return fail(ParseError("nesting deeper than " + std::to_string(max_depth)));
    if (stack.empty()) {
      if (*tag != Tag::plist)
        return fail(ParseError("the document element is <" + std::string(name) + ">, not <plist>"));
    } else {
      Frame& parent = stack.back();
      if (!is_container(parent.tag)) return fail(ParseError("element <" + std::string(name) + "> inside a value"));
      if (*tag == Tag::plist) return fail(ParseError("<plist> inside <plist>"));
      if (parent.tag == Tag::dict) {
        // True in the two wrong cases: a key while another waits for its value, or a value while
        // no key waits.
        if ((*tag == Tag::key) == parent.key.has_value())
          return fail(ParseError(*tag == Tag::key ? "two keys without a value between them"
                                                  : "a dictionary value without a key"));
      } else if (*tag == Tag::key) {
        return fail(ParseError("<key> outside a dictionary"));
      } else if (parent.tag == Tag::plist && parent.single) {
        return fail(ParseError("more than one value in <plist>"));
      }
    }
    stack.push_back(Frame{*tag, {}, {}, {}, {}, {}});
  }

  void text(std::string_view data) {
    if (stack.empty()) return;
    Frame& top = stack.back();
    if (is_container(top.tag)) {
      for (char c : data)
        if (!is_space(c)) return fail(ParseError("text outside a value"));
      return;
    }
    // Expat may deliver one run of text in several calls, so the pieces are joined here and
    // interpreted at the end tag.
    top.text.append(data);
  }

  void end() {
    // Taken off first, so that stack.back() below is the parent. Expat has already matched the
    // tags, and the checks in start mean that a key's parent is a dictionary.
    Frame frame = std::move(stack.back());
    stack.pop_back();
    Value value;
    switch (frame.tag) {
      case Tag::key: stack.back().key = std::move(frame.text); return;
      case Tag::plist:
        if (!frame.single) return fail(ParseError("<plist> holds no value"));
        root = std::move(*frame.single);
        return;
      case Tag::dict:
        if (frame.key) return fail(ParseError("key '" + *frame.key + "' has no value"));
        value = Value(std::move(frame.dictionary.entries));
        break;
      case Tag::array: value = Value(std::move(frame.array)); break;
      case Tag::string: value = Value(std::move(frame.text)); break;
      case Tag::integer: value = Value(parse_xml_integer(frame.text)); break;
      case Tag::real: value = Value(parse_xml_real(frame.text)); break;
      case Tag::true_:
      case Tag::false_:
        if (!trim(frame.text).empty()) return fail(ParseError("<true/> or <false/> holding text"));
        value = Value(frame.tag == Tag::true_);
        break;
      case Tag::date: value = Value(parse_xml_date(frame.text)); break;
      case Tag::data: value = Value(parse_xml_data(frame.text)); break;
    }
    Frame& parent = stack.back();
    if (parent.tag == Tag::plist) {
      parent.single = std::move(value);
    } else if (parent.tag == Tag::array) {
      parent.array.push_back(std::move(value));
    } else {
      parent.dictionary.add(std::move(*parent.key), std::move(value));
      parent.key.reset();
    }
  }

  // Expat is C: nothing may be thrown through it, so failures are kept and
  // the parse is stopped.
  template <typename F>
  static void guarded(void* self, F&& f) {
    auto* reader = static_cast<XmlReader*>(self);
    // Expat may still make some callbacks after a stop. The stack may not fit them any more, so
    // they are ignored.
    if (reader->failure) return;
    try {
      f(*reader);
    } catch (const ParseError& e) {
      reader->fail(e);
    } catch (...) {
      if (!reader->failure) reader->failure = std::current_exception();
      XML_StopParser(reader->parser, XML_FALSE);
    }
  }

  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    guarded(self, [&](XmlReader& r) { r.start(name); });
  }
  static void on_end(void* self, const XML_Char*) {
    guarded(self, [](XmlReader& r) { r.end(); });
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    guarded(self, [&](XmlReader& r) { r.text(std::string_view(s, static_cast<std::size_t>(len))); });
  }
  // Expat calls this for an undeclared entity when the document names an external DTD that is not
  // read. Without the handler the entity would silently vanish from the value.
  static void on_skipped_entity(void* self, const XML_Char* name, int) {
    guarded(self, [&](XmlReader& r) { r.fail(ParseError("undefined entity &" + std::string(name) + ";")); });
  }
};

// ---- Binary ----------------------------------------------------------------

class BinaryReader {
 public:
  // Establishes what the other methods rely on: both sizes are valid, top_ names an object and the
  // whole offset table lies before the trailer. The last 32 bytes hold the offset size at byte 6
  // and the reference size at byte 7, then the object count, the top object and the table's offset
  // as 8-byte numbers.
  explicit BinaryReader(std::string_view file) : file_(file) {
    // Header, one object of at least one byte, a one-entry table, the trailer.
    if (file.size() < 8 + 1 + 1 + 32) throw ParseError("binary property list too short");
    const std::uint64_t trailer = file.size() - 32;
    offset_size_ = byte(trailer + 6);
    ref_size_ = byte(trailer + 7);
    if (!valid_size(offset_size_))
      throw ParseError("offset size " + std::to_string(offset_size_) + " is not 1, 2, 4 or 8");
    if (!valid_size(ref_size_))
      throw ParseError("reference size " + std::to_string(ref_size_) + " is not 1, 2, 4 or 8");
    object_count_ = number(trailer + 8, 8);
    top_ = number(trailer + 16, 8);
    table_ = number(trailer + 24, 8);
    if (table_ < 9 || table_ > trailer) throw ParseError("offset table outside the file");
    // Divides rather than multiplies, as a huge count times the entry size could wrap. This also
    // bounds the count by the file's size before on_path_ is allocated.
    if (object_count_ == 0 || object_count_ > (trailer - table_) / offset_size_)
      throw ParseError("object count " + std::to_string(object_count_) + " does not fit the offset table");
    if (top_ >= object_count_) throw ParseError("top object " + std::to_string(top_) + " does not exist");
    on_path_.assign(object_count_, false);
    // An object is built anew for each reference to it, so thirty nested arrays that each name the
    // next one twice would grow to about a billion values. The budget caps that at 32 units per
    // file byte plus 16777216.
    budget_ = 32 * static_cast<std::uint64_t>(file.size()) + (std::uint64_t{1} << 24);
  }

  Value read() { return object(top_, 0); }

 private:
  // Counts are checked against the file, yet a damaged one may still claim
  // far more elements than the budget lets through: reserve only so many.
  static constexpr std::uint64_t reserve_limit = 4096;

  static bool valid_size(unsigned s) { return s == 1 || s == 2 || s == 4 || s == 8; }

  unsigned byte(std::uint64_t pos) const { return static_cast<unsigned char>(file_[pos]); }

  // A big-endian unsigned number of `size` bytes; the caller has checked the range.
  std::uint64_t number(std::uint64_t pos, unsigned size) const {
    std::uint64_t v = 0;
    for (unsigned k = 0; k < size; ++k) v = (v << 8) | byte(pos + k);
    return v;
  }

  // Objects lie between the header and the offset table.
  void need(std::uint64_t pos, std::uint64_t length) const {
    // The first test keeps table_ - pos from wrapping; comparing the length with the room left
    // avoids a sum that could overflow.
    if (pos > table_ || length > table_ - pos) throw ParseError("object data runs past the object area");
  }

  void spend(std::uint64_t units) {
    if (units > budget_) throw ParseError("shared objects expand beyond the size budget");
    budget_ -= units;
  }

  std::uint64_t object_offset(std::uint64_t index) const {
    const std::uint64_t offset = number(table_ + index * offset_size_, offset_size_);
    if (offset < 8 || offset >= table_)
      throw ParseError("object " + std::to_string(index) + " has an offset outside the object area");
    return offset;
  }

  std::uint64_t reference(std::uint64_t pos) const {
    const std::uint64_t ref = number(pos, ref_size_);
    if (ref >= object_count_) throw ParseError("reference to object " + std::to_string(ref) + " that does not exist");
    return ref;
  }

  // The element count in a marker's low nibble, or in the integer after it
  // when the nibble is 0xF. Advances `pos` past the marker and the count.
  std::uint64_t count(std::uint64_t& pos) const {
    const unsigned info = byte(pos) & 0x0F;
    ++pos;
    // For example, the bytes 5F 10 14 start an ASCII string of 20 bytes: the nibble F sends the
    // count to an integer, whose marker 10 announces one byte, 14 in hexadecimal.
    if (info != 0x0F) return info;
    need(pos, 1);
    const unsigned marker = byte(pos);
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) throw ParseError("a length that is not a small integer");
    const unsigned size = 1u << (marker & 0x0F);
    ++pos;
    need(pos, size);
    const std::uint64_t n = number(pos, size);
    pos += size;
    return n;
  }

  // A count may be any 64-bit number, and a product that wrapped could pass need with a small
  // value.
  static std::uint64_t checked_product(std::uint64_t n, std::uint64_t unit) {
    if (unit != 0 && n > std::numeric_limits<std::uint64_t>::max() / unit) throw ParseError("a length out of range");
    return n * unit;
  }

  // Builds the object with this index, coming back here through array and dictionary for the
  // children. The marker's high nibble chooses the kind and the low one holds a size or count.
  // Numbers and dates start at pos + 1; for the counted kinds, count moves pos to the first byte
  // of content.
  Value object(std::uint64_t index, std::size_t depth) {
    // The flag is set only while a container's children are being read. Siblings may share one
    // object, but meeting it again on its own path would recurse without end.
    if (on_path_[index]) throw ParseError("object " + std::to_string(index) + " contains itself");
    spend(sizeof(Value));
    std::uint64_t pos = object_offset(index);
    const unsigned marker = byte(pos);
    const unsigned info = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        throw ParseError("null and fill objects are not values");
      case 0x1: {
        if (info > 4) throw ParseError("integer wider than 16 bytes");
        const unsigned size = 1u << info;
        need(pos + 1, size);
        if (size == 16) {
          // Only values that fit in 64 signed bits: the high half must extend the low half's sign.
          const std::uint64_t high = number(pos + 1, 8), low = number(pos + 9, 8);
          const std::uint64_t sign = (low >> 63) ? ~std::uint64_t{0} : 0;
          // High and low both all ones make -1. High zero with low's top bit set is 2^63, which
          // does not fit and is refused.
          if (high != sign) throw ParseError("integer out of range");
          return Value(static_cast<std::int64_t>(low));
        }
        // 1, 2 and 4 bytes are unsigned; 8 bytes are two's complement.
        return Value(static_cast<std::int64_t>(number(pos + 1, size)));
      }
      case 0x2: {
        if (info == 2) {
          need(pos + 1, 4);
          const auto bits = static_cast<std::uint32_t>(number(pos + 1, 4));
          float f;
          std::memcpy(&f, &bits, sizeof f);
          return Value(static_cast<double>(f));
        }
        if (info == 3) return Value(read_double(pos + 1));
        throw ParseError("real that is not 4 or 8 bytes");
      }
      case 0x3:
        if (marker != 0x33) throw ParseError("date that is not 8 bytes");
        return Value(Date{read_double(pos + 1)});
      case 0x4: {
        const std::uint64_t n = count(pos);
        need(pos, n);
        spend(n);
        return Value(Data{std::string(file_.substr(pos, n))});
      }
      case 0x5: {
        const std::uint64_t n = count(pos);
        need(pos, n);
        spend(n);
        std::string text(file_.substr(pos, n));
        for (char c : text)
          if (static_cast<unsigned char>(c) > 0x7F) throw ParseError("ASCII string holding a byte above 0x7F");
        return Value(std::move(text));
      }
      case 0x6: {
        const std::uint64_t n = count(pos);
        need(pos, checked_product(n, 2));
        // One UTF-16 unit takes at most three bytes of UTF-8, and a surrogate pair, two units,
        // takes four. The budget is charged before the text is built.
        spend(checked_product(n, 3));
        return Value(utf16(pos, n));
      }
      case 0xA:
      case 0xD: {
        if (depth >= max_depth) throw ParseError("nesting deeper than " + std::to_string(max_depth));
        const bool is_dict = (marker >> 4) == 0xD;
        const std::uint64_t n = count(pos);
        // Checks the room for all references at once, two per dictionary entry, so the loops in
        // array and dictionary can read theirs without further tests.
        need(pos, checked_product(checked_product(n, ref_size_), is_dict ? 2 : 1));
        on_path_[index] = true;
        Value value = is_dict ? dictionary(pos, n, depth) : array(pos, n, depth);
        on_path_[index] = false;
        return value;
      }
      default:
        throw ParseError("object kind 0x" + std::string(1, "0123456789abcdef"[marker >> 4]) + " is not supported");
    }
  }

  double read_double(std::uint64_t pos) const {
    need(pos, 8);
    const std::uint64_t bits = number(pos, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  std::string utf16(std::uint64_t pos, std::uint64_t units) const {
    std::u16string text(static_cast<std::size_t>(units), u'\0');
    for (std::uint64_t k = 0; k < units; ++k) text[k] = static_cast<char16_t>(number(pos + 2 * k, 2));
    std::optional<std::string> out = unicode::from_utf16_strict(text);
    if (!out) throw ParseError("UTF-16 string with an unpaired surrogate");
    return std::move(*out);
  }

  Value array(std::uint64_t pos, std::uint64_t n, std::size_t depth) {
    Array items;
    items.reserve(std::min<std::uint64_t>(n, reserve_limit));
    for (std::uint64_t k = 0; k < n; ++k) items.push_back(object(reference(pos + k * ref_size_), depth + 1));
    return Value(std::move(items));
  }

  Value dictionary(std::uint64_t pos, std::uint64_t n, std::size_t depth) {
    DictionaryBuilder builder;
    builder.entries.reserve(std::min<std::uint64_t>(n, reserve_limit));
    for (std::uint64_t k = 0; k < n; ++k) {
      // All n key references come first, then the n value references. With n = 3 and 2-byte
      // references, entry 1 has its key at pos + 2 and its value at pos + 8.
      Value key = object(reference(pos + k * ref_size_), depth + 1);
      if (key.kind() != Value::Kind::string) throw ParseError("dictionary key that is not a string");
      Value value = object(reference(pos + (n + k) * ref_size_), depth + 1);
      builder.add(key.as_string(), std::move(value));
    }
    return Value(std::move(builder.entries));
  }

  // A view only: the bytes passed to the constructor must outlive the reader.
  std::string_view file_;
  unsigned offset_size_ = 0;
  unsigned ref_size_ = 0;
  std::uint64_t object_count_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t table_ = 0;
  std::vector<bool> on_path_;  // objects on the way from the top to the one being read
  std::uint64_t budget_ = 0;   // bytes of values and text that may still be produced
};

}  // namespace

Value parse_xml(std::string_view text) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr), &XML_ParserFree);
  if (!parser) throw std::bad_alloc();
  XmlReader reader;
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &XmlReader::on_start, &XmlReader::on_end);
  XML_SetCharacterDataHandler(parser.get(), &XmlReader::on_text);
  XML_SetSkippedEntityHandler(parser.get(), &XmlReader::on_skipped_entity);
  // Fed in pieces: XML_Parse takes an int length.
  constexpr std::size_t piece = 1 << 20;
  XML_Status status = XML_STATUS_OK;
  do {
    const std::size_t n = std::min(piece, text.size());
    // Also true for empty text, so Expat is still called once and reports the missing document
    // element.
    const bool last = n == text.size();
    status = XML_Parse(parser.get(), text.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    text.remove_prefix(n);
    if (last) break;
  } while (status == XML_STATUS_OK);
  // Comes before the status test, because a stop from a callback also gives an error status, whose
  // message would hide the real cause.
  if (reader.failure) std::rethrow_exception(reader.failure);
  if (status != XML_STATUS_OK) {
    throw ParseError(std::string("XML: ") + XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
  if (!reader.root) throw ParseError("XML document without a property list");
  return std::move(*reader.root);
}

Value parse_binary(std::string_view bytes) {
  if (bytes.substr(0, 8) != "bplist00") throw ParseError("not a binary property list");
  return BinaryReader(bytes).read();
}

Value parse(std::string_view bytes) {
  // Tests the six letters without the version digits, so a binary list of another version is
  // refused by parse_binary rather than read as broken XML.
  if (bytes.substr(0, 6) == "bplist") return parse_binary(bytes);
  return parse_xml(bytes);
}

Value read_file(const std::filesystem::path& path) {
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::array<char, 65536> buffer;
    // The last, short read sets the fail state but still has a count, and its bytes must be kept.
    // The read after it counts 0 and ends the loop.
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0)
      content.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
    if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  }
  try {
    return parse(content);
  } catch (const ParseError& e) {
    throw ParseError(path.string() + ": " + e.what());
  }
}

}  // namespace plist
