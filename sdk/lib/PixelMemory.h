#pragma once

#include "sdk/lib/LibExport.h"

#include <cstddef>

namespace Velkaron::PixelMemory {

/// Memory for image pixels. Every first touch of a 4 KiB page costs a page fault, and on the
/// virtual machines the system runs on a fault costs 10 to 60 µs: reading a 21-frame sweep of
/// 10 MB took 2,600 faults, a compounded volume of 4.5 MB 1,100. Buffers of 64 KiB and more
/// are therefore backed by transparent huge pages (2 MiB, one fault each), which the kernel
/// gives to memory that asks for them (MADV_HUGEPAGE):
/// - from 2 MiB on a buffer has a mapping of its own, aligned to 2 MiB and returned to the
///   system when released;
/// - a smaller buffer of 64 KiB or more is cut from a shared block of 8 MiB (a sweep's frames
///   share a few blocks); a block is returned to the system when the last buffer cut from it is
///   released, and its space is never handed out twice, so that every buffer starts as zeros;
/// - smaller buffers come from the C++ heap.
/// Builds with AddressSanitizer take every buffer from the heap, where it checks the bounds.

/// Whether every buffer comes from the heap (builds with AddressSanitizer).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kHeapOnly = true;
#else
inline constexpr bool kHeapOnly = false;
#endif

/// The smallest buffer backed by huge pages, and the size from which a buffer is mapped alone.
inline constexpr size_t kSharedBlockMinimum = size_t{64} << 10;
inline constexpr size_t kOwnMappingMinimum = size_t{2} << 20;

/// A buffer of `bytes` bytes (at least one), aligned to 64 bytes from kSharedBlockMinimum on
/// (to what operator new gives below); all zeros when `zeroed` is
/// true, undefined otherwise. Throws std::bad_alloc when the system has no memory left.
VELKARON_LIB_EXPORT std::byte* allocate(size_t bytes, bool zeroed);

/// Returns a buffer `allocate` gave for the same number of bytes; null is ignored.
VELKARON_LIB_EXPORT void release(std::byte* buffer, size_t bytes) noexcept;

}  // namespace Velkaron::PixelMemory
