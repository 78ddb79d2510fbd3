// The platform routing: the three platform operations go to the back end of
// the running system, reached through its table (backend.h). The host and its
// start-up call down into it; nothing below calls up into it.
#pragma once

#include <string>
#include <vector>

#include "discovery.h"

namespace routing {

// "Windows", "Darwin", "Linux", or the kernel's name for another system.
std::string running_system_name();

std::vector<std::string> get_supported_schemes();
discovery::ProtocolList get_protocols_internal(const std::string& major_version, const std::string& opener_mask);
// Launches the application registered for the URL's scheme (Windows) and
// answers at once; "Not needed" elsewhere. The URL is moved into the launch,
// which keeps no other copy of it.
std::string open_protocol(const std::string& protocol_name, std::string&& url);
// The system whose back end this program holds ("Windows", "Darwin",
// "Linux"), or "none".
std::string back_end_name();

// Blocks until every launch started by open_protocol has ended (Windows).
void wait_for_launches();

}  // namespace routing
