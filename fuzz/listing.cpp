// The package-listing line parser. The two patterns are checked against
// std::regex as an independent oracle, and a listing read in arbitrary
// chunks must come out as the same listing read in one piece.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "lnx.h"

namespace {

// std::regex recurses per character; keep oracle lines short.
constexpr std::size_t oracle_limit = 200;

void check_patterns(std::string_view line) {
  static const std::regex version_re(R"((\d+)(\.\d+){2,3})");
  static const std::regex scheme_re(R"([a-z](\d+)(?!\w))");
  const std::string text(line);
  std::smatch m;
  // Bytes outside ASCII are neither digits, letters nor word characters: the
  // oracle sees them as a byte that is none of these ('#').
  std::string ascii = text;
  for (char& c : ascii)
    if (static_cast<unsigned char>(c) >= 0x80) c = '#';

  const std::string_view version = lnx::find_version(line);
  const std::string expected_version = std::regex_search(ascii, m, version_re) ? m.str(0) : std::string();
  const std::size_t expected_at = expected_version.empty() ? 0 : static_cast<std::size_t>(m.position(0));
  FUZZ_CHECK(std::string(version) == expected_version, "find_version " + fuzz::shown(version) + " != " +
                                                           fuzz::shown(expected_version) + " in " + fuzz::shown(line));
  if (!version.empty())
    FUZZ_CHECK(static_cast<std::size_t>(version.data() - line.data()) == expected_at,
               "find_version not the leftmost match in " + fuzz::shown(line));

  const std::string_view number = lnx::find_scheme_number(line);
  const std::string expected_number = std::regex_search(ascii, m, scheme_re) ? m.str(1) : std::string();
  FUZZ_CHECK(std::string(number) == expected_number, "find_scheme_number " + fuzz::shown(number) + " != " +
                                                         fuzz::shown(expected_number) + " in " + fuzz::shown(line));
}

struct Outcome {
  bool failed = false;
  std::string failure;
  discovery::ProtocolList records;
  bool operator==(const Outcome&) const = default;
};

Outcome read_listing(const std::string& major, const std::vector<std::string_view>& chunks) {
  lnx::Listing listing;
  listing.major_version = major;
  for (std::string_view chunk : chunks) lnx::feed_listing(listing, chunk);
  Outcome outcome;
  try {
    outcome.records = lnx::finish_listing(listing);
  } catch (const std::runtime_error& e) {
    outcome.failed = true;
    outcome.failure = e.what();
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string major(1, static_cast<char>('0' + in.ConsumeIntegralInRange<int>(0, 9)));
  const std::size_t seed = in.ConsumeIntegral<std::uint16_t>();
  const std::string listing = in.ConsumeRemainingBytesAsString();

  // Each line (split at LF, CR, CR LF) against the oracle.
  std::size_t pos = 0;
  while (pos < listing.size()) {
    std::size_t end = listing.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = listing.size();
    const std::string_view line = std::string_view(listing).substr(pos, end - pos);
    if (line.size() <= oracle_limit) check_patterns(line);
    pos = end + (listing.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }

  const Outcome whole = read_listing(major, {listing});
  // The same bytes in chunks of sizes drawn from the seed (1..16 bytes),
  // so that separators, CR LF pairs included, fall across chunk borders.
  std::vector<std::string_view> chunks;
  std::size_t state = seed | 1;
  for (std::size_t at = 0; at < listing.size();) {
    state = state * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(1 + (state >> 16) % 16, listing.size() - at);
    chunks.push_back(std::string_view(listing).substr(at, n));
    at += n;
  }
  const Outcome chunked = read_listing(major, chunks);
  FUZZ_CHECK(whole == chunked, "chunked reading differs for " + fuzz::shown(listing));

  if (!whole.failed) {
    for (std::size_t i = 0; i < whole.records.size(); ++i) {
      const discovery::ProtocolRecord& r = whole.records[i];
      FUZZ_CHECK(r.version.substr(0, r.version.find('.')) == major, "record of another major version: " + r.version);
      FUZZ_CHECK(r.protocol.size() > 3 && r.protocol.compare(0, 3, "dav") == 0 &&
                     r.protocol.find_first_not_of("0123456789", 3) == std::string::npos,
                 "scheme not dav + digits: " + fuzz::shown(r.protocol));
      for (std::size_t j = 0; j < i; ++j)
        FUZZ_CHECK(whole.records[j].protocol != r.protocol, "scheme listed twice: " + r.protocol);
    }
  }
  return 0;
}
