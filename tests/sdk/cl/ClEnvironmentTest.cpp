/*
 * Checks that the device probe finds OpenCL on this machine and that a forced answer replaces the
 * probe's until it is withdrawn. The forced answer is static state of ClEnvironment, so both tests
 * pass nullopt to return to the probe.
 */
#include "sdk/cl/ClEnvironment.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

// This machine's OpenCL (PoCL on the CPU) serves a usable device.
TEST(ClEnvironment, FindsAUsableDevice) {
  ClEnvironment::forceOpenCL(std::nullopt);
  EXPECT_TRUE(ClEnvironment::hasOpenCL()) << ClEnvironment::deviceDescription();
  EXPECT_FALSE(ClEnvironment::deviceDescription().empty());
  EXPECT_EQ(ClEnvironment::deviceDescription().find("No "), std::string::npos) << ClEnvironment::deviceDescription();
}

TEST(ClEnvironment, ForcingOverridesTheProbeUntilReleased) {
  // Read before anything is forced, so the last check compares with the probe's own answer.
  const bool probed = ClEnvironment::hasOpenCL();
  ClEnvironment::forceOpenCL(false);
  EXPECT_FALSE(ClEnvironment::hasOpenCL());
  ClEnvironment::forceOpenCL(true);
  EXPECT_TRUE(ClEnvironment::hasOpenCL());
  ClEnvironment::forceOpenCL(std::nullopt);
  EXPECT_EQ(ClEnvironment::hasOpenCL(), probed);
}

}  // namespace
