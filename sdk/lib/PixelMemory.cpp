#include "sdk/lib/PixelMemory.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>

namespace Velkaron::PixelMemory {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kBlockSize = size_t{8} << 20;
constexpr size_t kAlignment = 64;

size_t roundUp(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

/// `bytes` (a multiple of 2 MiB) of fresh zero pages at an address that is a multiple of
/// `alignment`, marked for huge pages.
std::byte* mapAligned(size_t bytes, size_t alignment) {
  const size_t reserved = bytes + alignment;
  void* mapping = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED)
    throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(mapping);
  const uintptr_t aligned = roundUp(start, alignment);
  // Only aligned 2 MiB ranges can be huge pages: the rest of the reservation goes back.
  if (aligned > start)
    munmap(mapping, aligned - start);
  if (const size_t tail = start + reserved - (aligned + bytes); tail > 0)
    munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  // Without huge pages (a kernel that offers none) the buffer still works with small pages.
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<std::byte*>(aligned);
}

/// The shared blocks for buffers between kSharedBlockMinimum and kOwnMappingMinimum: buffers
/// are cut one after the other from the current block; a block whose buffers were all
/// released is unmapped.
class SharedBlocks {
public:
  std::byte* allocate(size_t bytes) {
    const size_t size = roundUp(bytes, kAlignment);
    const std::lock_guard lock(m_mutex);
    if (!m_current || m_used + size > kBlockSize) {
      m_current = mapAligned(kBlockSize, kBlockSize);
      m_used = 0;
    }
    std::byte* buffer = m_current + m_used;
    m_used += size;
    ++m_live[reinterpret_cast<uintptr_t>(m_current)];
    return buffer;
  }

  void release(std::byte* buffer) {
    const uintptr_t block = reinterpret_cast<uintptr_t>(buffer) & ~(kBlockSize - 1);
    const std::lock_guard lock(m_mutex);
    const auto it = m_live.find(block);
    if (it == m_live.end() || --it->second > 0)
      return;
    m_live.erase(it);
    if (reinterpret_cast<uintptr_t>(m_current) == block)
      m_current = nullptr;
    munmap(reinterpret_cast<void*>(block), kBlockSize);
  }

private:
  std::mutex m_mutex;
  std::byte* m_current = nullptr;
  size_t m_used = 0;
  /// Buffers not yet released, per block (by its address).
  std::unordered_map<uintptr_t, size_t> m_live;
};

/// Never destroyed: images may be released by other objects' destructors at exit.
SharedBlocks& sharedBlocks() {
  static auto* blocks = new SharedBlocks;
  return *blocks;
}

}  // namespace

std::byte* allocate(size_t bytes, bool zeroed) {
  if (bytes == 0)
    bytes = 1;
  // Fresh mappings and never reused block space are zeros already: nothing is filled.
  if (!kHeapOnly && bytes >= kOwnMappingMinimum)
    return mapAligned(roundUp(bytes, kHugePage), kHugePage);
  if (!kHeapOnly && bytes >= kSharedBlockMinimum)
    return sharedBlocks().allocate(bytes);
  return zeroed ? new std::byte[bytes]() : new std::byte[bytes];
}

void release(std::byte* buffer, size_t bytes) noexcept {
  if (!buffer)
    return;
  if (bytes == 0)
    bytes = 1;
  if (!kHeapOnly && bytes >= kOwnMappingMinimum)
    munmap(buffer, roundUp(bytes, kHugePage));
  else if (!kHeapOnly && bytes >= kSharedBlockMinimum)
    sharedBlocks().release(buffer);
  else
    delete[] buffer;
}

}  // namespace Velkaron::PixelMemory
