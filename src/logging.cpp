#include "logging.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "unicode.h"

namespace logging {

namespace {

Logger* shared_logger = nullptr;

// Upper case as the level names need it: ASCII, plus the two letters outside
// ASCII whose upper case is an ASCII letter of a level name.
std::string level_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == 0xC4 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xB1) {
      out += 'I';  // U+0131 dotless i
      ++i;
    } else if (c == 0xC5 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
      out += 'S';  // U+017F long s
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

bool Logger::is_enabled_for(Level at) const { return static_cast<int>(at) >= static_cast<int>(level); }

namespace {

// True when one of the sixteen (or eight) bytes is a C0 control other than
// TAB, DEL, or not ASCII: the bytes that may need an escape.
#ifdef __SSE2__
bool special16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'));
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_andnot_si128(tab, control), del), v)) != 0;
}
#endif

bool special8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  // Lane by lane, without carries between lanes: the top bit of each sum
  // tells whether the lane's low seven bits reach the bound.
  constexpr std::uint64_t sevens = 0x7F7F7F7F7F7F7F7FULL, highs = 0x8080808080808080ULL;
  const std::uint64_t control = ~(((w & sevens) + 0x6060606060606060ULL) | w) & highs;  // below 0x20
  const std::uint64_t t = w ^ 0x0909090909090909ULL;
  const std::uint64_t tab = ~(((t & sevens) + sevens) | t) & highs;  // exactly TAB
  const std::uint64_t d = w ^ sevens;
  const std::uint64_t del = ~(((d & sevens) + sevens) | d) & highs;  // exactly DEL
  return ((control & ~tab) | del | (w & highs)) != 0;
}

// Where the first byte that may need an escape stands, or the text's end.
std::size_t plain_run(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
#ifdef __SSE2__
  while (i + 16 <= n && !special16(text.data() + i)) i += 16;
#endif
  while (i + 8 <= n && !special8(text.data() + i)) i += 8;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x7F || (c < 0x20 && c != '\t')) break;
    ++i;
  }
  return i;
}

const char hex_digits[] = "0123456789abcdef";

// Whether the valid sequence of `length` bytes at `i` is a character that
// readers may take for a line end or a control: a C1 control (U+0085, NEXT
// LINE, among them), U+2028 LINE SEPARATOR or U+2029 PARAGRAPH SEPARATOR.
bool breaks_lines(std::string_view text, std::size_t i, std::size_t length) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (length == 2) return at(0) == 0xC2 && at(1) < 0xA0;
  return length == 3 && at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9);
}

// The first byte at or after `from` that needs an escape, or the text's end.
std::size_t first_escape(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (true) {
    i += plain_run(text.substr(i));
    if (i == text.size()) return i;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return i;  // a control, or DEL
    const std::size_t length = unicode::sequence_length(text, i, false);
    if (length == 0 || breaks_lines(text, i, length)) return i;
    i += length;
  }
}

