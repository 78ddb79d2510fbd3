// What the platform routing reaches a back end through. The platform file of
// each back end defines `native` for its system (posix/lnx.cpp, posix/osx.cpp,
// windows/win.cpp); a system without a back end links none.cpp. A program
// thus holds exactly one back end, chosen by its link line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "discovery.h"

namespace backend {

struct Backend {
  // The system this back end serves: "Windows", "Darwin" or "Linux"; empty
  // for none.
  std::string_view serves;
  // The running system's own name for itself, as its platform tells it.
  std::string (*system_name)();
  // Named in "Not implemented for {0}": the system's name in lower case, on
  // some systems with the major number of its release.
  std::string_view platform_id;
  std::vector<std::string> (*supported_schemes)();
  discovery::ProtocolList (*protocols)(const std::string& major_version, const std::string& opener_mask);
  // Launches the URL's application and answers at once; only Windows launches.
  // The URL is moved into the launch.
  std::string (*open_protocol)(const std::string& protocol_name, std::string&& url);
  // Blocks until every launch has ended.
  void (*wait_for_launches)();
};

extern const Backend native;

}  // namespace backend
