// The macOS back end's portable half: it builds and is tested on every system.
#include "osx.h"

#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "discovery.h"
#include "versions.h"

namespace osx {

namespace {

// One CoreFoundation object this function owns, released when it goes out of scope.
template <typename T>
struct Owned {
  // Held by reference, so the table must outlive this object.
  const Platform& platform;
  T object = nullptr;

  // Null stands for nothing yet, which lets a later call store its object through the field's
  // address.
  Owned(const Platform& p, T o = nullptr) : platform(p), object(o) {}
  ~Owned() {
    // CFRelease must not be given null, and a failed creation leaves null here.
    if (object != nullptr) platform.release(object);
  }
  // A copy would release the same object a second time.
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

}  // namespace

bool is_scheme_supported(const std::string& scheme_uri, const Platform& platform) {
  // Tested before anything is created. get_supported_schemes catches this for each scheme, so a
  // failed bind gives it an empty list.
  if (platform.copy_default_application == nullptr)
    throw std::runtime_error("LSCopyDefaultApplicationURLForURL is not available");
  // The URL needs the colon that the caller leaves off: "mailto" is asked as "mailto:".
  const std::string text = scheme_uri + ":";
  const Owned<CFStringRef> string(platform, platform.create_string(text.c_str()));
  if (string.object == nullptr) throw std::runtime_error("cannot make a string of '" + text + "'");
  const Owned<CFURLRef> url(platform, platform.create_url(string.object));
  if (url.object == nullptr) throw std::runtime_error("cannot make a URL of '" + text + "'");
  // Declared before the call: an error stored before a failure is still released.
  Owned<CFErrorRef> error(platform);
  const Owned<CFURLRef> application(platform,
                                    platform.copy_default_application(url.object, LS_ROLES_ALL, &error.object));
  // The answer rests on the returned URL alone and is computed before the owners release their
  // objects, in reverse order of declaration.
  return application.object != nullptr;
}

std::vector<std::string> get_supported_schemes(const Platform& platform) {
  std::vector<std::string> supported;
  for (std::string_view scheme : discovery::OFFICE_URI_SCHEMES) {
    try {
      if (is_scheme_supported(std::string(scheme), platform)) supported.emplace_back(scheme);
    } catch (const std::exception&) {
      // This scheme only; the others are still asked.
    }
  }
  return supported;
}

std::vector<std::string> list_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

BundleInfo interpret_info_plist(const plist::Value& info) {
  const plist::Value& url_type = info.at("CFBundleURLTypes").at(0);
  BundleInfo bundle;
  bundle.protocol = url_type.at("CFBundleURLSchemes").at(0).as_string();
  bundle.version = info.at("CFBundleVersion").as_string();
  return bundle;
}

discovery::ProtocolList collect_protocols(const std::vector<std::string>& entries,
                                          const std::filesystem::path& applications_folder,
                                          const std::string& major_version, const std::string& opener_mask) {
  discovery::ProtocolList records;
  std::unordered_map<std::string, std::size_t> position;  // scheme -> its record
  for (const std::string& name : entries) {
    if (!name.starts_with(opener_mask)) continue;
    try {
      const BundleInfo bundle =
          interpret_info_plist(plist::read_file(applications_folder / name / "Contents" / "Info.plist"));
      // Compares the whole text before the first dot: "10.2" gives "10", which does not match "1".
      // Without a dot, find returns npos and the whole version is compared.
      if (bundle.version.substr(0, bundle.version.find('.')) != major_version) continue;
      const auto found = position.find(bundle.protocol);
      if (found == position.end()) {
        // The size before the push is the new record's index, which stays valid when the vector
        // grows.
        position.emplace(bundle.protocol, records.size());
        records.push_back({bundle.version, bundle.protocol});
      } else if (versions::version_compare(bundle.version, records[found->second].version) > 0) {
        // Raises the version in place, so the scheme keeps the position of its first bundle: 7.1
        // and then 7.3 leave one record with 7.3.
        records[found->second].version = bundle.version;
      }
    } catch (const std::exception&) {
      // This bundle only: unreadable, not a property list, or not an opener's.
    }
  }
  return records;
}

discovery::ProtocolList get_protocols(const std::string& major_version, const std::string& opener_mask,
                                      const std::filesystem::path& applications_folder) {
  // The listing runs outside collect_protocols' try block, so its failure reaches the caller.
  return collect_protocols(list_entries(applications_folder), applications_folder, major_version, opener_mask);
}

}  // namespace osx
