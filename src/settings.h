// Fixed tables of the product.
#pragma once

#include <array>
#include <string_view>

namespace settings {

// The Office URI schemes whose handlers are reported, in reporting order.
inline constexpr std::array<std::string_view, 9> OFFICE_URI_SCHEMES = {
    "ms-word",   "ms-powerpoint", "ms-excel",     "ms-visio",   "ms-access",
    "ms-project", "ms-publisher", "ms-spd",       "ms-infopath",
};

}  // namespace settings