// The escaped text from `i` on, written at `out` when `write` (which has room
// for it), else only measured; returns its size. Escapes can stand close
// together (a request of many megabytes may be one line feed after another),
// so each costs a few instructions, and runs that need none are copied whole.
template <bool write>
std::size_t escape_pass(std::string_view text, std::size_t i, char* out) {
  const std::size_t n = text.size();
  std::size_t size = 0;
  const auto copy = [&](std::size_t at, std::size_t count) {
    if constexpr (write) std::memcpy(out + size, text.data() + at, count);
    size += count;
  };
  const auto put = [&](char a, char b) {
    if constexpr (write) {
      out[size] = a;
      out[size + 1] = b;
    }
    size += 2;
  };
  const auto put_u = [&](char32_t unit) {  // \uXXXX
    if constexpr (write) {
      char* at = out + size;
      at[0] = '\\';
      at[1] = 'u';
      at[2] = hex_digits[(unit >> 12) & 15];
      at[3] = hex_digits[(unit >> 8) & 15];
      at[4] = hex_digits[(unit >> 4) & 15];
      at[5] = hex_digits[unit & 15];
    }
    size += 6;
  };
  const auto put_x = [&](unsigned char byte) {  // \xNN
    if constexpr (write) {
      char* at = out + size;
      at[0] = '\\';
      at[1] = 'x';
      at[2] = hex_digits[byte >> 4];
      at[3] = hex_digits[byte & 15];
    }
    size += 4;
  };
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\t') {
      const std::size_t run = i + plain_run(text.substr(i));
      copy(i, run - i);
      i = run;
    } else if (c == '\n' || c == '\r') {
      put('\\', c == '\n' ? 'n' : 'r');
      ++i;
    } else if (c < 0x80) {  // another C0 control, or DEL
      put_u(c);
      ++i;
    } else if (const std::size_t length = unicode::sequence_length(text, i, true); length == 0) {
      put_x(c);
      ++i;
    } else {
      // A lone surrogate (WTF-8), a C1 control, U+2028 or U+2029 is escaped;
      // any other character stands as it is.
      const bool surrogate = c == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0;
      if (surrogate || breaks_lines(text, i, length)) put_u(unicode::decode_sequence(text, i, length));
      else copy(i, length);
      i += length;
    }
  }
  return size;
}

}  // namespace

bool escape_for_log(std::string_view text, std::string& out) {
  const std::size_t first = first_escape(text, 0);
  if (first == text.size()) return false;
  // Measured first and written in place: an escape is up to six times the
  // byte it stands for, and a string grown by doubling would hold twice
  // what it needs.
  const std::size_t start = out.size();
  out.resize(start + first + escape_pass<false>(text, first, nullptr));
  std::memcpy(out.data() + start, text.data(), first);
  escape_pass<true>(text, first, out.data() + start + first);
  return true;
}

namespace {

// One character, or a byte that starts none, at `i` that is not part of a
// run of printable ASCII: its escape or the character itself, as escape_pass
// writes it, at `out`, which has room for six bytes. Moves `i` past it and
// returns the bytes written.
std::size_t escape_unit(std::string_view text, std::size_t& i, char* out) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  const auto put_u = [out](char32_t unit) -> std::size_t {  // \uXXXX
    out[0] = '\\';
    out[1] = 'u';
    out[2] = hex_digits[(unit >> 12) & 15];
    out[3] = hex_digits[(unit >> 8) & 15];
    out[4] = hex_digits[(unit >> 4) & 15];
    out[5] = hex_digits[unit & 15];
    return 6;
  };
  if (c == '\n' || c == '\r') {
    out[0] = '\\';
    out[1] = c == '\n' ? 'n' : 'r';
    ++i;
    return 2;
  }
  if (c < 0x80) {  // another C0 control, or DEL
    ++i;
    return put_u(c);
  }
  const std::size_t length = unicode::sequence_length(text, i, true);
  if (length == 0) {  // \xNN
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex_digits[c >> 4];
    out[3] = hex_digits[c & 15];
    ++i;
    return 4;
  }
  const bool surrogate = c == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0;
  const std::size_t at = i;
  i += length;
  if (surrogate || breaks_lines(text, at, length)) return put_u(unicode::decode_sequence(text, at, length));
  std::memcpy(out, text.data() + at, length);
  return length;
}

}  // namespace

EscapedSize escaped_size(std::string_view text) {
  // As escape_for_log goes: the start that needs no escape whole, then
  // escape_pass's steps, counting instead of writing.
  const std::size_t n = text.size();
  std::size_t i = first_escape(text, 0);
  EscapedSize size{i, unicode::count_code_points(text.substr(0, i))};
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 0x20 && c < 0x7F) || c == '\t') {
      const std::size_t run = plain_run(text.substr(i));
      size.bytes += run;
      size.characters += run;
      i += run;
    } else if (c == '\n' || c == '\r') {
      size.bytes += 2;
      size.characters += 2;
      ++i;
    } else if (c < 0x80) {
      size.bytes += 6;
      size.characters += 6;
      ++i;
    } else if (const std::size_t length = unicode::sequence_length(text, i, true); length == 0) {
      size.bytes += 4;
      size.characters += 4;
      ++i;
    } else {
      const bool surrogate = c == 0xED && static_cast<unsigned char>(text[i + 1]) >= 0xA0;
      if (surrogate || breaks_lines(text, i, length)) {
        size.bytes += 6;
        size.characters += 6;
      } else {
        size.bytes += length;
        size.characters += 1;
      }
      i += length;
    }
  }
  return size;
}

