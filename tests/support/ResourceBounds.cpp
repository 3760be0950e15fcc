/*
 * Compares the process's memory and processor time with a baseline taken at construction. The
 * constructor resets the high-water mark before it reads the resident size, so peakGrowth measures
 * from that point. expectWithin turns both readings into non-fatal expectations, with wider
 * allowances in sanitizer builds.
 */
#include "tests/support/ResourceBounds.h"

#include "tests/support/ProcessMemoryLimit.h"

#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace Velkaron::Test {

namespace {

double processSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

constexpr bool sanitizerBuiltIn() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

ResourceBounds::ResourceBounds() {
  // The temporary stream closes at the end of this statement, so the reset is written out before
  // the next line reads.
  std::ofstream("/proc/self/clear_refs") << "5";
  m_startResident = processStatusBytes("VmRSS");
  m_startProcessorSeconds = processSeconds();
}

uint64_t ResourceBounds::peakGrowth() const {
  const uint64_t peak = processStatusBytes("VmHWM");
  // A peak below the start would wrap around in unsigned arithmetic, so it counts as 0.
  return peak > m_startResident ? peak - m_startResident : 0;
}

double ResourceBounds::processorSeconds() const { return processSeconds() - m_startProcessorSeconds; }

uint64_t ResourceBounds::slackBytes() { return sanitizerBuiltIn() ? uint64_t(320) << 20 : uint64_t(64) << 20; }

// The faults these cases guard against take minutes; a sound read takes a second at most.
double ResourceBounds::slackSeconds() { return sanitizerBuiltIn() ? 60.0 : 15.0; }

bool ResourceBounds::underSanitizer() { return sanitizerBuiltIn(); }

void ResourceBounds::expectWithin(uint64_t fileBytes, uint64_t extraBytes) const {
  // A 10 MiB file with no extra may take 2 * 10 + 64 = 84 MiB in a plain build.
  EXPECT_LE(peakGrowth(), 2 * fileBytes + extraBytes + slackBytes()) << "bytes of memory for a file of " << fileBytes;
  EXPECT_LE(processorSeconds(), slackSeconds()) << "processor seconds";
}

}  // namespace Velkaron::Test
