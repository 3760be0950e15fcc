#include "sdk/core/ByteSize.h"
#include "sdk/core/Platform.h"

#include "tests/support/ProcessMemoryLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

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

// A process started with "ulimit -v" or "ulimit -d" fails every allocation beyond its limit
// while the machine has memory to spare: what it may still take is what the limit leaves.
TEST(PlatformMemory, TheProcessLimitsCapTheFigures) {
  constexpr uint64_t room = 256ull << 20;
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    SCOPED_TRACE(resource);
    Platform::MemoryInfo info;
    uint64_t limit = 0;
    {
      const Velkaron::Test::ProcessMemoryLimit lowered(resource, room);
      if (!lowered.lowered())
        GTEST_SKIP() << "the test runs under a lower limit of its own";
      info = Platform::memoryInfo();
      limit = lowered.limit();
    }
    EXPECT_LE(info.totalBytes, limit);
    EXPECT_LE(info.availableBytes, room);
    EXPECT_GT(info.availableBytes, room / 2);
  }
}

}  // namespace
}  // namespace Velkaron
