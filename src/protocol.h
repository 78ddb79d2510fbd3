// One discovered opener scheme, and the list the back ends produce.
#pragma once

#include <string>
#include <vector>

namespace utility {

struct ProtocolRecord {
  std::string version;   // such as "5.21.6001.0"
  std::string protocol;  // such as "dav10"
  friend bool operator==(const ProtocolRecord&, const ProtocolRecord&) = default;
};
using ProtocolList = std::vector<ProtocolRecord>;

}  // namespace utility
