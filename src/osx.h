// macOS back end: LaunchServices scheme check and the application bundle scan.
//
// This portable half holds every decision and builds everywhere; the platform
// file (posix/osx.cpp, macOS only) fills the table of CoreFoundation and
// LaunchServices calls and hands it in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "discovery.h"
#include "plist.h"

namespace osx {

inline constexpr std::string_view APPLICATIONS_FOLDER = "/Applications";

// LaunchServices' kLSRolesAll: a default application in any role.
inline constexpr std::uint32_t LS_ROLES_ALL = 0xFFFFFFFFu;

// Opaque CoreFoundation references, declared here so that no platform header is needed.
using CFTypeRef = const void*;
using CFStringRef = const struct CFStringObject*;
using CFURLRef = const struct CFURLObject*;
using CFErrorRef = struct CFErrorObject*;

// The platform calls. Every object that the first three return, and an error
// stored through `error`, is owned by the caller and handed to `release`.
struct Platform {
  // CFStringCreateWithCString with the default allocator and UTF-8; nullptr on failure.
  CFStringRef (*create_string)(const char* utf8);
  // CFURLCreateWithString with the default allocator and no base; nullptr on failure.
  CFURLRef (*create_url)(CFStringRef text);
  // LSCopyDefaultApplicationURLForURL, bound at first use; nullptr when the
  // bind failed. Returns nullptr when no application handles the URL.
  CFURLRef (*copy_default_application)(CFURLRef url, std::uint32_t roles, CFErrorRef* error);
  // CFRelease.
  void (*release)(CFTypeRef object);
};

// True when LaunchServices names a default application for URLs of the
// scheme (given without its colon). Throws when the check cannot be made.
// Every object created on the way is released, on every path.
bool is_scheme_supported(const std::string& scheme_uri, const Platform& platform);

// The Office URI schemes that have a default application, in table order. A
// scheme whose check fails is left out.
std::vector<std::string> get_supported_schemes(const Platform& platform);

// The opener bundles in the applications folder whose major version is
// `major_version`: one record per scheme, with its highest version, in the
// order each scheme was first found. Only a failure to list the folder is
// thrown; a bundle that cannot be read or interpreted is skipped.
discovery::ProtocolList get_protocols(const std::string& major_version, const std::string& opener_mask,
                                      const std::filesystem::path& applications_folder = APPLICATIONS_FOLDER);

// ---- Portable helpers, exposed for tests ----

// The names of the folder's entries in the order the system lists them.
std::vector<std::string> list_entries(const std::filesystem::path& folder);

// What one bundle's property list says.
struct BundleInfo {
  std::string protocol;  // first scheme of the first URL type
  std::string version;   // CFBundleVersion
};
// Throws when a key is missing, a list is empty or a value is of another kind.
BundleInfo interpret_info_plist(const plist::Value& info);

// get_protocols over the given entry names, taken in the given order.
discovery::ProtocolList collect_protocols(const std::vector<std::string>& entries,
                                          const std::filesystem::path& applications_folder,
                                          const std::string& major_version, const std::string& opener_mask);

}  // namespace osx
