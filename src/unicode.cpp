/*
 * Validates, decodes, counts and converts UTF-8 and UTF-16 text, and classifies code points.
 * sequence_length judges what is well formed: find_invalid_utf8 asks it strictly, while
 * next_code_point lets surrogates through and replaces bad bytes, and the conversions to UTF-16
 * step through text with that. Counting code points validates nothing; it subtracts continuation
 * bytes from the size, in ever narrower loops that share one index.
 */
#include "unicode.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
// Compilers that build a function for AVX2 within a program for plain
// x86-64 pick it at run time, where the processor has it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define UNICODE_AVX2 1
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>

namespace unicode {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};
#include "unicode_tables.inc"

template <std::size_t N>
const CodePointRange* range_of(const std::array<CodePointRange, N>& ranges, char32_t cp) {
  // Finds the first range starting after `cp`, so only the range before it can hold `cp`. This
  // needs the table sorted and free of overlaps; the test against begin() keeps `it - 1` inside
  // the array.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), cp,
                             [](char32_t value, const CodePointRange& range) { return value < range.first; });
  return it != ranges.begin() && cp <= (it - 1)->last ? &*(it - 1) : nullptr;
}

// Plain char may be signed, and 0xC3 would then compare as a negative number.
inline unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// True when none of the eight bytes has its high bit set.
inline bool ascii8(const char* p) {
  std::uint64_t word;
  // memcpy reads from any alignment; the caller guarantees that eight bytes remain.
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

#ifdef UNICODE_AVX2
bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// The continuation bytes from `i` on, 64 bytes a step while 64 remain, as
// count_code_points counts them; `i` is left where the steps ended.
__attribute__((target("avx2"))) std::uint64_t continuations_avx2(std::string_view text, std::size_t& i) {
  const __m256i limit = _mm256_set1_epi8(-64), zero = _mm256_setzero_si256();
  std::uint64_t continuation = 0;
  while (i + 64 <= text.size()) {
    // A byte lane gains at most one per step here, so 127 steps cannot overflow it.
    const std::size_t steps = std::min<std::size_t>((text.size() - i) / 64, 127);
    __m256i a = zero, b = zero;
    for (std::size_t k = 0; k < steps; ++k, i += 64) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i));
      const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text.data() + i + 32));
      // A matching byte compares to 0xFF, which is -1, so subtracting the result adds one to its
      // lane.
      a = _mm256_sub_epi8(a, _mm256_cmpgt_epi8(limit, v));
      b = _mm256_sub_epi8(b, _mm256_cmpgt_epi8(limit, w));
    }
    // The sum of differences against zero adds up each group of eight lanes into a 64-bit number;
    // the next lines fold those four numbers into one.
    const __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(a, zero), _mm256_sad_epu8(b, zero));
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    continuation += static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
                    static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
  }
  return continuation;
}
#endif

}  // namespace

std::string_view fault_text(Fault fault) {
  switch (fault) {
    case Fault::invalid_start: return "a byte that starts no character";
    case Fault::invalid_continuation: return "a character cut short by the byte after it";
    case Fault::truncated: return "a character cut short by the end of the text";
  }
  return "an invalid byte";
}

// Returns 1 to 4, or 0 with the reason in `fault`, which may be null. `i` must lie inside `s`, as
// the first byte is read unchecked.
std::size_t sequence_length(std::string_view s, std::size_t i, bool wtf8, Fault* fault) {
  const unsigned char c = byte_at(s, i);
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; they end as
  // invalid_start.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    // The narrowed second byte shuts out overlong forms: E0 A0 80 is U+0800, the first code point
    // that needs three bytes. Likewise F0 90 80 80 below is U+10000.
    if (c == 0xE0) low = 0xA0;
    // ED A0 80 would be U+D800, so stopping at 0x9F bars surrogates unless `wtf8` admits them.
    if (c == 0xED && !wtf8) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    // F4 8F BF BF is U+10FFFF, the last code point.
    if (c == 0xF4) high = 0x8F;
  } else {
    if (fault) *fault = Fault::invalid_start;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // Bytes are checked in order, so E2 82 at the end of the text is truncated, but E2 41 there is
    // an invalid continuation.
    if (i + k >= s.size()) {
      if (fault) *fault = Fault::truncated;
      return 0;
    }
    const unsigned char next = byte_at(s, i + k);
    const bool fits = k == 1 ? (next >= low && next <= high) : (next & 0xC0) == 0x80;
    if (!fits) {
      if (fault) *fault = Fault::invalid_continuation;
      return 0;
    }
  }
  return length;
}

