#include "json.h"
#include "unicode.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif
// Compilers that build a function for AVX2 within a program for plain
// x86-64 pick it at run time, where the processor has it.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define JSON_AVX2 1
#include <immintrin.h>
#endif

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <system_error>

// Floating-point <charconv> is still missing from some standard libraries
// (older libc++). There the C conversions serve; they use the decimal point
// of the "C" locale, which the host never leaves.
#if defined(__cpp_lib_to_chars) && !defined(JSON_NO_FLOAT_CHARCONV)
#define JSON_FLOAT_CHARCONV 1
#endif

namespace json {

// ---- Value -----------------------------------------------------------------

namespace {

[[noreturn]] void wrong_kind(const char* wanted) { throw std::logic_error(std::string("json value is not ") + wanted); }

}  // namespace

bool Value::as_bool() const {
  if (kind() != Kind::boolean) wrong_kind("a boolean");
  return std::get<bool>(data_);
}

const Integer& Value::as_integer() const {
  if (kind() != Kind::integer) wrong_kind("an integer");
  return std::get<Integer>(data_);
}

double Value::as_real() const {
  if (kind() != Kind::real) wrong_kind("a real number");
  return std::get<double>(data_);
}

const std::string& Value::as_string() const {
  if (kind() != Kind::string) wrong_kind("a string");
  return std::get<std::string>(data_);
}

const Array& Value::as_array() const {
  if (kind() != Kind::array) wrong_kind("an array");
  return std::get<Array>(data_);
}

Array& Value::as_array() {
  if (kind() != Kind::array) wrong_kind("an array");
  return std::get<Array>(data_);
}

const Object& Value::as_object() const {
  if (kind() != Kind::object) wrong_kind("an object");
  return std::get<Object>(data_);
}

Object& Value::as_object() {
  if (kind() != Kind::object) wrong_kind("an object");
  return std::get<Object>(data_);
}

const Value* Value::find(std::string_view key) const {
  if (kind() != Kind::object) return nullptr;
  for (const auto& [name, value] : std::get<Object>(data_)) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Value::Kind::real) {
    const double x = std::get<double>(a.data_);
    const double y = std::get<double>(b.data_);
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  return a.data_ == b.data_;
}

// ---- UTF-8 -----------------------------------------------------------------

namespace {
inline unsigned char byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
inline bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

[[noreturn]] void fail_utf8(std::string_view text, std::size_t position, unicode::Fault fault) {
  const char* digits = "0123456789abcdef";
  const unsigned b = byte_at(text, position);
  const char hex[] = {'0', 'x', digits[b >> 4], digits[b & 15], '\0'};
  throw ParseError("Text is not valid UTF-8: at byte " + std::to_string(position) + " (" + hex + "), " +
                   std::string(unicode::fault_text(fault)));
}
}  // namespace

// The whole text is checked before parsing, so that bad bytes anywhere are
// reported as such rather than as a syntax error that happens to come first.
void check_utf8(std::string_view text) {
  const std::optional<unicode::Invalid> invalid = unicode::find_invalid_utf8(text);
  if (invalid) fail_utf8(text, invalid->position, invalid->fault);
}

namespace {

#ifdef JSON_AVX2
bool has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

// The bytes of `v` that end a plain run of a string's text: '"', '\\', a
// control, DEL or a byte above ASCII (as signed bytes, the controls and the
// bytes above ASCII are those below the blank).
__attribute__((target("avx2"))) inline __m256i string_run_ends(__m256i v) {
  const __m256i quote = _mm256_set1_epi8('"'), backslash = _mm256_set1_epi8('\\'), blank = _mm256_set1_epi8(0x20),
                del = _mm256_set1_epi8(0x7F);
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)),
                         _mm256_or_si256(_mm256_cmpgt_epi8(blank, v), _mm256_cmpeq_epi8(v, del)));
}

// Cursor::plain_string_run, 32 bytes at a time while 32 remain: the first
// byte at or after `run` that ends the run, or where fewer than 32 remain.
__attribute__((target("avx2"))) std::size_t plain_string_run_avx2(const char* p, std::size_t run, std::size_t n) {
  while (run + 64 <= n) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + run));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + run + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(string_run_ends(v), string_run_ends(w))) != 0) break;
    run += 64;
  }
  while (run + 32 <= n) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + run));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(string_run_ends(v)));
    if (mask != 0) return run + static_cast<std::size_t>(std::countr_zero(mask));
    run += 32;
  }
  return run;
}
#endif

