#include "versions.h"

#include <stdexcept>
#include <vector>

#include "unicode.h"

namespace versions {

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
  if (number.empty()) throw std::invalid_argument("'" + std::string(text) + "' is not a whole number");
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

std::string get_major_version(std::string_view version) { return std::string(version.substr(0, version.find('.'))); }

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

std::string get_highest_protocol(const discovery::ProtocolList& protocols) {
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

}  // namespace versions
