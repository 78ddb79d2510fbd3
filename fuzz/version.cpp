// The version functions: version_compare is an antisymmetric order that fails
// only with std::invalid_argument and only for a part that is not a whole
// number; parse_whole_number agrees with a plain reading of the rule;
// get_major_version and get_highest_protocol keep their simple contracts.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "versions.h"

namespace {

bool canonical(const std::string& n) {
  std::string_view d = n;
  if (!d.empty() && d[0] == '-') d.remove_prefix(1);
  if (d.empty() || d.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (d.size() > 1 && d[0] == '0') return false;
  return !(n[0] == '-' && d == "0");
}

// The rule over the alphabet " +-0123456789_": blanks, a sign, digits with
// single underscores between them, blanks. Nothing for any other form.
std::string oracle_whole_number(std::string_view t) {
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  std::string digits;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      digits += t[i];
    } else if (t[i] == '_' && i > 0 && i + 1 < t.size() && t[i - 1] >= '0' && t[i - 1] <= '9' && t[i + 1] >= '0' &&
               t[i + 1] <= '9') {
      continue;
    } else {
      return {};
    }
  }
  if (digits.empty()) return {};
  const std::size_t nz = digits.find_first_not_of('0');
  digits = nz == std::string::npos ? "0" : digits.substr(nz);
  return negative && digits != "0" ? "-" + digits : digits;
}

bool over_alphabet(std::string_view t) { return t.find_first_not_of(" +-0123456789_") == std::string_view::npos; }

struct Compared {
  bool failed = false;
  int result = 0;
};

Compared compare(std::string_view a, std::string_view b) {
  Compared c;
  try {
    c.result = versions::version_compare(a, b);
    FUZZ_CHECK(c.result == -1 || c.result == 0 || c.result == 1,
               "version_compare returned " + std::to_string(c.result));
  } catch (const std::invalid_argument&) {
    c.failed = true;
  }
  return c;
}

// Whether every dot-separated part of `v` is a whole number.
bool all_parts_numbers(std::string_view v) {
  while (true) {
    const std::size_t dot = v.find('.');
    if (versions::parse_whole_number(v.substr(0, dot)).empty()) return false;
    if (dot == std::string_view::npos) return true;
    v.remove_prefix(dot + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  for (const std::string& t : {a, b}) {
    const std::string n = versions::parse_whole_number(t);
    FUZZ_CHECK(n.empty() || canonical(n), "parse_whole_number not canonical: " + fuzz::shown(n));
    if (over_alphabet(t))
      FUZZ_CHECK(n == oracle_whole_number(t), "parse_whole_number(" + fuzz::shown(t) + ") = " + fuzz::shown(n) +
                                                  ", expected " + fuzz::shown(oracle_whole_number(t)));
    FUZZ_CHECK(versions::get_major_version(t) == t.substr(0, t.find('.')), "get_major_version(" + fuzz::shown(t) + ")");
  }

  const Compared ab = compare(a, b);
  const Compared ba = compare(b, a);
  FUZZ_CHECK(ab.failed == ba.failed,
             "version_compare fails one way only for " + fuzz::shown(a) + ", " + fuzz::shown(b));
  FUZZ_CHECK(ab.failed == !(all_parts_numbers(a) && all_parts_numbers(b)),
             "version_compare failure does not match the parts of " + fuzz::shown(a) + ", " + fuzz::shown(b));
  if (!ab.failed) {
    FUZZ_CHECK(ab.result == -ba.result,
               "version_compare not antisymmetric for " + fuzz::shown(a) + ", " + fuzz::shown(b));
    FUZZ_CHECK(compare(a, a).result == 0, "version_compare(a, a) != 0 for " + fuzz::shown(a));
    // Single parts order as their numbers do.
    if (a.find('.') == std::string::npos && b.find('.') == std::string::npos)
      FUZZ_CHECK(ab.result ==
                     versions::compare_whole_numbers(versions::parse_whole_number(a), versions::parse_whole_number(b)),
                 "version_compare and compare_whole_numbers disagree for " + fuzz::shown(a) + ", " + fuzz::shown(b));
  }

  // get_highest_protocol over names cut from the rest at each line feed.
  discovery::ProtocolList list;
  std::size_t pos = 0;
  while (pos < rest.size() && list.size() < 16) {
    const std::size_t end = std::min(rest.find('\n', pos), rest.size());
    list.push_back({"1.0.0", rest.substr(pos, end - pos)});
    pos = end + 1;
  }
  // The number follows the first three characters; checked for ASCII names,
  // where characters are bytes.
  bool all_numbered = true, ascii = true;
  for (const auto& r : list) {
    for (char c : r.protocol) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    all_numbered = all_numbered && r.protocol.size() >= 3 &&
                   !versions::parse_whole_number(std::string_view(r.protocol).substr(3)).empty();
  }
  try {
    const std::string best = versions::get_highest_protocol(list);
    bool known = best == "dav0";
    for (const auto& r : list) known = known || r.protocol == best;
    FUZZ_CHECK(known, "get_highest_protocol returned a name not in the list: " + fuzz::shown(best));
    FUZZ_CHECK(!ascii || all_numbered, "get_highest_protocol accepted a name without a number");
  } catch (const std::invalid_argument&) {
    FUZZ_CHECK(!ascii || !all_numbered, "get_highest_protocol failed on numbered names");
  }
  return 0;
}
