// What processes sharing one rotating log left in the file and its backups,
// against the lines they were to write: for the Linux writers and for the
// Windows ones under Wine.
#pragma once

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "rotating_log.h"
#include "support/test_support.h"

namespace log_check {

// What one run left in the file and its backups.
struct Tally {
  std::map<std::string, int> seen;  // key of each expected line -> how often it was found
  std::vector<std::string> malformed;
};

inline std::filesystem::path numbered(const std::filesystem::path& log, int number) {
  return number == 0 ? log : std::filesystem::path(log.string() + "." + std::to_string(number));
}

// Reads the file and its backups line by line; `key_of` returns the key of a
// line to be counted, "" for a line of no interest, or "?" for a broken one.
template <typename KeyOf>
Tally tally(const std::filesystem::path& log, KeyOf key_of, int backups = rotating_log::default_backup_count,
            std::string_view line_end = "\n") {
  Tally t;
  for (int number = 0; number <= backups; ++number) {
    const std::filesystem::path path = numbered(log, number);
    const std::string text = test_support::read_file(path);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find(line_end, start)) != std::string::npos; start = end + line_end.size()) {
      const std::string line = text.substr(start, end - start);
      const std::string key = key_of(line);
      if (key == "?") t.malformed.push_back(path.filename().string() + ": " + line.substr(0, 200));
      else if (!key.empty()) ++t.seen[key];
    }
    if (start != text.size()) t.malformed.push_back(path.filename().string() + ": torn last line");
  }
  return t;
}

// Compares a tally with the keys expected once each; returns a description of
// what is wrong, empty when nothing is.
inline std::string faults(const Tally& t, const std::vector<std::string>& expected) {
  std::size_t missing = 0, repeated = 0;
  std::string first_missing;
  for (const auto& key : expected) {
    const auto it = t.seen.find(key);
    if (it == t.seen.end()) {
      if (missing++ == 0) first_missing = key;
    } else if (it->second != 1) {
      ++repeated;
    }
  }
  const std::size_t unexpected = t.seen.size() + missing - expected.size();
  if (missing == 0 && repeated == 0 && unexpected == 0 && t.malformed.empty()) return {};
  std::string text = std::to_string(missing) + " of " + std::to_string(expected.size()) + " lines missing";
  if (missing) text += " (first: " + first_missing.substr(0, 120) + ")";
  text += ", " + std::to_string(repeated) + " repeated, " + std::to_string(unexpected) + " unexpected, " +
          std::to_string(t.malformed.size()) + " malformed";
  if (!t.malformed.empty()) text += " (first: " + t.malformed.front() + ")";
  return text;
}

// The key of a line of tests/log/log_tools/log_writer ("writer 3 line 17", or
// "writer 3.1 line 17" from one of its threads); "?" for any other line, torn
// or merged ones included.
inline std::string writer_key(const std::string& line) {
  static const std::regex writer_line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - native_host - INFO - (writer [\d.]+ line (\d+)) x*)");
  std::smatch m;
  if (!std::regex_match(line, m, writer_line)) return "?";
  // The line's length tells a torn or merged one: 60 to 99 characters of message.
  const std::size_t message = line.size() - (23 + 3 + 11 + 3 + 4 + 3);
  if (message != 60 + static_cast<std::size_t>(std::stoi(m[2])) % 40) return "?";
  return m[1];
}

// The key of a line of tests/log/log_tools/log_writer, written whole or, with
// --streamed, in chunks ("writer 3 line 17": two chunks and 60 to 99 bytes
// of message, padded with 'y'); "?" for any other line.
inline std::string any_writer_key(const std::string& line) {
  constexpr std::size_t layout = 23 + 3 + 11 + 3 + 4 + 3;
  if (line.size() < 2 * rotating_log::stream_chunk_size) return writer_key(line);
  // Searched by hand past the head: a pattern over the whole line would take
  // a step of recursion per byte.
  static const std::regex head(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - native_host - INFO - (writer [\d.]+ line (\d+)) y*)");
  std::smatch m;
  const std::string start = line.substr(0, 200);
  if (!std::regex_match(start, m, head) || line.find_first_not_of('y', start.size()) != std::string::npos) return "?";
  if (line.size() - layout != 2 * rotating_log::stream_chunk_size + 60 + std::stoul(m[2]) % 40) return "?";
  return m[1];
}

// The keys of every line that writers 0 .. writers-1 (each with `threads`
// threads, or none) write, `lines` each.
inline std::vector<std::string> writer_keys(int writers, int lines, int threads = 0) {
  std::vector<std::string> keys;
  for (int w = 0; w < writers; ++w)
    for (int t = 0; t < (threads == 0 ? 1 : threads); ++t)
      for (int n = 0; n < lines; ++n)
        keys.push_back("writer " + std::to_string(w) + (threads == 0 ? "" : "." + std::to_string(t)) + " line " +
                       std::to_string(n));
  return keys;
}

}  // namespace log_check
