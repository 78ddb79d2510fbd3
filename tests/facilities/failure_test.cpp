/*
 * Checks that a missing key is described by its single-quoted name.
 */
#include "failure.h"

#include <gtest/gtest.h>

namespace {

TEST(MissingKey, DescribesTheKeyInSingleQuotes) {
  EXPECT_STREQ(failure::MissingKey("url").what(), "'url'");
  EXPECT_EQ(failure::quoted_key("b_ver"), "'b_ver'");
}

}  // namespace