// ---- Reader ----------------------------------------------------------------

// Finds an object's earlier entry for a key in constant time once the object
// has grown past a handful of keys, so that large objects parse in linear time.
class KeyIndex {
 public:
  // Index of `key` in `object`, or npos.
  std::size_t find(const Object& object, std::string_view key) {
    if (object.size() <= small) {
      for (std::size_t i = 0; i < object.size(); ++i) {
        if (object[i].first == key) return i;
      }
      return npos;
    }
    if (indexed_ < object.size()) rebuild(object);
    const std::size_t mask = slots_.size() - 1;
    const std::size_t hash = std::hash<std::string_view>{}(key);
    last_hash_ = hash;
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      const Slot entry = slots_[slot];
      if (entry.tag == 0) return npos;
      // The tag spares a look at the entry's key, far away in memory, for most other keys.
      if (entry.tag == tag && object[entry.index].first == key) return entry.index;
    }
  }

  // Records that `object`'s last entry was just added.
  void added(const Object& object) {
    if (object.size() <= small || indexed_ + 1 != object.size()) return;
    if (object.size() * 10 > slots_.size() * 7) {  // keep probe chains short
      rebuild(object);
    } else {
      insert(last_hash_, object.size() - 1);  // find() hashed this key just before
      indexed_ = object.size();
    }
  }

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  static constexpr std::size_t small = 8;

  struct Slot {
    std::uint32_t tag = 0;  // bits of the key's hash, never 0 when in use
    std::uint32_t index = 0;
  };

  // Bits of the hash that the slot number mostly does not use.
  static std::uint32_t tag_of(std::size_t hash) {
    const std::uint64_t h = hash;
    return static_cast<std::uint32_t>((h >> 32) ^ (h >> 11)) | 1;
  }

  void rebuild(const Object& object) {
    std::size_t capacity = 32;
    while (capacity < object.size() * 2) capacity *= 2;
    slots_.assign(capacity, Slot{});
    for (std::size_t i = 0; i < object.size(); ++i) insert(std::hash<std::string_view>{}(object[i].first), i);
    indexed_ = object.size();
  }

  void insert(std::size_t hash, std::size_t index) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash & mask;
    while (slots_[slot].tag != 0) slot = (slot + 1) & mask;
    slots_[slot] = Slot{tag_of(hash), static_cast<std::uint32_t>(index)};
  }

  std::vector<Slot> slots_;
  std::size_t indexed_ = 0;
  std::size_t last_hash_ = 0;
};

// One array or object under construction.
struct Frame {
  bool is_object = false;
  Array array;
  Object object;
  std::string key;  // the key whose value is being read
  KeyIndex index;
};

