// The JSON reader on arbitrary bytes: it either returns a value or throws
// ParseError, and what it returns renders to text that it reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::Value value;
  try {
    value = json::parse(text);
  } catch (const json::ParseError&) {
    return 0;
  }
  const std::string rendered = json::dump(value);
  fuzz::check_wire_text(rendered);
  const json::Value again = json::parse(rendered);
  FUZZ_CHECK(again == value, "parse(dump(v)) != v for " + fuzz::shown(rendered));
  FUZZ_CHECK(json::dump(again) == rendered, "dump is not stable for " + fuzz::shown(rendered));
  return 0;
}
