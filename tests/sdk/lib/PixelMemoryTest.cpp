#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Velkaron {
namespace {

using PixelMemory::kHeapOnly;

/// The "VmFlags" line of the mapping of /proc/self/smaps that holds `address`; empty when no
/// mapping holds it.
std::string vmFlagsOf(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= at && at < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0)
      return line;
  }
  return {};
}

bool asksForHugePages(const void* address) {
  return vmFlagsOf(address).find(" hg") != std::string::npos;
}

TEST(PixelMemory, GivesZerosOrWritableBuffersOfEverySizeAndHugePagesForLargeOnes) {
  struct Case {
    size_t bytes;
    bool hugePages;
  };
  const std::vector<Case> cases = {{0, false},
                                   {100, false},
                                   {PixelMemory::kSharedBlockMinimum - 1, false},
                                   {PixelMemory::kSharedBlockMinimum, true},
                                   {505'120, true},  // a frame of 820 x 616 bytes
                                   {PixelMemory::kOwnMappingMinimum - 1, true},
                                   {PixelMemory::kOwnMappingMinimum, true},
                                   {4'546'560, true}};  // a volume that ends inside a huge page
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::byte* zeroed = PixelMemory::allocate(c.bytes, true);
    std::byte* undefined = PixelMemory::allocate(c.bytes, false);
    ASSERT_NE(zeroed, nullptr);
    ASSERT_NE(undefined, nullptr);
    size_t nonZero = 0;
    for (size_t i = 0; i < c.bytes; ++i)
      nonZero += zeroed[i] != std::byte{0};
    EXPECT_EQ(nonZero, 0u);
    // Every byte is writable, the last one included, and the two buffers do not overlap.
    for (size_t i = 0; i < c.bytes; ++i)
      undefined[i] = std::byte{0xA5};
    for (size_t i = 0; i < c.bytes; ++i)
      nonZero += zeroed[i] != std::byte{0};
    EXPECT_EQ(nonZero, 0u);
    if (c.bytes >= PixelMemory::kSharedBlockMinimum) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(undefined) % 64, 0u);
    }
    EXPECT_EQ(asksForHugePages(undefined), c.hugePages && !kHeapOnly) << vmFlagsOf(undefined);
    PixelMemory::release(zeroed, c.bytes);
    PixelMemory::release(undefined, c.bytes);
  }
  PixelMemory::release(nullptr, 1000);
}

TEST(PixelMemory, ASharedBlockIsReturnedWithItsLastBufferAndItsSpaceIsNeverHandedOutTwice) {
  if (kHeapOnly)
    GTEST_SKIP() << "AddressSanitizer builds take every buffer from the heap";
  const size_t frame = 505'120;
  std::vector<std::byte*> frames;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(PixelMemory::allocate(frame, false));
    std::fill(frames.back(), frames.back() + frame, std::byte{0xFF});
  }
  // A buffer released while its block still holds others leaves its bytes as they were: a
  // new buffer never reuses them, so it still starts as zeros.
  PixelMemory::release(frames[1], frame);
  std::byte* next = PixelMemory::allocate(frame, true);
  EXPECT_NE(next, frames[1]);
  size_t nonZero = 0;
  for (size_t i = 0; i < frame; ++i)
    nonZero += next[i] != std::byte{0};
  EXPECT_EQ(nonZero, 0u);
  frames[1] = next;
  for (std::byte* buffer : frames)
    PixelMemory::release(buffer, frame);
  // Their block is gone once the last one is released.
  EXPECT_EQ(vmFlagsOf(frames[0]), "");
}

TEST(PixelMemory, ImagesFromFilesAndCopiesKeepTheirPixels) {
  // MemImage's buffer comes from PixelMemory: a large image starts as zeros (nothing filled)
  // and a clone copies every byte of it.
  ImageDescriptor descriptor(PixelType::UShort, 300, 200, 30, 1);
  const std::unique_ptr<MemImage> image = MemImage::create(descriptor);
  const auto* values = static_cast<const uint16_t*>(image->data());
  size_t nonZero = 0;
  for (size_t i = 0; i < image->byteSize() / 2; ++i)
    nonZero += values[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  static_cast<uint16_t*>(image->data())[image->byteSize() / 2 - 1] = 4321;
  const std::unique_ptr<MemImage> copy = image->clone();
  EXPECT_EQ(copy->valueAsDouble(299, 199, 29), 4321.0);
  EXPECT_EQ(copy->valueAsDouble(0, 0, 0), 0.0);
}

}  // namespace
}  // namespace Velkaron