// The place in the text, and what both readers share: blanks, the words and
// numbers of JSON, strings, and failures that say where they are.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

 protected:
  static void put(std::string* out, char c) {
    if (out) *out += c;
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t') {
        if (c != '\n' && c != '\r') break;
        printable_ = false;
      }
      ++pos_;
    }
  }

  [[noreturn]] void fail(const std::string& what) const { fail_at(what, pos_); }

  // Line and column count characters, as a reader of the decoded text sees them.
  [[noreturn]] void fail_at(const std::string& what, std::size_t at) const {
    std::size_t line = 1, chars = 0, line_start_chars = 0;
    for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
      const unsigned char c = byte_at(text_, i);
      if (is_continuation(c)) continue;
      ++chars;
      if (c == '\n') {
        ++line;
        line_start_chars = chars;
      }
    }
    throw ParseError(what + ": line " + std::to_string(line) + " column " +
                     std::to_string(chars - line_start_chars + 1));
  }

  bool match(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Where a number stands, as the reader's rules take it.
  struct Number {
    std::size_t start;      // its first character
    std::size_t int_start;  // its integer digits, without the sign
    std::size_t int_end;
    bool negative;
    bool real;  // a fraction or an exponent follows
  };

  Number scan_number() {
    Number n{pos_, 0, 0, false, false};
    if (peek() == '-') {
      n.negative = true;
      ++pos_;
    }
    if (!digit(peek())) {
      pos_ = n.start;
      fail("Expecting value");
    }
    n.int_start = pos_;
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit(peek())) ++pos_;
    }
    n.int_end = pos_;
    if (peek() == '.' && pos_ + 1 < text_.size() && digit(text_[pos_ + 1])) {
      n.real = true;
      ++pos_;
      while (digit(peek())) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      std::size_t p = pos_ + 1;
      if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) ++p;
      if (p < text_.size() && digit(text_[p])) {
        n.real = true;
        pos_ = p;
        while (digit(peek())) ++pos_;
      }
    }
    return n;
  }

  // Out-of-range results go to infinity or zero, as a decimal-to-float
  // conversion that never raises does.
  static double to_double(std::string_view number) {
#ifndef JSON_FLOAT_CHARCONV
    char small[64];
    std::string large;
    const char* z = small;
    if (number.size() < sizeof small) {
      std::memcpy(small, number.data(), number.size());
      small[number.size()] = '\0';
    } else {
      large.assign(number);
      z = large.c_str();
    }
    return std::strtod(z, nullptr);  // already infinity or zero out of range
#else
    double result = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), result);
    (void)end;
    if (error == std::errc()) return result;
    const bool negative = number.front() == '-';
    // Decimal exponent of the first non-zero digit decides overflow or underflow.
    std::size_t i = negative ? 1 : 0;
    long long position = 0;  // digits before the point, less leading zeros
    bool seen_point = false, seen_digit = false;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
      if (number[i] == '.') {
        seen_point = true;
        continue;
      }
      if (!seen_digit && number[i] == '0') {
        if (seen_point) --position;
        continue;
      }
      if (!seen_digit) seen_digit = true;
      if (!seen_point) ++position;
    }
    long long exponent = 0;
    bool exponent_negative = false;
    if (i < number.size()) {
      ++i;
      if (number[i] == '+' || number[i] == '-') exponent_negative = number[i++] == '-';
      for (; i < number.size(); ++i) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
      }
    }
    const long long magnitude = position + (exponent_negative ? -exponent : exponent);
    const double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
#endif
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits at `at`, or -1.
  long read_hex4(std::size_t at) const {
    if (at + 4 > text_.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(text_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // True when one of the eight bytes is '"', '\\', below U+0020, DEL or not ASCII.
  static bool special8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    const std::uint64_t found =
        ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w) | (w + ones) | w;
    return (found & highs) != 0;
  }

  // The first byte at or after `run` that ends a plain run of a string's
  // text: '"', '\\', a control, DEL or a byte above ASCII; or the text's end.
  std::size_t plain_string_run(std::size_t run) const {
    const std::size_t n = text_.size();
    const char* p = text_.data();
#ifdef JSON_AVX2
    // Only where the run may be long: a short string is done before the wider path pays off.
    if (n - run >= 256 && has_avx2()) run = plain_string_run_avx2(p, run, n);
#endif
#ifdef __SSE2__
    // Sixteen bytes at a time where the processor has it, four such blocks
    // to a test: long strings (a request of many megabytes is one) cost
    // little more than a copy.
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), blank = _mm_set1_epi8(0x20),
                  del = _mm_set1_epi8(0x7F);
    const auto hits = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
      // As signed bytes, the controls and the bytes above ASCII are those below the blank.
      return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                          _mm_or_si128(_mm_cmplt_epi8(v, blank), _mm_cmpeq_epi8(v, del)));
    };
    while (run + 64 <= n) {
      const __m128i any =
          _mm_or_si128(_mm_or_si128(hits(run), hits(run + 16)), _mm_or_si128(hits(run + 32), hits(run + 48)));
      if (_mm_movemask_epi8(any) != 0) break;
      run += 64;
    }
    while (run + 16 <= n) {
      const int mask = _mm_movemask_epi8(hits(run));
      if (mask != 0) return run + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
      run += 16;
    }
