// Linux back end: the opener packages that dpkg and rpm list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discovery.h"

namespace lnx {

// The package queries, run in this order through the shell.
inline constexpr std::string_view DPKG_QUERY = "dpkg -l | grep opener";
inline constexpr std::string_view RPM_QUERY = "rpm -qa --last | grep Opener";

// No Office scheme has a handler on Linux.
std::vector<std::string> get_supported_schemes();

// Runs a command through the system shell, handing its output (standard
// error merged into it) to `on_output` in chunks; returns the exit status.
using Shell = int (*)(const std::string& command, const std::function<void(std::string_view)>& on_output);

// The opener packages whose major version is `major_version`: the records of
// the dpkg query, then those of the rpm query, each run through `shell`.
// Never throws; a failed query is logged at ERROR and contributes nothing.
discovery::ProtocolList get_protocols(const std::string& major_version, const std::string& opener_mask, Shell shell);

// ---- Portable helpers, exposed for tests and fuzzing ----

// Leftmost match of "(\d+)(\.\d+){2,3}" in ASCII byte semantics, or an empty view:
// its run of digits before the first "." is the major version.
std::string_view find_version(std::string_view line);
// Digits of the leftmost match of "[a-z](\d+)(?!\w)", or an empty view.
std::string_view find_scheme_number(std::string_view line);

// One command's listing as it is read: lines split at LF, CR or CR LF, fed in
// chunks as they arrive. The first line without a version fails the listing;
// later lines are then ignored.
struct Listing {
  std::string major_version;
  std::string pending;                                 // the line read so far
  bool after_cr = false;                               // the last separator was a CR (a following LF belongs to it)
  std::string failure;                                 // why the listing failed, empty while it has not
  discovery::ProtocolList records;                     // first-entry order
  std::unordered_map<std::string, std::size_t> index;  // scheme -> position in records
};

void feed_listing(Listing& listing, std::string_view chunk);
// The records of the listing; throws std::runtime_error when a line held no version.
discovery::ProtocolList finish_listing(Listing& listing);

}  // namespace lnx
