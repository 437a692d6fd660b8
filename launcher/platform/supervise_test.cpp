// Tests of the supervision parts that need no child; supervising real
// commands is tested through the command runner (catalog/runner_test.cpp).
#include "platform/supervise.h"

#include <gtest/gtest.h>

#include <string>

namespace tolmar::platform {
namespace {

TEST(PackageOutputTest, KeepsTheLimitAndTakesEveryBlockWhole) {
  packageOutput out;
  out.limit = 4;
  EXPECT_EQ(out.write("ab"), 2u);
  EXPECT_EQ(out.write("cd"), 2u);
  EXPECT_FALSE(out.overflow);
  EXPECT_EQ(out.write(""), 0u);
  EXPECT_FALSE(out.overflow);
  EXPECT_EQ(out.write("efgh"), 4u);
  EXPECT_TRUE(out.overflow);
  EXPECT_EQ(out.buf, "abcd");

  packageOutput big;
  EXPECT_EQ(big.write(std::string(131073, 'x')), 131073u);
  EXPECT_EQ(big.buf.size(), 131072u);
  EXPECT_TRUE(big.overflow);
}

}  // namespace
}  // namespace tolmar::platform
