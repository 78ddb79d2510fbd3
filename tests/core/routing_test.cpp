/*
 * Checks, on Linux only, that open_protocol answers "Not needed" even for empty arguments and that
 * no scheme is supported.
 */
#include "routing.h"

#include <gtest/gtest.h>

namespace {

TEST(Routing, LinuxAnswersTheLaunchActionsWithNotNeeded) {
  if (routing::running_system_name() != "Linux") GTEST_SKIP() << "the routing of a Linux build";
  EXPECT_EQ(routing::open_protocol("dav5", "dav5:act=x"), "Not needed");
  EXPECT_EQ(routing::open_protocol("", ""), "Not needed");
  EXPECT_TRUE(routing::get_supported_schemes().empty());
}

}  // namespace
