// Linux back end: the opener packages that dpkg and rpm list.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utility.h"

namespace lnx {

// The package queries, run in this order through the shell.
inline constexpr std::string_view DPKG_QUERY = "dpkg -l | grep opener";
inline constexpr std::string_view RPM_QUERY = "rpm -qa --last | grep Opener";

// No Office scheme has a handler on Linux.
std::vector<std::string> get_supported_schemes();

// The opener packages whose major version is `major_version`: the records of
// the dpkg query, then those of the rpm query. Never throws; a failed query
// is logged at ERROR and contributes nothing.
utility::ProtocolList get_protocols(const std::string& major_version, const std::string& opener_mask);

// ---- Portable helpers, exposed for tests and fuzzing ----

// Leftmost match of "(\d)(\.\d+){2,3}" in ASCII byte semantics, or an empty view.
std::string_view find_version(std::string_view line);
// Digits of the leftmost match of "[a-z](\d+)(?!\w)", or an empty view.
std::string_view find_scheme_number(std::string_view line);

// Reads one command's listing: lines split at LF, CR or CR LF. Feed chunks as
// they arrive, then finish(). The first line without a version makes the
// listing fail: later lines are then ignored and finish() throws.
class ListingReader {
 public:
  explicit ListingReader(std::string major_version);
  void feed(std::string_view chunk);
  // The records in first-entry order; throws std::runtime_error naming the
  // first line that held no version.
  utility::ProtocolList finish();

 private:
  void take_line(std::string_view line);
  std::string major_version_;
  std::string pending_;
  bool pending_cr_ = false;
  std::string failure_;
  utility::ProtocolList records_;
};

}  // namespace lnx
