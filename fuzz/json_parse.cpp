// The JSON reader on arbitrary bytes: it either returns a value or throws
// ParseError, and what it returns renders to text that it reads back equal.
// The scanner, which builds nothing, fails exactly where the reader fails and
// finds each member of an object where the reader put it; the scan that
// checks UTF-8 on the way fails as the reader does on any bytes, and tells
// printable ASCII from the rest. A member's beginning, taken without
// building the member, is the beginning of its whole text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json.h"

namespace {

// The beginning of a member's text, cut after `limit` bytes, against the whole text.
void check_prefix(const json::Field& field, std::size_t limit, std::string_view text) {
  const bool is_string = field.text.front() == '"';
  const std::string whole = is_string ? json::string_value(field.text) : json::compact(field.text);
  std::string head;
  const std::size_t size = is_string ? json::string_value_prefix_to(head, field.text, limit)
                                     : json::compact_prefix_to(head, field.text, limit);
  FUZZ_CHECK(size == whole.size() && head == whole.substr(0, limit),
             "the beginning of a member is not that of its text in " + fuzz::shown(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  std::string failure;
  try {
    value = json::parse(text);
  } catch (const json::ParseError& e) {
    failure = e.what();
  }
  std::vector<json::Field> wanted;
  if (failure.empty() && value.is_object())
    for (const auto& [key, member] : value.as_object()) wanted.emplace_back(key);

  // One pass over any bytes: the reader's failures, UTF-8 ones included.
  std::vector<json::Field> scanned_fields = wanted;
  bool utf8 = true;
  try {
    const json::Scanned scanned = json::scan(text, scanned_fields);
    FUZZ_CHECK(failure.empty(), "the scan accepts what the reader refuses (" + failure + "): " + fuzz::shown(text));
    FUZZ_CHECK(scanned.kind == value.kind(), "the scan sees another kind in " + fuzz::shown(text));
    const bool printable =
        std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
    FUZZ_CHECK(scanned.printable == printable, "the scan mistakes what is printable in " + fuzz::shown(text));
  } catch (const json::ParseError& e) {
    FUZZ_CHECK(failure == e.what(), "the scan fails (" + std::string(e.what()) + ") where the reader says " + failure +
                                        ": " + fuzz::shown(text));
    try {
      json::check_utf8(text);
    } catch (const json::ParseError&) {
      utf8 = false;
    }
  }

  if (utf8) {
    std::vector<json::Field> fields = wanted;
    try {
      const json::Value::Kind kind = json::scan_checked_utf8(text, fields);
      FUZZ_CHECK(failure.empty(),
                 "the scanner accepts what the reader refuses (" + failure + "): " + fuzz::shown(text));
      FUZZ_CHECK(kind == value.kind(), "the scanner sees another kind in " + fuzz::shown(text));
      std::size_t previous = 0;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        FUZZ_CHECK(fields[k].present() && (k == 0 || fields[k].first > previous),
                   "a member found out of place in " + fuzz::shown(text));
        previous = fields[k].first;
        FUZZ_CHECK(json::parse(fields[k].text) == *value.find(fields[k].key),
                   "a member with another value in " + fuzz::shown(text));
        FUZZ_CHECK(scanned_fields[k].text == fields[k].text && scanned_fields[k].first == fields[k].first,
                   "the two scans find a member in different places in " + fuzz::shown(text));
        check_prefix(fields[k], (size + k * 7) % (fields[k].text.size() + 2), text);
      }
    } catch (const json::ParseError& e) {
      FUZZ_CHECK(failure == e.what(), "the scanner fails (" + std::string(e.what()) + ") where the reader says " +
                                          failure + ": " + fuzz::shown(text));
    }
  }
  if (!failure.empty()) return 0;
  const std::string rendered = json::dump(value);
  fuzz::check_wire_text(rendered);
  const json::Value again = json::parse(rendered);
  FUZZ_CHECK(again == value, "parse(dump(v)) != v for " + fuzz::shown(rendered));
  FUZZ_CHECK(json::dump(again) == rendered, "dump is not stable for " + fuzz::shown(rendered));
  return 0;
}
