// Version arithmetic: the major version, the order of two version texts and
// the highest opener scheme, over whole numbers as version parts write them.
#pragma once

#include <string>
#include <string_view>

#include "discovery.h"

namespace versions {

std::string get_major_version(std::string_view version);
// 1, 0 or -1 as `a` is higher than, equal to or lower than `b`; throws
// std::invalid_argument when a part is not a whole number.
int version_compare(std::string_view a, std::string_view b);
// The name of the highest opener scheme ("dav0" for an empty list); throws
// std::invalid_argument for a name whose text after three characters is not
// a whole number.
std::string get_highest_protocol(const discovery::ProtocolList& protocols);

// A whole number as written in a version part: optional white space, an
// optional sign, decimal digits of any script with single underscores between
// them, optional white space. Returns the canonical decimal text ("-"? digits
// without leading zeros), or an empty text when `text` is not such a number.
std::string parse_whole_number(std::string_view text);
// Orders two canonical decimal texts numerically.
int compare_whole_numbers(std::string_view a, std::string_view b);

}  // namespace versions
