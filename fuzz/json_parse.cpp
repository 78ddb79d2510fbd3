// The JSON reader on arbitrary bytes: it either returns a value or throws
// ParseError, and what it returns renders to text that it reads back equal.
// The scanner, which builds nothing, fails exactly where the reader fails and
// finds each member of an object where the reader put it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  std::string failure;
  try {
    value = json::parse(text);
  } catch (const json::ParseError& e) {
    failure = e.what();
  }
  bool utf8 = true;
  try {
    json::check_utf8(text);
  } catch (const json::ParseError&) {
    utf8 = false;
  }
  if (utf8) {
    std::vector<json::Field> fields;
    if (failure.empty() && value.is_object())
      for (const auto& [key, member] : value.as_object()) fields.emplace_back(key);
    try {
      const json::Value::Kind kind = json::scan_checked_utf8(text, fields);
      FUZZ_CHECK(failure.empty(), "the scanner accepts what the reader refuses (" + failure + "): " + fuzz::shown(text));
      FUZZ_CHECK(kind == value.kind(), "the scanner sees another kind in " + fuzz::shown(text));
      std::size_t previous = 0;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        FUZZ_CHECK(fields[k].present() && (k == 0 || fields[k].first > previous),
                   "a member found out of place in " + fuzz::shown(text));
        previous = fields[k].first;
        FUZZ_CHECK(json::parse(fields[k].text) == *value.find(fields[k].key),
                   "a member with another value in " + fuzz::shown(text));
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
