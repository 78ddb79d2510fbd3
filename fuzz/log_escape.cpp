// The log's escaping on arbitrary bytes. What it writes is valid UTF-8 in
// which no reader finds a line end or a control: no C0 control but TAB, no
// DEL, no C1 control, no U+2028 or U+2029. It leaves a text alone exactly
// when the text is valid UTF-8 without any of them, and what it leaves alone
// or writes comes after what the output held. The measure without building
// and the escape written piece by piece, into buffers of random sizes, agree
// with it to the byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "logging.h"
#include "unicode.h"

namespace {

// Whether valid UTF-8 holds a character the log must not show raw.
bool holds_line_breakers(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA8") return true;
    if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA9") return true;
  }
  return false;
}

// Buffer sizes that follow from the text, so that a crash replays: mostly
// a few bytes, which cut escapes and characters everywhere; now and then up
// to the whole text.
class BufferSizes {
 public:
  explicit BufferSizes(std::string_view text) {
    for (const char c : text) state_ = (state_ ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
    limit_ = text.size() + 1;
  }
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return 1 + static_cast<std::size_t>(state_ % (state_ % 4 == 0 ? limit_ : 8));
  }

 private:
  std::uint64_t state_ = 0xCBF29CE484222325ULL;
  std::size_t limit_;
};

// escaped_size and LogEscapeStream against what escape_for_log shows.
void check_in_pieces(std::string_view text, std::string_view shown_whole) {
  const logging::EscapedSize size = logging::escaped_size(text);
  FUZZ_CHECK(size.bytes == shown_whole.size() && size.characters == unicode::count_code_points(shown_whole),
             "measures " + std::to_string(size.bytes) + " bytes, " + std::to_string(size.characters) +
                 " characters for " + fuzz::shown(text));
  BufferSizes sizes(text);
  logging::LogEscapeStream stream(text);
  std::string pieces;
  std::vector<char> buffer;
  while (!stream.done()) {
    buffer.assign(sizes.next(), '\0');
    const std::size_t put = stream.fill(buffer.data(), buffer.size());
    FUZZ_CHECK(put == buffer.size() || stream.done(), "a short piece before the end for " + fuzz::shown(text));
    pieces.append(buffer.data(), put);
    FUZZ_CHECK(pieces.size() <= shown_whole.size(), "writes more in pieces for " + fuzz::shown(text));
  }
  FUZZ_CHECK(pieces == shown_whole, "writes " + fuzz::shown(pieces) + " in pieces for " + fuzz::shown(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out = "kept:";
  const bool escaped = logging::escape_for_log(text, out);
  const bool plain = fuzz::valid_utf8(text) && !holds_line_breakers(text);
  FUZZ_CHECK(escaped != plain, (escaped ? "escapes plain text " : "leaves alone ") + fuzz::shown(text));
  FUZZ_CHECK(out.compare(0, 5, "kept:") == 0, "what the output held is gone for " + fuzz::shown(text));
  if (!escaped) {
    FUZZ_CHECK(out.size() == 5, "writes although it leaves the text alone: " + fuzz::shown(text));
    check_in_pieces(text, text);
    return 0;
  }
  const std::string_view written = std::string_view(out).substr(5);
  check_in_pieces(text, written);
  FUZZ_CHECK(fuzz::valid_utf8(written) && !holds_line_breakers(written),
             "writes " + fuzz::shown(written) + " for " + fuzz::shown(text));
  // The escapes only ever lengthen the text: nothing of it is dropped.
  FUZZ_CHECK(written.size() >= text.size(), "writes less than it was given for " + fuzz::shown(text));
  return 0;
}
