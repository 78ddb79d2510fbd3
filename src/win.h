// Windows back end: registry discovery and opener launch, bound to the real
// system calls. Built only for Windows; the decisions are in win_portable.h.
#pragma once

#include <string>
#include <vector>

#include "utility.h"

namespace win {

// The Office URI schemes with a non-empty open command, in table order.
std::vector<std::string> get_supported_schemes_from_registry();
// The opener registrations under HKCR\Applications of the given major version.
utility::ProtocolList get_protocols_from_registry(const std::string& major_version,
                                                  const std::string& opener_mask);
// The executable registered for a scheme ("" when none can be read); throws
// when the registered command holds no quotation mark.
std::string get_opener_path_from_registry(const std::string& protocol_name);
// Starts a launch thread for the URL's scheme and answers "Success" at once.
std::string open_protocol(const std::string& protocol_name, const std::string& url);
// Blocks until every launch thread has ended.
void wait_for_launch_threads();

}  // namespace win
