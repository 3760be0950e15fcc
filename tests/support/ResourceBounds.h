#pragma once

#include <cstdint>
#include <string>

namespace Velkaron::Test {

/// Measures what a piece of work costs: the growth of the process's resident memory
/// high-water mark, and the processor time, from construction on.
///
/// The high-water mark is reset at construction (Linux: "5" written to /proc/self/clear_refs)
/// and read from VmHWM in /proc/self/status, so it counts every page the work touched,
/// whether it was freed again or not.
class ResourceBounds {
public:
  ResourceBounds();

  /// Bytes by which the high-water mark rose above the resident size at construction.
  uint64_t peakGrowth() const;
  /// Processor seconds (user and system, every thread of the process): unlike the wall-clock
  /// time, a loaded machine (the whole suite in parallel on two cores) does not stretch it.
  double processorSeconds() const;

  /// Memory any hostile-file case may take besides what its file size justifies: buffers of
  /// the readers and the test itself, and, under AddressSanitizer, freed memory it keeps in
  /// quarantine.
  static uint64_t slackBytes();
  /// Processor time any case may take; generous under the sanitizers, which slow everything
  /// down.
  static double slackSeconds();
  /// Whether AddressSanitizer or ThreadSanitizer is built in (each allocation costs more).
  static bool underSanitizer();

  /// Expects the work so far to have taken at most 2 x `fileBytes` + `extraBytes` +
  /// slackBytes() of memory and at most slackSeconds() of processor time.
  void expectWithin(uint64_t fileBytes, uint64_t extraBytes = 0) const;

private:
  uint64_t m_startResident = 0;
  double m_startProcessorSeconds = 0.0;
};

}  // namespace Velkaron::Test