// Checks nothing: `length` must be a nonzero result of sequence_length for the same place. E2 82
// AC gives 0x2, then 0x82, then 0x20AC.
char32_t decode_sequence(std::string_view s, std::size_t i, std::size_t length) {
  const unsigned char c = byte_at(s, i);
  char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte_at(s, i + k) & 0x3F);
  return cp;
}

char32_t next_code_point(std::string_view text, std::size_t& i) {
  const std::size_t length = sequence_length(text, i, true);
  if (length == 0) {
    // Skipping a single byte lets the following ones be tried afresh: E2 82 41 yields two
    // replacements and then "A". Since `i` grows on either path, loops over a text end.
    ++i;
    return replacement_character;
  }
  const char32_t cp = decode_sequence(text, i, length);
  i += length;
  return cp;
}

std::optional<Invalid> find_invalid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // Long ASCII runs, 32 bytes at a time: requests are mostly ASCII.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, text.data() + i, sizeof w);
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    // The 32-byte steps can end exactly at the end of the text, where byte_at below must not read.
    if (i >= n) break;
    if (i + 8 <= n && ascii8(text.data() + i)) {
      i += 8;
      continue;
    }
    if (byte_at(text, i) < 0x80) {
      ++i;
      continue;
    }
    Fault fault = Fault::invalid_start;
    const std::size_t length = sequence_length(text, i, false, &fault);
    // The offset is that of the character's first byte, not of the byte that broke it: "a"
    // followed by a final C3 gives offset 1, truncated.
    if (length == 0) return Invalid{i, fault};
    i += length;
  }
  return std::nullopt;
}

// Exact for well-formed text only. A stray 0x80 adds nothing here, though next_code_point would
// step over it as one character.
std::uint64_t count_code_points(std::string_view text) {
  constexpr std::uint64_t highs = 0x8080808080808080ull, lanes = 0x00FF00FF00FF00FFull;
  std::uint64_t continuation = 0;
  std::size_t i = 0;
#ifdef UNICODE_AVX2
  // Leaves fewer than 64 bytes, which the narrower loops below finish from `i`.
  if (text.size() >= 256 && has_avx2()) continuation = continuations_avx2(text, i);
#endif
#ifdef __SSE2__
  // Sixteen bytes at a time where the processor has it: as signed bytes the
  // continuation bytes 0x80..0xBF are exactly those below -64.
  const __m128i limit = _mm_set1_epi8(-64), zero = _mm_setzero_si128();
  const auto continuations = [&](std::size_t at) {
    return _mm_cmplt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at)), limit);
  };
  // Four blocks to a step, into two sums whose bytes each count their lane,
  // two a step, for up to 127 steps: a line of many megabytes costs little
  // more than reading it.
  while (i + 64 <= text.size()) {
    // Each lane gains up to two per step, so 127 steps reach at most 254; a 128th could bring it
    // to 256, which wraps to 0.
    const std::size_t steps = std::min<std::size_t>((text.size() - i) / 64, 127);
    __m128i a = zero, b = zero;
    for (std::size_t k = 0; k < steps; ++k, i += 64) {
      a = _mm_sub_epi8(a, continuations(i));
      b = _mm_sub_epi8(b, continuations(i + 16));
      a = _mm_sub_epi8(a, continuations(i + 32));
      b = _mm_sub_epi8(b, continuations(i + 48));
    }
    const __m128i sums = _mm_add_epi64(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero));
    // Each half of `sums` is at most 2 * 8 * 254 = 4064, so its low 32 bits hold it whole.
    continuation += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
                    static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
  while (i + 16 <= text.size()) {
    __m128i counts = zero;
    for (int k = 0; k < 255 && i + 16 <= text.size(); ++k, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      counts = _mm_sub_epi8(counts, _mm_cmplt_epi8(v, limit));
    }
    const __m128i sums = _mm_sad_epu8(counts, zero);
    continuation += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
                    static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // Eight bytes at a time: a continuation byte has its top bit set and the
  // next one clear. Each byte of `counts` counts its lane, up to 255 words.
  while (i + 8 <= text.size()) {
    std::uint64_t counts = 0;
    for (int k = 0; k < 255 && i + 8 <= text.size(); ++k, i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // The shift brings each byte's bit 6 under its bit 7, and the mask drops what crosses in
      // from the neighbouring byte. 0x82 leaves a 1 in its lane, 0xC3 a 0.
      counts += (word & ~(word << 1) & highs) >> 7;
    }
    // Adjacent lanes are added into 16-bit ones first, as a total of up to 8 * 255 = 2040 would
    // not fit a byte. The multiplication then gathers all four in the top 16 bits.
    const std::uint64_t pairs = (counts & lanes) + ((counts >> 8) & lanes);
    continuation += (pairs * 0x0001000100010001ull) >> 48;
  }
  for (; i < text.size(); ++i)
    if ((byte_at(text, i) & 0xC0) == 0x80) ++continuation;
  return text.size() - continuation;
}

