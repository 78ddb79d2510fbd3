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

void check_tree(const plist::Value& v, std::size_t depth) {
  FUZZ_CHECK(depth <= plist::max_depth + 1, "a tree deeper than the reader's limit");
  switch (v.kind()) {
    case plist::Value::Kind::string:
      FUZZ_CHECK(fuzz::valid_utf8(v.as_string()), "a string that is not UTF-8: " + fuzz::shown(v.as_string()));
      break;
    case plist::Value::Kind::array:
      for (const auto& item : v.as_array()) check_tree(item, depth + 1);
      break;
    case plist::Value::Kind::dictionary:
      for (const auto& [key, item] : v.as_dictionary()) {
        FUZZ_CHECK(fuzz::valid_utf8(key), "a key that is not UTF-8: " + fuzz::shown(key));
        check_tree(item, depth + 1);
      }
      break;
    default: break;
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
