// The back end of a system that has none: the routing answers every question
// with "Not implemented for <platform>", and the launch actions with
// "Not needed".
#include "backend.h"
#include "os.h"

const backend::Backend backend::native = {
    "", &os::system_name, NATIVE_HOST_PLATFORM_ID, nullptr, nullptr, nullptr, nullptr,
};
