#include "utility.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "backend.h"
#include "os.h"
#include "unicode.h"

namespace utility {

// ---- Log -------------------------------------------------------------------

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
  std::size_t current = 0;  // the piece being written
  std::size_t offset = 0;  // how far into it, for one that is not escaped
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

// ---- Platform routing ------------------------------------------------------

namespace {

// The back end that serves the running system, or none.
const backend::Backend* serving() {
  const std::string system = running_system_name();
  for (std::string_view name : {"Windows", "Darwin", "Linux"})
    if (system == name && backend::native.serves == name) return &backend::native;
  return nullptr;
}

[[noreturn]] void not_implemented() {
  throw std::runtime_error("Not implemented for " + std::string(backend::native.platform_id));
}

}  // namespace

std::string running_system_name() { return backend::native.system_name(); }

std::vector<std::string> get_supported_schemes() {
  if (const backend::Backend* b = serving()) return b->supported_schemes();
  not_implemented();
}

ProtocolList get_protocols_internal(const std::string& major_version, const std::string& opener_mask) {
  if (const backend::Backend* b = serving()) return b->protocols(major_version, opener_mask);
  not_implemented();
}

std::string run_protocol(const std::string& protocol_name, std::string&& url) {
  if (running_system_name() == "Windows" && backend::native.run_protocol != nullptr)
    return backend::native.run_protocol(protocol_name, std::move(url));
  return "Not needed";
}

void wait_for_launches() {
  if (backend::native.wait_for_launches != nullptr) backend::native.wait_for_launches();
}

// ---- Version arithmetic ----------------------------------------------------

namespace {

// Splits at every "." (an empty text is one empty part).
std::vector<std::string_view> split_parts(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::string whole_number_or_throw(std::string_view text) {
  std::string number = parse_whole_number(text);
  if (number.empty())
    throw std::invalid_argument("'" + std::string(text) + "' is not a whole number");
  return number;
}

}  // namespace

std::string parse_whole_number(std::string_view text) {
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) cps.push_back(unicode::next_code_point(text, i));
  std::size_t begin = 0, end = cps.size();
  while (begin < end && unicode::is_white_space(cps[begin])) ++begin;
  while (end > begin && unicode::is_white_space(cps[end - 1])) --end;
  bool negative = false;
  if (begin < end && (cps[begin] == '+' || cps[begin] == '-')) negative = cps[begin++] == '-';
  if (begin == end) return {};
  std::string digits;
  for (std::size_t k = begin; k < end; ++k) {
    const int d = unicode::decimal_value(cps[k]);
    if (d >= 0) {
      digits += static_cast<char>('0' + d);
    } else if (cps[k] != '_' || k == begin || k + 1 == end || unicode::decimal_value(cps[k - 1]) < 0 ||
               unicode::decimal_value(cps[k + 1]) < 0) {
      return {};  // an underscore may only stand between two digits
    }
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  return negative ? "-" + digits : digits;
}

int compare_whole_numbers(std::string_view a, std::string_view b) {
  const bool neg_a = !a.empty() && a[0] == '-';
  const bool neg_b = !b.empty() && b[0] == '-';
  if (neg_a != neg_b) return neg_a ? -1 : 1;
  const std::string_view ma = neg_a ? a.substr(1) : a;
  const std::string_view mb = neg_b ? b.substr(1) : b;
  int magnitude = ma.size() != mb.size() ? (ma.size() < mb.size() ? -1 : 1) : (ma < mb ? -1 : ma > mb ? 1 : 0);
  return neg_a ? -magnitude : magnitude;
}

std::string get_major_version(std::string_view version) {
  return std::string(version.substr(0, version.find('.')));
}

int version_compare(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = split_parts(a);
  std::vector<std::string_view> pb = split_parts(b);
  while (pa.size() < pb.size()) pa.push_back("0");
  while (pb.size() < pa.size()) pb.push_back("0");
  std::vector<std::string> na, nb;
  for (auto part : pa) na.push_back(whole_number_or_throw(part));
  for (auto part : pb) nb.push_back(whole_number_or_throw(part));
  for (std::size_t k = 0; k < na.size(); ++k) {
    const int c = compare_whole_numbers(na[k], nb[k]);
    if (c != 0) return c;
  }
  return 0;
}

std::string get_highest_protocol(const ProtocolList& protocols) {
  // The scheme number is what follows the first three characters (not bytes).
  auto scheme_number = [](std::string_view name) {
    std::size_t i = 0;
    for (int k = 0; k < 3 && i < name.size(); ++k) unicode::next_code_point(name, i);
    return whole_number_or_throw(name.substr(i));
  };
  std::string best = "dav0";
  std::string best_number = scheme_number(best);
  for (const auto& record : protocols) {
    std::string number = scheme_number(record.protocol);
    if (compare_whole_numbers(number, best_number) > 0) {
      best = record.protocol;
      best_number = std::move(number);
    }
  }
  return best;
}

// ---- JSON ------------------------------------------------------------------

std::string to_json(const json::Value& value) { return json::dump(value); }

json::Value to_value(const ProtocolList& protocols) {
  json::Array records;
  records.reserve(protocols.size());
  for (const auto& record : protocols)
    records.emplace_back(json::Object{{"version", record.version}, {"protocol", record.protocol}});
  return records;
}

std::string to_json(const ProtocolList& protocols) { return json::dump(to_value(protocols)); }

// ---- Start-up helpers of the host -----------------------------------------

namespace {

// Makes the missing folders of `folder`, each one the user's alone: the log
// they lead to holds whole requests.
std::error_code create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder, ec) || ec) return ec;
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (ec = create_private_folders(parent); ec) return ec;
  }
  // Someone else may have made it meanwhile.
  if (const int error = os::make_private_folder(folder.string()); error != 0 && error != EEXIST)
    return std::error_code(error, std::generic_category());
  return {};
}

}  // namespace

