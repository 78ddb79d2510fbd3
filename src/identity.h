// The product identity fixed when the host is built: the defaults that the
// Windows version resource overrides at start-up. Each program links the
// identity it was configured with (a generated identity.cpp).
#pragma once

namespace identity {
extern const char* const APP_NAME;
extern const char* const VERSION;
extern const char* const COMPANY_NAME;
}  // namespace identity
