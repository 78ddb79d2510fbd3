// Unicode text as the host meets it: strict UTF-8 (what a request must be),
// WTF-8 (UTF-8 that may also hold lone surrogates, as JSON escapes and Windows
// names can), UTF-16 in both directions, and the character classes the host's
// rules use. Letter and digit tables come from one generator (unicode_tables.py).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace unicode {

inline constexpr char32_t replacement_character = 0xFFFD;

// Why a byte starts no sequence.
enum class Fault {
  invalid_start,         // a byte that cannot begin a sequence
  invalid_continuation,  // a following byte that does not belong to it
  truncated,             // the text ends inside the sequence
};
std::string_view fault_text(Fault fault);

// The length of the sequence that begins at `i`, or 0 when none does (and
// then `*fault` says why). Strict UTF-8 refuses the three-byte forms of the
// surrogates U+D800..U+DFFF; `wtf8` admits them.
std::size_t sequence_length(std::string_view text, std::size_t i, bool wtf8, Fault* fault = nullptr);
// The code point of a sequence that sequence_length accepted.
char32_t decode_sequence(std::string_view text, std::size_t i, std::size_t length);

// The code point at `i` of WTF-8 text, advancing `i` past it. A byte that
// starts no sequence comes back as U+FFFD and is passed over alone.
char32_t next_code_point(std::string_view text, std::size_t& i);

// The first place where `text` is not strict UTF-8, or nothing. Mostly-ASCII
// text of many megabytes is checked at close to the speed of a copy.
struct Invalid {
  std::size_t position;
  Fault fault;
};
std::optional<Invalid> find_invalid_utf8(std::string_view text);

// Code points in text that is UTF-8: every byte but a continuation byte
// starts one.
std::uint64_t count_code_points(std::string_view text);

// Appends `cp` (at most U+10FFFF) as UTF-8; a surrogate takes its three-byte
// form, which makes WTF-8.
void append_utf8(std::string& out, char32_t cp);

// WTF-8 to UTF-16 (a byte that starts no sequence becomes U+FFFD) and UTF-16
// to WTF-8 (a lone surrogate keeps its three-byte form), so that any text of
// a request, the environment or the registry crosses unchanged.
std::u16string to_utf16(std::string_view wtf8);
// The same units as to_utf16, added to the end of `out`.
void append_utf16(std::u16string& out, std::string_view wtf8);
// How many UTF-16 units to_utf16 makes of the text, without making them.
std::size_t utf16_length(std::string_view wtf8);
std::string from_utf16(std::u16string_view utf16);
// UTF-16 to strict UTF-8, for formats in which a lone surrogate makes the
// text malformed: nothing when one stands in it.
std::optional<std::string> from_utf16_strict(std::u16string_view utf16);

bool is_letter(char32_t cp);         // general category L*
bool is_decimal_digit(char32_t cp);  // general category Nd
// The value of a decimal digit of any script, or -1.
int decimal_value(char32_t cp);
// The White_Space property: the blanks that surround a whole number.
bool is_white_space(char32_t cp);

}  // namespace unicode