std::size_t LogEscapeStream::fill(char* out, std::size_t room) {
  std::size_t put = 0;
  const auto copy = [&](const char* from, std::size_t count) {
    std::memcpy(out + put, from, count);
    put += count;
  };
  const auto take_held = [&] {
    const std::size_t count = std::min(room - put, held_size_ - held_at_);
    copy(held_ + held_at_, count);
    held_at_ += count;
  };
  take_held();
  // The start that needs no escape goes as it is, as escape_for_log copies it.
  if (!verbatim_known_) {
    verbatim_end_ = first_escape(text_, 0);
    verbatim_known_ = true;
  }
  if (at_ < verbatim_end_) {
    const std::size_t count = std::min(room - put, verbatim_end_ - at_);
    copy(text_.data() + at_, count);
    at_ += count;
  }
  while (put < room && at_ < text_.size()) {
    const unsigned char c = static_cast<unsigned char>(text_[at_]);
    if ((c >= 0x20 && c < 0x7F) || c == '\t') {
      // Only as far as the buffer goes: a run of megabytes is not searched
      // again for every buffer.
      const std::size_t run = plain_run(text_.substr(at_, room - put));
      copy(text_.data() + at_, run);
      at_ += run;
    } else if (room - put >= 6) {
      put += escape_unit(text_, at_, out + put);
    } else {
      held_size_ = escape_unit(text_, at_, held_);
      held_at_ = 0;
      take_held();
    }
  }
  return put;
}

namespace {

// A piece of a log entry's message: a text to escape, or one that stands as
// it is (the line feeds between the lines of log_lines).
struct Piece {
  std::string_view text;
  bool escaped;
};

// Whether a message of `raw` bytes may show in the log as more than one of
// the writer's chunks: an escape is at most six bytes for one.
bool may_pass_a_chunk(std::uint64_t raw) { return raw > rotating_log::stream_chunk_size / 6; }

// Writes the message through the writer's streamed entry when what the log
// shows of it is longer than a chunk, and returns whether it did: the escaped
// form of a request of many megabytes is never held whole, whatever it grows
// to. The lengths are measured first, for the size rule, then the pieces are
// escaped again as the writer asks for them.
bool log_in_chunks(rotating_log::FileWriter& file, Level at, std::string_view name, std::span<const Piece> pieces) {
  rotating_log::MessageSource message;
  for (const Piece& piece : pieces) {
    if (piece.escaped) {
      const EscapedSize size = escaped_size(piece.text);
      message.bytes += size.bytes;
      message.characters += size.characters;
    } else {
      message.bytes += piece.text.size();
      message.characters += unicode::count_code_points(piece.text);
      message.line_feeds += static_cast<std::uint64_t>(std::count(piece.text.begin(), piece.text.end(), '\n'));
    }
  }
  if (message.bytes <= rotating_log::stream_chunk_size) return false;
  std::size_t current = 0;                // the piece being written
  std::size_t offset = 0;                 // how far into it, for one that is not escaped
  std::optional<LogEscapeStream> stream;  // for one that is, once begun
  message.fill = [&](std::span<char> buffer) {
    std::size_t put = 0;
    while (put < buffer.size() && current < pieces.size()) {
      const Piece& piece = pieces[current];
      char* const out = buffer.data() + put;
      const std::size_t room = buffer.size() - put;
      bool finished;
      if (piece.escaped) {
        if (!stream) stream.emplace(piece.text);
        put += stream->fill(out, room);
        finished = stream->done();
      } else {
        const std::size_t count = std::min(room, piece.text.size() - offset);
        std::memcpy(out, piece.text.data() + offset, count);
        put += count;
        offset += count;
        finished = offset == piece.text.size();
      }
      if (finished) {
        ++current;
        offset = 0;
        stream.reset();
      }
    }
  };
  file.write_streamed(at, name, message);
  return true;
}

}  // namespace