#endif
    while (run + 8 <= n && !special8(p + run)) run += 8;
    while (run < n) {
      const unsigned char c = byte_at(text_, run);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) break;
      ++run;
    }
    return run;
  }

  // Reads the string whose opening quote is at pos_ and appends its content
  // to `*out`, or only checks it when `out` is null. Bytes above ASCII are
  // checked as strict UTF-8 on the way and copied as they are, so that a
  // text need not be checked before it is scanned.
  void read_string(std::string* out) {
    const std::size_t begin = pos_++;
    const std::size_t n = text_.size();
    std::size_t kept = pos_;  // the first byte not yet appended
    for (;;) {
      pos_ = plain_string_run(pos_);
      if (pos_ >= n) fail_at("Unterminated string", begin);
      unsigned char c = byte_at(text_, pos_);
      if (c >= 0x7F) {
        printable_ = false;
        // DEL and characters above ASCII, as many as stand together.
        do {
          std::size_t length = 1;
          if (c > 0x7F) {
            unicode::Fault fault = unicode::Fault::invalid_start;
            length = unicode::sequence_length(text_, pos_, false, &fault);
            if (length == 0) fail_utf8(text_, pos_, fault);
          }
          pos_ += length;
        } while (pos_ < n && (c = byte_at(text_, pos_)) >= 0x7F);
        continue;
      }
      if (out) out->append(text_.data() + kept, pos_ - kept);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) fail("Invalid control character in a string");
      // A backslash escape.
      if (pos_ + 1 >= n) fail_at("Unterminated string", begin);
      const char e = text_[pos_ + 1];
      switch (e) {
        case '"': put(out, '"'); break;
        case '\\': put(out, '\\'); break;
        case '/': put(out, '/'); break;
        case 'b': put(out, '\b'); break;
        case 'f': put(out, '\f'); break;
        case 'n': put(out, '\n'); break;
        case 'r': put(out, '\r'); break;
        case 't': put(out, '\t'); break;
        case 'u': {
          const long unit = read_hex4(pos_ + 2);
          if (unit < 0) fail("Invalid \\uXXXX escape");
          std::uint32_t cp = static_cast<std::uint32_t>(unit);
          pos_ += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < n && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
            const long second = read_hex4(pos_ + 2);
            if (second >= 0xDC00 && second <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(second) - 0xDC00);
              pos_ += 6;
            }
          }
          if (out) unicode::append_utf8(*out, cp);
          kept = pos_;
          continue;
        }
        default: fail("Invalid \\escape");
      }
      pos_ += 2;
      kept = pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  bool printable_ = true;  // nothing but printable ASCII and TAB read so far
};

class Reader : public Cursor {
 public:
  using Cursor::Cursor;

  Value run() {
    std::vector<Frame> stack;
    stack.reserve(16);
    Value value;
    skip_space();
    for (;;) {
      // Read one value; containers push a frame and read their first member.
      const char c = peek();
      if (c == '[' || c == '{') {
        if (stack.size() >= max_depth) {
          fail("Arrays and objects nested too deeply (more than " + std::to_string(max_depth) + " levels)");
        }
        ++pos_;
        stack.emplace_back();
        Frame& frame = stack.back();
        frame.is_object = c == '{';
        skip_space();
        if (frame.is_object) {
          if (peek() == '}') {
            ++pos_;
            value = Value(Object{});
            stack.pop_back();
          } else {
            read_key(frame);
            continue;
          }
        } else {
          if (peek() == ']') {
            ++pos_;
            value = Value(Array{});
            stack.pop_back();
          } else {
            continue;
          }
        }
      } else {
        value = read_scalar();
      }

      // Hand the finished value to its container; close containers that end.
      for (;;) {
        if (stack.empty()) {
          skip_space();
          if (pos_ != text_.size()) fail("Extra data");
          return value;
        }
        Frame& frame = stack.back();
        if (frame.is_object) {
          const std::size_t earlier = frame.index.find(frame.object, frame.key);
          if (earlier == KeyIndex::npos) {
            frame.object.emplace_back(frame.key, std::move(value));
            frame.index.added(frame.object);
          } else {
            frame.object[earlier].second = std::move(value);
          }
        } else {
          frame.array.push_back(std::move(value));
        }
        skip_space();
        const char next = peek();
        if (next == ',') {
          ++pos_;
          skip_space();
          if (frame.is_object) read_key(frame);
          break;
        }
        if (next == (frame.is_object ? '}' : ']')) {
          ++pos_;
          value = frame.is_object ? Value(std::move(frame.object)) : Value(std::move(frame.array));
          stack.pop_back();
          continue;
        }
        fail("Expecting ',' delimiter");
      }
    }
  }

 private:
  void read_key(Frame& frame) {
    if (peek() != '"') fail("Expecting property name enclosed in double quotes");
    frame.key.clear();
    read_string(&frame.key);
    skip_space();
    if (peek() != ':') fail("Expecting ':' delimiter");
    ++pos_;
    skip_space();
  }

