#pragma once

#include <gtest/gtest.h>

namespace Velkaron::Testing {

/// Fixture for tests that draw: makes this thread's OpenGL context current, or skips the test
/// with the reason when no context can be made on this machine. After each test no GL error
/// may be pending. Test executables using it link VelkaronGL.
class GlTestContext : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
};

}  // namespace Velkaron::Testing