void Logger::log(Level at, std::initializer_list<std::string_view> parts) const {
  if (!file || !is_enabled_for(at)) return;
  const std::span<const std::string_view> given(parts.begin(), parts.size());
  // Most lines need no escape: their parts go to the file as they are.
  bool plain = true;
  for (std::string_view part : given) plain = plain && first_escape(part, 0) == part.size();
  if (plain) {
    file->write(at, name, given);
    return;
  }
  std::uint64_t raw = 0;
  for (std::string_view part : given) raw += part.size();
  if (may_pass_a_chunk(raw)) {
    std::vector<Piece> pieces;
    pieces.reserve(given.size());
    for (std::string_view part : given) pieces.push_back({part, true});
    if (log_in_chunks(*file, at, name, pieces)) return;
  }
  std::vector<std::string> escaped(given.size());
  std::vector<std::string_view> views(given.begin(), given.end());
  for (std::size_t i = 0; i < views.size(); ++i)
    if (escape_for_log(given[i], escaped[i])) views[i] = escaped[i];
  file->write(at, name, views);
}

void Logger::log_printable(Level at, std::initializer_list<std::string_view> parts) const {
  if (!file || !is_enabled_for(at)) return;
  file->write(at, name, std::span<const std::string_view>(parts.begin(), parts.size()));
}

void Logger::log_lines(Level at, std::initializer_list<std::string_view> lines) const {
  if (!file || !is_enabled_for(at)) return;
  std::uint64_t raw = 0;
  for (std::string_view line : lines) raw += line.size() + 1;
  if (may_pass_a_chunk(raw)) {
    // A line feed before each line that follows a line with text, as below.
    std::vector<Piece> pieces;
    bool any_text = false;
    for (std::string_view line : lines) {
      if (any_text) pieces.push_back({"\n", false});
      pieces.push_back({line, true});
      any_text = any_text || !line.empty();
    }
    if (log_in_chunks(*file, at, name, pieces)) return;
  }
  std::string message;
  for (std::string_view line : lines) {
    if (!message.empty()) message += '\n';
    if (!escape_for_log(line, message)) message.append(line);
  }
  file->write(at, name, message);
}

Thresholds thresholds_for(const char* env_value) {
  if (env_value == nullptr) return {Level::debug, Level::debug};
  const std::string name = level_upper(env_value);
  struct Entry {
    std::string_view name;
    Thresholds thresholds;
  };
  static constexpr std::array<Entry, 8> table = {{
      {"DEBUG", {Level::debug, Level::debug}},
      {"INFO", {Level::info, Level::info}},
      {"WARNING", {Level::warning, Level::warning}},
      {"WARN", {Level::warning, Level::warning}},
      {"ERROR", {Level::error, Level::error}},
      {"CRITICAL", {Level::critical, Level::critical}},
      {"FATAL", {Level::critical, Level::critical}},
      // No threshold of its own: the logger falls back to the process-wide
      // default, WARNING, while the file writer lets everything through.
      {"NOTSET", {Level::warning, Level::notset}},
  }};
  for (const auto& entry : table)
    if (entry.name == name) return entry.thresholds;
  // A name of no level keeps the documented default rather than stopping the host.
  return {Level::debug, Level::debug};
}

void configure_logger(Logger& logger, const std::string& log_file_path) {
  const Thresholds thresholds = thresholds_for(std::getenv("KESTRIX_LOGLEVEL"));
  logger.level = thresholds.logger;
  auto file = std::make_unique<rotating_log::FileWriter>(log_file_path, rotating_log::default_max_bytes,
                                                         rotating_log::default_backup_count);
  file->set_level(thresholds.writer);
  logger.file = std::move(file);
  shared_logger = &logger;
}

Logger& get_logger() {
  if (shared_logger == nullptr) throw std::logic_error("the logger has not been configured");
  return *shared_logger;
}

}  // namespace logging
