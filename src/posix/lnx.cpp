// The Linux back end's platform file: the package queries run through the
// system shell, and the table the platform routing reaches the back end by.
#include "lnx.h"
#include "backend.h"
#include "child_process.h"
#include "os.h"

namespace {

discovery::ProtocolList protocols(const std::string& major_version, const std::string& opener_mask) {
  return lnx::get_protocols(major_version, opener_mask, child_process::run_shell);
}

}  // namespace

const backend::Backend backend::native = {
    "Linux", &os::system_name, "linux", &lnx::get_supported_schemes, &protocols, nullptr, nullptr,
};
