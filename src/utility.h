// What the host and the back ends share: the log, the platform routing and the
// version arithmetic, plus the start-up helpers of the host. The back ends
// include only the parts they use (utility_log.h, utility_version.h).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"
#include "protocol.h"
#include "utility_log.h"
#include "utility_version.h"

namespace utility {

// ---- Log -------------------------------------------------------------------

// Threshold of the logger and of its file writer for a value of
// "KESTRIX_LOGLEVEL" (nullptr when the variable is not set).
struct Thresholds {
  Level logger;
  Level writer;
};
Thresholds thresholds_for(const char* env_value);

// Sets the logger's threshold from "KESTRIX_LOGLEVEL", attaches the rotating
// file writer for `log_file_path` (opened at once; throws when it cannot be)
// and keeps the logger as the shared one.
void configure_logger(Logger& logger, const std::string& log_file_path);

// ---- Platform routing ------------------------------------------------------

// "Windows", "Darwin", "Linux", or the kernel's name for another system.
std::string running_system_name();

std::vector<std::string> get_supported_schemes();
ProtocolList get_protocols_internal(const std::string& major_version, const std::string& opener_mask);
// The URL is moved into the launch, which keeps no other copy of it.
std::string run_protocol(const std::string& protocol_name, std::string&& url);
// Blocks until every launch started by run_protocol has ended (Windows).
void wait_for_launches();

// ---- JSON ------------------------------------------------------------------

std::string to_json(const json::Value& value);
std::string to_json(const ProtocolList& protocols);
json::Value to_value(const ProtocolList& protocols);

// ---- Start-up helpers of the host -----------------------------------------

// The version-resource strings of an executable (Windows; empty elsewhere).
std::map<std::string, std::string> get_product_info(const std::string& file_name);
// Binary mode for standard input and output (Windows; nothing elsewhere).
void configure_io();
// The folder part of `path` ("~" expanded), created with its parents if missing.
std::string create_folder_if_not_exist(const std::string& path);

}  // namespace utility
