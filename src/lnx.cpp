#include "lnx.h"

#include <stdexcept>

#include "logging.h"
#include "versions.h"

namespace lnx {

namespace {

// The patterns work on bytes: only ASCII digits, letters and "_" count.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_word(char c) { return is_digit(c) || is_lower(c) || (c >= 'A' && c <= 'Z') || c == '_'; }

// A line quoted in a failure: long listings must not flood the log.
std::string quoted_line(std::string_view line) {
  constexpr std::size_t limit = 1000;
  if (line.size() <= limit) return "'" + std::string(line) + "'";
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return "'" + std::string(line.substr(0, cut)) + "...' (" + std::to_string(line.size()) + " bytes)";
}

void take_line(Listing& listing, std::string_view line) {
  const std::string_view version = find_version(line);
  if (version.empty()) {
    listing.failure = "No version in the package line " + quoted_line(line);
    return;
  }
  if (version.substr(0, version.find('.')) != listing.major_version) return;
  const std::string_view number = find_scheme_number(line);
  if (number.empty()) return;
  std::string scheme = "dav" + std::string(number);
  auto [it, fresh] = listing.index.try_emplace(scheme, listing.records.size());
  if (fresh) {
    listing.records.push_back({std::string(version), std::move(scheme)});
  } else if (versions::version_compare(version, listing.records[it->second].version) > 0) {
    listing.records[it->second].version = std::string(version);
  }
}

}  // namespace

std::vector<std::string> get_supported_schemes() { return {}; }

std::string_view find_version(std::string_view line) {
  const std::size_t n = line.size();
  for (std::size_t start = 0; start < n;) {
    if (!is_digit(line[start])) {
      ++start;
      continue;
    }
    // The whole run of digits is the major part: a later start inside the
    // run ends where this one does, so it cannot match where this one fails.
    std::size_t end = start;
    while (end < n && is_digit(line[end])) ++end;
    const std::size_t run_end = end;
    int groups = 0;
    // Each group is "." and digits; up to three are taken, two are needed.
    while (groups < 3 && end + 1 < n && line[end] == '.' && is_digit(line[end + 1])) {
      end += 2;
      while (end < n && is_digit(line[end])) ++end;
      ++groups;
    }
    if (groups >= 2) return line.substr(start, end - start);
    start = run_end;
  }
  return {};
}

std::string_view find_scheme_number(std::string_view line) {
  const std::size_t n = line.size();
  for (std::size_t start = 0; start + 1 < n; ++start) {
    if (!is_lower(line[start]) || !is_digit(line[start + 1])) continue;
    std::size_t end = start + 1;
    while (end < n && is_digit(line[end])) ++end;
    // Giving back digits cannot help: the character after them is then a digit.
    if (end == n || !is_word(line[end])) return line.substr(start + 1, end - start - 1);
  }
  return {};
}

void feed_listing(Listing& listing, std::string_view chunk) {
  std::size_t pos = 0;
  while (pos < chunk.size() && listing.failure.empty()) {
    if (listing.after_cr && chunk[pos] == '\n') ++pos;
    listing.after_cr = false;
    const std::size_t sep = chunk.find_first_of("\r\n", pos);
    if (sep == std::string_view::npos) {
      listing.pending.append(chunk.substr(pos));
      return;
    }
    if (listing.pending.empty()) {
      take_line(listing, chunk.substr(pos, sep - pos));
    } else {
      listing.pending.append(chunk.substr(pos, sep - pos));
      take_line(listing, listing.pending);
      listing.pending.clear();
    }
    listing.after_cr = chunk[sep] == '\r';
    pos = sep + 1;
  }
}

discovery::ProtocolList finish_listing(Listing& listing) {
  if (listing.failure.empty() && !listing.pending.empty()) {
    take_line(listing, listing.pending);
    listing.pending.clear();
  }
  if (!listing.failure.empty()) throw std::runtime_error(listing.failure);
  return std::move(listing.records);
}

discovery::ProtocolList get_protocols(const std::string& major_version, const std::string& /*opener_mask*/,
                                      Shell shell) {
  const logging::Logger& logger = logging::get_logger();
  discovery::ProtocolList result;
  for (std::string_view command : {DPKG_QUERY, RPM_QUERY}) {
    try {
      Listing listing;
      listing.major_version = major_version;
      const int status = shell(std::string(command), [&](std::string_view chunk) { feed_listing(listing, chunk); });
      // grep's status: not 0 when it found nothing, also when the tool is missing.
      if (status != 0) continue;
      discovery::ProtocolList records = finish_listing(listing);
      result.insert(result.end(), std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    } catch (const std::exception& failure) {
      logger.error(failure.what());
    }
  }
  return result;
}

}  // namespace lnx
