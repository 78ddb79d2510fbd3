// Shared checks of the fuzz targets: a failed check prints what broke and
// aborts, which libFuzzer records as a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition, message)                                                    \
  do {                                                                                    \
    if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition, std::string(message)); \
  } while (0)

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition, const std::string& message) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, condition, message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Text for a message: printable ASCII as it stands, every other byte as \xNN,
// cut after a few hundred bytes.
inline std::string shown(std::string_view text) {
  std::string out = "\"";
  const std::size_t limit = 300;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  if (text.size() > limit) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out + "\"";
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(std::string_view text) {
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

// The wire rules of rendered JSON text: pure printable ASCII; outside strings
// no blank but the one after each "," and ":"; inside strings only the
// two-character escapes of ", \, LF, CR, TAB, BS, FF and \u with four
// lower-case hexadecimal digits, and no escaped slash.
inline void check_wire_text(std::string_view text) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const unsigned char u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u <= 0x7E, "byte " + std::to_string(i) + " is not printable ASCII in " + shown(text));
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        FUZZ_CHECK(i + 1 < text.size(), "escape cut off in " + shown(text));
        const char e = text[++i];
        if (e == 'u') {
          FUZZ_CHECK(i + 4 < text.size(), "\\u escape cut off in " + shown(text));
          for (int k = 1; k <= 4; ++k) {
            const char h = text[i + k];
            FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'),
                       "\\u escape not four lower-case hex digits in " + shown(text));
          }
          // Characters with a short escape, and printable ASCII, never take \u.
          const std::string digits(text.substr(i + 1, 4));
          const unsigned long cp = std::strtoul(digits.c_str(), nullptr, 16);
          FUZZ_CHECK(cp != 0x22 && cp != 0x5C && cp != 0x0A && cp != 0x0D && cp != 0x09 && cp != 0x08 && cp != 0x0C &&
                         !(cp >= 0x20 && cp <= 0x7E),
                     "\\u" + digits + " where a shorter form is due in " + shown(text));
          i += 4;
        } else {
          FUZZ_CHECK(e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f',
                     std::string("escape \\") + e + " in " + shown(text));
        }
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == ' ',
                 std::string("no blank after '") + c + "' in " + shown(text));
      FUZZ_CHECK(i + 2 < text.size() && text[i + 2] != ' ', "two blanks in " + shown(text));
      ++i;
    } else {
      FUZZ_CHECK(c != ' ', "a blank outside strings not after ',' or ':' in " + shown(text));
    }
  }
  FUZZ_CHECK(!in_string, "unterminated string in " + shown(text));
}

}  // namespace fuzz