// Does no range check: a surrogate comes out as three bytes, which next_code_point reads back, and
// `cp` must not exceed 0x10FFFF.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string to_utf16(std::string_view wtf8) {
  std::u16string out;
  // Enough for well-formed input, since one to three bytes become one unit and four become two.
  out.reserve(wtf8.size());
  append_utf16(out, wtf8);
  return out;
}

void append_utf16(std::u16string& out, std::string_view wtf8) {
  for (std::size_t i = 0; i < wtf8.size();) {
    const char32_t cp = next_code_point(wtf8, i);
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten,
      // 0x200, give DE00.
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
}

// Steps exactly as append_utf16 does, so the result equals the number of units that function
// appends, replacements included.
std::size_t utf16_length(std::string_view wtf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < wtf8.size();) units += next_code_point(wtf8, i) < 0x10000 ? 1 : 2;
  return units;
}

namespace {

// Joins each pair of surrogates; a lone one is written as it stands, or ends
// the decoding (false) when `strict`.
bool decode_utf16(std::u16string_view utf16, bool strict, std::string& out) {
  // Only a lower bound: a unit such as 0x20AC takes three bytes, and the string grows as needed.
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of `i` then passes the
      // second half of the pair.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (strict && cp >= 0xD800 && cp <= 0xDFFF) {
      // `out` keeps what was decoded before the lone surrogate; from_utf16_strict discards it.
      return false;
    }
    append_utf8(out, cp);
  }
  return true;
}

}  // namespace

// Lone surrogates survive as three-byte forms, so to_utf16 restores the same units.
std::string from_utf16(std::u16string_view utf16) {
  std::string out;
  decode_utf16(utf16, false, out);
  return out;
}

std::optional<std::string> from_utf16_strict(std::u16string_view utf16) {
  std::string out;
  if (!decode_utf16(utf16, true, out)) return std::nullopt;
  return out;
}

bool is_letter(char32_t cp) { return range_of(letter_ranges, cp) != nullptr; }

bool is_decimal_digit(char32_t cp) { return decimal_value(cp) >= 0; }

int decimal_value(char32_t cp) {
  if (cp >= '0' && cp <= '9') return static_cast<int>(cp - '0');
  if (cp < 0x80) return -1;
  // The generator checks that each range is whole blocks of ten from a zero.
  const CodePointRange* range = range_of(decimal_digit_ranges, cp);
  // The remainder works across ranges of several blocks: an offset of 13 from the first zero is
  // the digit 3.
  return range ? static_cast<int>((cp - range->first) % 10) : -1;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace unicode
