// The JSON writer on values built from the fuzz input (not through the reader):
// what dump writes obeys the wire rules and parse reads it back equal.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "check.h"
#include "json.h"
#include "unicode.h"

namespace {

// Builds a text of at most 24 code points. Lone surrogates are kept on purpose, so the result may
// be WTF-8 rather than strict UTF-8, but a high one directly followed by a low one never comes
// out.
std::string make_string(FuzzedDataProvider& in) {
  std::string s;
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 24);
  bool after_high_surrogate = false;
  // A provider that has run dry returns the low end of each range, so without the second condition
  // the text would be padded with U+0000.
  for (std::size_t i = 0; i < length && in.remaining_bytes() > 0; ++i) {
    // Mostly the interesting corners: controls, ASCII, DEL, BMP, astral.
    char32_t cp;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: cp = in.ConsumeIntegralInRange<char32_t>(0, 0x20); break;
      case 1: cp = in.ConsumeIntegralInRange<char32_t>(0x20, 0x7F); break;
      case 2: cp = in.ConsumeIntegralInRange<char32_t>(0x80, 0xFFFF); break;
      case 3: cp = in.ConsumeIntegralInRange<char32_t>(0xD800, 0xDFFF); break;
      default: cp = in.ConsumeIntegralInRange<char32_t>(0x10000, 0x10FFFF); break;
    }
    // A high surrogate directly followed by a low one would be one astral
    // character in WTF-8's generalised form, which is not a valid WTF-8 text.
    const bool high = cp >= 0xD800 && cp <= 0xDBFF;
    const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
    // D83D then DE00 becomes D83D then 'x'; a further DE00 stays as it is, since the flag is then
    // false.
    if (after_high_surrogate && low) cp = 'x';
    after_high_surrogate = high;
    unicode::append_utf8(s, cp);
  }
  return s;
}

// Recursion ends by depth: values at depth 7 pick from 0 to 5 only, the kinds without children, so
// at most seven arrays or objects nest. Spent input picks 0, which is null.
json::Value make_value(FuzzedDataProvider& in, int depth) {
  const int pick = in.ConsumeIntegralInRange<int>(0, depth > 6 ? 5 : 7);
  switch (pick) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: {
      // Canonical decimal text of any length.
      std::string digits = in.ConsumeBool() ? "-" : "";
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 40);
      for (std::size_t i = 0; i < n; ++i) {
        char d = static_cast<char>('0' + in.ConsumeIntegralInRange<int>(0, 9));
        // A leading zero is allowed only for a single digit: "07" becomes "17", while "0" stays.
        if (i == 0 && n > 1 && d == '0') d = '1';
        digits += d;
      }
      if (digits == "-0") digits = "0";
      return json::Integer{digits};
    }
    case 3: {
      const std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
      double d;
      // Any bit pattern may come out, subnormals, infinities and NaNs with odd payloads included.
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 4: {
      // The final comparison has to hold for the NaN here too, which a plain == on doubles would
      // not give. min() is the smallest positive normal number, not the most negative one.
      static const double corners[] = {0.0,
                                       -0.0,
                                       1.0,
                                       -1.0,
                                       0.1,
                                       1e300,
                                       5e-324,
                                       1e21,
                                       1e22,
                                       123456789012345678.0,
                                       std::numeric_limits<double>::max(),
                                       std::numeric_limits<double>::min(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
      // The range includes both ends, hence the - 1: 15 entries give indexes 0 to 14.
      return corners[in.ConsumeIntegralInRange<std::size_t>(0, sizeof corners / sizeof corners[0] - 1)];
    }
    case 5: return make_string(in);
    case 6: {
      json::Array a;
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 5);
      for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) a.push_back(make_value(in, depth + 1));
      return a;
    }
    default: {
      // Distinct keys: the reader keeps one entry per key.
      json::Object o;
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, 5);
      for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        std::string key = make_string(in);
        bool taken = false;
        // A repeated key is dropped before its value is made, so the object may hold fewer than n
        // members. Kept, it would be lost on reading and the comparison would fail.
        for (const auto& entry : o) taken = taken || entry.first == key;
        if (!taken) o.emplace_back(std::move(key), make_value(in, depth + 1));
      }
      return o;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const json::Value value = make_value(in, 0);
  const std::string text = json::dump(value);
  fuzz::check_wire_text(text);
  json::Value back;
  try {
    back = json::parse(text);
  } catch (const json::ParseError& e) {
    fuzz::fail(__FILE__, __LINE__, "parse(dump(v))", std::string(e.what()) + " for " + fuzz::shown(text));
  }
  FUZZ_CHECK(back == value, "parse(dump(v)) != v for " + fuzz::shown(text));
  // Values may compare equal and still be written differently, as 0.0 and -0.0 can, so the texts
  // are compared as well.
  FUZZ_CHECK(json::dump(back) == text, "dump is not stable for " + fuzz::shown(text));
  return 0;
}
