#include "sdk/core/ByteSize.h"
#include "sdk/core/Platform.h"

#include <gtest/gtest.h>

namespace Velkaron {
namespace {

TEST(ByteSize, BinaryUnitsTruncateWhenRead) {
  EXPECT_EQ(ByteSize::fromMB(3).numBytes(), 3u << 20);
  EXPECT_EQ(ByteSize::fromGB(64).numMB(), 65536u);
  EXPECT_EQ(ByteSize((5u << 20) - 1).numMB(), 4u);
  EXPECT_LT(ByteSize::fromMB(1023), ByteSize::fromGB(1));
}

TEST(PlatformMemory, ReportsAnAvailableFigureWithinTheTotal) {
  const Platform::MemoryInfo info = Platform::memoryInfo();
  EXPECT_GT(info.totalBytes, 0u);
  EXPECT_LE(info.availableBytes, info.totalBytes);
}

}  // namespace
}  // namespace Velkaron
