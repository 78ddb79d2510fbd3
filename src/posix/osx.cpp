// The macOS back end's platform file: the CoreFoundation and LaunchServices
// calls, and the table the platform routing reaches the back end by.
#include <dlfcn.h>

#include "backend.h"
#include "os.h"
#include "osx.h"

// Our own declarations of the CoreFoundation calls (linked with the framework).
extern "C" {
osx::CFStringRef CFStringCreateWithCString(const void* allocator, const char* text, std::uint32_t encoding);
osx::CFURLRef CFURLCreateWithString(const void* allocator, osx::CFStringRef text, osx::CFURLRef base);
void CFRelease(osx::CFTypeRef object);
}

namespace osx {

namespace {

constexpr std::uint32_t CF_STRING_ENCODING_UTF8 = 0x08000100;  // kCFStringEncodingUTF8
constexpr const void* CF_ALLOCATOR_DEFAULT = nullptr;          // kCFAllocatorDefault

CFStringRef create_string(const char* utf8) {
  return CFStringCreateWithCString(CF_ALLOCATOR_DEFAULT, utf8, CF_STRING_ENCODING_UTF8);
}
CFURLRef create_url(CFStringRef text) { return CFURLCreateWithString(CF_ALLOCATOR_DEFAULT, text, nullptr); }
void release(CFTypeRef object) { CFRelease(object); }

using CopyDefaultApplication = CFURLRef (*)(CFURLRef, std::uint32_t, CFErrorRef*);

// Bound at run time: the call is missing from older systems, and the host
// must then still run. The framework stays loaded for the process's life.
CopyDefaultApplication bind_copy_default_application() {
  void* framework = dlopen(
      "/System/Library/Frameworks/CoreServices.framework/Frameworks/"
      "LaunchServices.framework/LaunchServices",
      RTLD_LAZY | RTLD_LOCAL);
  if (framework == nullptr) return nullptr;
  return reinterpret_cast<CopyDefaultApplication>(dlsym(framework, "LSCopyDefaultApplicationURLForURL"));
}

// The real calls, LaunchServices bound on the first use.
const Platform& native_platform() {
  static const Platform platform{&create_string, &create_url, bind_copy_default_application(), &release};
  return platform;
}

std::vector<std::string> supported_schemes() { return get_supported_schemes(native_platform()); }

discovery::ProtocolList protocols(const std::string& major_version, const std::string& opener_mask) {
  return get_protocols(major_version, opener_mask);
}

}  // namespace

}  // namespace osx

const backend::Backend backend::native = {
    "Darwin", &os::system_name, "darwin", &osx::supported_schemes, &osx::protocols, nullptr, nullptr,
};
