/*
 * Checks the JSON text made from version and protocol records: the empty list, key order, spacing,
 * and non-ASCII characters escaped.
 */
#include "discovery.h"

#include <gtest/gtest.h>

namespace {

TEST(ToJson, RendersRecordsWithVersionThenProtocol) {
  EXPECT_EQ(discovery::to_json(discovery::ProtocolList{}), "[]");
  EXPECT_EQ(discovery::to_json(discovery::ProtocolList{{"5.21.6001.0", "dav5"}, {"5.1.0", "dav\xc3\xa9"}}),
            R"([{"version": "5.21.6001.0", "protocol": "dav5"}, {"version": "5.1.0", "protocol": "dav\u00e9"}])");
}

}  // namespace