  Value read_scalar() {
    const char c = peek();
    if (c == '"') {
      std::string s;
      read_string(&s);
      return Value(std::move(s));
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-' && match("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
      return read_number();
    }
    if (match("true")) return Value(true);
    if (match("false")) return Value(false);
    if (match("null")) return Value(nullptr);
    if (match("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
    if (match("Infinity")) return Value(std::numeric_limits<double>::infinity());
    fail("Expecting value");
  }

  Value read_number() {
    const Number n = scan_number();
    if (!n.real) {
      std::string digits(text_.substr(n.int_start, n.int_end - n.int_start));
      if (n.negative && digits != "0") digits.insert(digits.begin(), '-');
      return Value(Integer{std::move(digits)});
    }
    return Value(to_double(text_.substr(n.start, pos_ - n.start)));
  }
};

// Reads as Reader does, by the same rules and with the same failures, but
// builds nothing: it keeps one entry per open array or object, and notes
// where the wanted members of a top-level object stand.
class Scanner : public Cursor {
 public:
  using Cursor::Cursor;

  // After run(): whether the text held nothing but printable ASCII and TAB.
  bool printable() const { return printable_; }

  Value::Kind run(std::span<Field> fields) {
    struct Open {
      bool is_object;
      std::size_t start;
    };
    std::vector<Open> stack;
    stack.reserve(16);
    Value::Kind top = Value::Kind::null;
    skip_space();
    for (;;) {
      // Read one value; containers push an entry and read their first member.
      std::size_t begin = pos_;
      const char c = peek();
      if (c == '[' || c == '{') {
        if (stack.size() >= max_depth) {
          fail("Arrays and objects nested too deeply (more than " + std::to_string(max_depth) + " levels)");
        }
        if (stack.empty()) top = c == '{' ? Value::Kind::object : Value::Kind::array;
        ++pos_;
        stack.push_back({c == '{', begin});
        skip_space();
        if (peek() != (c == '{' ? '}' : ']')) {
          if (c == '{') read_key(stack.size() == 1, fields);
          continue;
        }
        ++pos_;
        stack.pop_back();
      } else {
        const Value::Kind kind = scan_scalar();
        if (stack.empty()) top = kind;
      }

      // A value ended; close the containers that end with it.
      for (;;) {
        if (stack.empty()) {
          skip_space();
          if (pos_ != text_.size()) fail("Extra data");
          return top;
        }
        const Open open = stack.back();
        if (stack.size() == 1 && open.is_object && member_ != nullptr) {
          member_->text = text_.substr(begin, pos_ - begin);  // the last value counts
          if (member_->first == std::string_view::npos) member_->first = key_at_;
        }
        skip_space();
        const char next = peek();
        if (next == ',') {
          ++pos_;
          skip_space();
          if (open.is_object) read_key(stack.size() == 1, fields);
          break;
        }
        if (next == (open.is_object ? '}' : ']')) {
          ++pos_;
          begin = open.start;
          stack.pop_back();
          continue;
        }
        fail("Expecting ',' delimiter");
      }
    }
  }

 private:
  void read_key(bool top_level, std::span<Field> fields) {
    if (peek() != '"') fail("Expecting property name enclosed in double quotes");
    const std::size_t start = pos_;
    read_string(nullptr);
    if (top_level) {
      key_at_ = start;
      member_ = nullptr;
      const std::string_view raw = text_.substr(start, pos_ - start);
      const std::string_view inner = raw.substr(1, raw.size() - 2);
      if (inner.find('\\') == std::string_view::npos) {
        for (Field& field : fields)
          if (field.key == inner) member_ = &field;
      } else {
        // A key whose text is longer than six bytes per character of the
        // longest wanted key (\uXXXX) cannot be one of them: it is never decoded.
        std::size_t longest = 0;
        for (const Field& field : fields) longest = std::max(longest, field.key.size());
        if (raw.size() <= 2 + 6 * longest) {
          const std::string key = string_value(raw);
          for (Field& field : fields)
            if (field.key == key) member_ = &field;
        }
      }
    }
    skip_space();
    if (peek() != ':') fail("Expecting ':' delimiter");
    ++pos_;
    skip_space();
  }

  Value::Kind scan_scalar() {
    const char c = peek();
    if (c == '"') {
      read_string(nullptr);
      return Value::Kind::string;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-' && match("-Infinity")) return Value::Kind::real;
      return scan_number().real ? Value::Kind::real : Value::Kind::integer;
    }
    if (match("true") || match("false")) return Value::Kind::boolean;
    if (match("null")) return Value::Kind::null;
    if (match("NaN") || match("Infinity")) return Value::Kind::real;
    fail("Expecting value");
  }

  Field* member_ = nullptr;  // the wanted member whose value is being read
  std::size_t key_at_ = 0;
};

// Reads one string literal that a reader has accepted.
class StringReader : public Cursor {
 public:
  using Cursor::Cursor;
  void run(std::string& out) { read_string(&out); }
};

void check_bom(std::string_view text) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
    throw ParseError("Unexpected UTF-8 BOM: line 1 column 1");
}

}  // namespace

