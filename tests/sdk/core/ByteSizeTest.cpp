#include "sdk/core/ByteSize.h"
#include "sdk/core/Platform.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>
#include <string>
#include <utility>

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

/// The value of a "Key:   123 kB" line of /proc/self/status, in bytes.
uint64_t statusBytes(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key + ":"))
      return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// A process started with "ulimit -v" or "ulimit -d" fails every allocation beyond its limit
// while the machine has memory to spare: what it may still take is what the limit leaves.
TEST(PlatformMemory, TheProcessLimitsCapTheFigures) {
  constexpr uint64_t room = 256ull << 20;
  for (const auto& [resource, key] : {std::pair{RLIMIT_AS, "VmSize"}, std::pair{RLIMIT_DATA, "VmData"}}) {
    SCOPED_TRACE(key);
    rlimit saved{};
    ASSERT_EQ(getrlimit(resource, &saved), 0);
    const uint64_t limit = statusBytes(key) + room;
    if (saved.rlim_cur != RLIM_INFINITY && saved.rlim_cur < limit)
      GTEST_SKIP() << "the test runs under a limit of its own";
    rlimit lowered = saved;
    lowered.rlim_cur = limit;
    ASSERT_EQ(setrlimit(resource, &lowered), 0);
    const Platform::MemoryInfo info = Platform::memoryInfo();
    ASSERT_EQ(setrlimit(resource, &saved), 0);
    EXPECT_LE(info.totalBytes, limit);
    EXPECT_LE(info.availableBytes, room);
    EXPECT_GT(info.availableBytes, room / 2);
  }
}

}  // namespace
}  // namespace Velkaron
