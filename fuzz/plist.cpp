// The property-list reader, XML and binary, on arbitrary bytes: it returns a
// value tree or throws ParseError, and every text in the tree (keys
// included) is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "check.h"
#include "plist.h"

namespace {

bool valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = s[i];
    std::size_t len = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void check_tree(const plist::Value& v, std::size_t depth) {
  FUZZ_CHECK(depth <= plist::max_depth + 1, "a tree deeper than the reader's limit");
  switch (v.kind()) {
    case plist::Value::Kind::string:
      FUZZ_CHECK(valid_utf8(v.as_string()), "a string that is not UTF-8: " + fuzz::shown(v.as_string()));
      break;
    case plist::Value::Kind::array:
      for (const auto& item : v.as_array()) check_tree(item, depth + 1);
      break;
    case plist::Value::Kind::dictionary:
      for (const auto& [key, item] : v.as_dictionary()) {
        FUZZ_CHECK(valid_utf8(key), "a key that is not UTF-8: " + fuzz::shown(key));
        check_tree(item, depth + 1);
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    check_tree(plist::parse(bytes), 0);
  } catch (const plist::ParseError&) {
  }
  return 0;
}
