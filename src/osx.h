// macOS back end: LaunchServices scheme check and the application bundle scan.
#pragma once

#include <string>
#include <vector>

#include "utility.h"

namespace osx {

// The Office URI schemes that have a default application, in table order.
std::vector<std::string> get_supported_schemes();
// The opener bundles in "/Applications" of the given major version.
utility::ProtocolList get_protocols(const std::string& major_version, const std::string& opener_mask);

}  // namespace osx