Value parse(std::string_view text) {
  try {
    // The reader checks every byte above ASCII in the strings that hold it;
    // anywhere else such a byte is a syntax error.
    return parse_checked_utf8(text);
  } catch (const ParseError&) {
    // The reader stops at its first fault; bad bytes after it are still the failure to report.
    check_utf8(text);
    throw;
  }
}

Value parse_checked_utf8(std::string_view text) {
  check_bom(text);
  return Reader(text).run();
}

Value::Kind scan_checked_utf8(std::string_view text, std::span<Field> fields) {
  check_bom(text);
  return Scanner(text).run(fields);
}

Scanned scan(std::string_view text, std::span<Field> fields) {
  try {
    check_bom(text);
    Scanner scanner(text);
    const Value::Kind kind = scanner.run(fields);
    // Every byte above ASCII stood in a string, where it was checked.
    return {kind, scanner.printable()};
  } catch (const ParseError&) {
    // The scan stops at its first fault; bad bytes after it are still the failure to report.
    check_utf8(text);
    throw;
  }
}

std::string string_value(std::string_view text) {
  std::string out;
  string_value_to(out, text);
  return out;
}

void string_value_to(std::string& out, std::string_view text) {
  // Without a backslash the literal holds its text as it stands.
  const std::string_view inner = text.substr(1, text.size() - 2);
  if (inner.find('\\') == std::string_view::npos) {
    out.append(inner);
    return;
  }
  StringReader(text).run(out);
}

std::string compact(std::string_view text) {
  std::string out;
  compact_to(out, text);
  return out;
}

void compact_to(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  compact_prefix_to(out, text, std::string::npos);
}

std::size_t compact_prefix_to(std::string& out, std::string_view text, std::size_t limit) {
  std::size_t size = 0;
  const auto put = [&](char c) {
    if (size++ < limit) out += c;
  };
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      put(c);
      if (c == '\\' && i + 1 < text.size()) {
        put(text[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      put(c);
      in_string = c == '"';
    }
  }
  return size;
}

std::size_t string_value_prefix_to(std::string& out, std::string_view text, std::size_t limit) {
  const std::string_view inner = text.substr(1, text.size() - 2);
  std::size_t size = 0;
  const auto put = [&](std::string_view piece) {
    if (size < limit) out.append(piece.substr(0, limit - size));
    size += piece.size();
  };
  const auto hex4 = [&](std::size_t at) {
    std::uint32_t unit = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char h = inner[k];
      unit = unit * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return unit;
  };
  // Escapes decode as the readers decode them; the literal is one they accepted.
  for (std::size_t i = 0; i < inner.size();) {
    const std::size_t slash = std::min(inner.find('\\', i), inner.size());
    put(inner.substr(i, slash - i));
    if (slash == inner.size()) break;
    const char e = inner[slash + 1];
    if (e != 'u') {
      const char c = e == 'b' ? '\b' : e == 'f' ? '\f' : e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      put(std::string_view(&c, 1));
      i = slash + 2;
      continue;
    }
    std::uint32_t cp = hex4(slash + 2);
    i = slash + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= inner.size() && inner[i] == '\\' && inner[i + 1] == 'u') {
      const std::uint32_t second = hex4(i + 2);
      if (second >= 0xDC00 && second <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (second - 0xDC00);
        i += 6;
      }
    }
    std::string utf8;
    unicode::append_utf8(utf8, cp);
    put(utf8);
  }
  return size;
}

// ---- Writer ----------------------------------------------------------------

