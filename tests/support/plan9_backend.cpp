// The back-end table of a system the host has no back end for, whose name is
// none of the three: linked instead of this system's table, it lets the host
// play such a system here.
#include <string>

#include "backend.h"

namespace {
std::string system_name() { return "Plan9"; }
}  // namespace

const backend::Backend backend::native = {
    "", &system_name, "plan9", nullptr, nullptr, nullptr, nullptr,
};
