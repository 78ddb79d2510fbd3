// What the discovery deals in: the opener schemes found once at start-up, the
// Office URI schemes whose handlers are reported, and the name mask under which
// the opener registers itself. The back ends produce these; the host reports
// them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace discovery {

struct ProtocolRecord {
  std::string version;   // such as "5.21.6001.0"
  std::string protocol;  // such as "dav10"
  friend bool operator==(const ProtocolRecord&, const ProtocolRecord&) = default;
};
using ProtocolList = std::vector<ProtocolRecord>;

// The Office URI schemes whose handlers are reported, in reporting order.
inline constexpr std::array<std::string_view, 9> OFFICE_URI_SCHEMES = {
    "ms-word",    "ms-powerpoint", "ms-excel", "ms-visio",    "ms-access",
    "ms-project", "ms-publisher",  "ms-spd",   "ms-infopath",
};

// The prefix of the names the opener registers itself under.
inline constexpr std::string_view OPENER_MASK = "Kestrix.Lumbrook.";

// The list as JSON: an array of {"version": ..., "protocol": ...}, in order.
json::Value to_value(const ProtocolList& protocols);
std::string to_json(const ProtocolList& protocols);

}  // namespace discovery