namespace {

const char hex_digits[] = "0123456789abcdef";

char* put_u_escape(char* at, std::uint32_t unit) {
  at[0] = '\\';
  at[1] = 'u';
  at[2] = hex_digits[(unit >> 12) & 15];
  at[3] = hex_digits[(unit >> 8) & 15];
  at[4] = hex_digits[(unit >> 4) & 15];
  at[5] = hex_digits[unit & 15];
  return at + 6;
}

// `d` in scientific notation with the fewest digits that read back as `d`.
std::size_t shortest_scientific(char* buf, std::size_t size, double d) {
#ifdef JSON_FLOAT_CHARCONV
  return static_cast<std::size_t>(std::to_chars(buf, buf + size, d, std::chars_format::scientific).ptr - buf);
#else
  for (int precision = 0; precision < 16; ++precision) {
    const int n = std::snprintf(buf, size, "%.*e", precision, d);
    if (std::strtod(buf, nullptr) == d) return static_cast<std::size_t>(n);
  }
  return static_cast<std::size_t>(std::snprintf(buf, size, "%.16e", d));
#endif
}

// Shortest digits that read back as the same double, laid out as the
// round-trip representation does: positional for decimal exponents -4 to 15,
// otherwise d.ddde+XX.
void dump_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[64];
  std::string_view sci(buf, shortest_scientific(buf, sizeof buf, d));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= -4 || point > 16) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
}

inline bool plain_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; }

// True when all eight bytes are plain_ascii.
inline bool plain8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  const std::uint64_t found =
      ((w - ones * 0x20) & ~w) | (w | (w + ones)) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
  return (found & highs) == 0;
}

// Collects escapes in a small buffer, so that a string full of them costs
// one append per kilobyte rather than one per character.
class EscapeBuffer {
 public:
  explicit EscapeBuffer(std::string& out) : out_(out) {}
  // Room for at least `size` bytes (at most 64) at the returned pointer.
  char* room(std::size_t size) {
    if (used_ + size > sizeof buf_) flush();
    return buf_ + used_;
  }
  void wrote(char* end) { used_ = static_cast<std::size_t>(end - buf_); }
  void put(const char* data, std::size_t size) {
    if (size > 64) {
      flush();
      out_.append(data, size);
    } else {
      char* at = room(size);
      std::memcpy(at, data, size);
      wrote(at + size);
    }
  }
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  char buf_[1024];
  std::size_t used_ = 0;
};

}  // namespace

void dump_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  EscapeBuffer buffer(out);
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run + 8 <= n && plain8(s.data() + run)) run += 8;
    while (run < n && plain_ascii(byte_at(s, run))) ++run;
    if (run > i) buffer.put(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = byte_at(s, i);
    char* at = buffer.room(12);
    char short_escape = 0;
    switch (c) {
      case '"': short_escape = '"'; break;
      case '\\': short_escape = '\\'; break;
      case '\n': short_escape = 'n'; break;
      case '\r': short_escape = 'r'; break;
      case '\t': short_escape = 't'; break;
      case '\b': short_escape = 'b'; break;
      case '\f': short_escape = 'f'; break;
      default: break;
    }
    if (short_escape) {
      at[0] = '\\';
      at[1] = short_escape;
      buffer.wrote(at + 2);
      ++i;
      continue;
    }
    const std::size_t length = c < 0x80 ? 1 : unicode::sequence_length(s, i, true);
    if (length == 0) {
      buffer.wrote(put_u_escape(at, c));  // a byte that is not UTF-8 stands for itself
      ++i;
      continue;
    }
    const std::uint32_t cp = unicode::decode_sequence(s, i, length);
    if (cp >= 0x10000) {
      at = put_u_escape(at, 0xD800 + ((cp - 0x10000) >> 10));
      at = put_u_escape(at, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      at = put_u_escape(at, cp);
    }
    buffer.wrote(at);
    i += length;
  }
  buffer.flush();
  out += '"';
}

void dump_to(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::boolean: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::integer: out += value.as_integer().text; return;
    case Value::Kind::real: dump_double(out, value.as_real()); return;
    case Value::Kind::string: dump_string(out, value.as_string()); return;
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        dump_to(out, item);
      }
      out += ']';
      return;
    }
    case Value::Kind::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        dump_string(out, key);
        out += ": ";
        dump_to(out, item);
      }
      out += '}';
      return;
    }
  }
}

std::string dump(const Value& value) {
  std::string out;
  dump_to(out, value);
  return out;
}

}  // namespace json