std::string create_folder_if_not_exist(const std::string& path) {
  const std::size_t cut = path.find_last_of(os::path_separators());
  std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
  if (!folder.empty() && folder[0] == '~') {
    const std::optional<std::string> home = os::environment("HOME");
    if (!home) throw std::runtime_error("Can't expand '~': HOME is not set");
    folder = *home + folder.substr(1);
  }
  if (folder.empty()) throw std::runtime_error("Can't create log folder '': No such file or directory");
  if (const std::error_code ec = create_private_folders(std::filesystem::path(std::u8string(folder.begin(), folder.end()))))
    throw std::runtime_error("Can't create log folder '" + folder + "': " + ec.message());
  return folder;
}

std::map<std::string, std::string> get_product_info(const std::string& file_name) {
  static constexpr std::array<const char*, 12> properties = {
      "Comments",       "InternalName",   "ProductName",     "CompanyName",
      "LegalCopyright", "ProductVersion", "FileDescription", "LegalTrademarks",
      "PrivateBuild",   "FileVersion",    "OriginalFilename", "SpecialBuild",
  };
  std::map<std::string, std::string> info;
  const std::optional<std::string> resource = os::version_resource(file_name);
  if (!resource) return info;
  const auto translation = os::version_translation(*resource);
  if (!translation) return info;
  char table[16];
  std::snprintf(table, sizeof table, "%04X%04X", translation->first, translation->second);
  for (const char* property : properties) {
    // A property that the string table lacks is not a failed read: the shipped
    // resource lacks four of them, and the identity behind them is still needed.
    std::optional<std::string> value =
        os::version_string(*resource, std::string("\\StringFileInfo\\") + table + "\\" + property);
    if (value) info[property] = std::move(*value);
  }
  return info;
}

void configure_io() { os::binary_standard_streams(); }

}  // namespace utility
