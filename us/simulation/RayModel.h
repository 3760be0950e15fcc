#pragma once

#include "us/UsExport.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Velkaron::US {

/// The rays of one simulated frame on the host, in flat structure-of-arrays form for the ray
/// tracer (ClRayTracing). A model made for P passes reserves 2^(P-1) slots per primary ray:
/// primary ray r lives in slot r × 2^(P-1) and the slots after it hold the rays split off it
/// at interfaces in later passes. The host writes only the primary slots (setRay).
///
/// Positions are millimetres from the corner of the label volume, directions in the label
/// volume's axes (any length). The four parameters of a ray are (intensity, sample offset,
/// unused, alive); a primary ray starts as (1, 0, 0, 1).
class VELKARON_US_EXPORT RayModel {
public:
  /// Most slots a model holds (kSlotBytes each: about 176 MB on the host and as much again on
  /// the device).
  static constexpr long long kMaxCapacity = 1LL << 22;
  /// Bytes of one slot on the host (scanline index, position, direction, parameters); the
  /// device holds as many again.
  static constexpr int kSlotBytes =
    sizeof(int32_t) + 2 * sizeof(std::array<float, 3>) + sizeof(std::array<float, 4>);

  /// `rays` primary rays traced in `passes` passes over `lines` scanlines of `samples`
  /// samples, `depth` millimetres deep at `soundSpeed` m/s. Negative counts count as 0.
  /// Throws std::length_error when the slots would exceed kMaxCapacity (too many passes for
  /// the rays), before anything is allocated.
  RayModel(int rays, int passes, int lines, int samples, double depth, double soundSpeed);

  /// Writes primary ray `ray` (slot ray × 2^(passCount - 1)); throws std::out_of_range for a
  /// ray outside 0 .. rayCount - 1.
  void setRay(int ray, int scanline, const std::array<float, 3>& position, const std::array<float, 3>& direction,
              const std::array<float, 4>& parameters);
  /// Pass `pass` (1-based) works on rayCount × 2^(pass - 1) slots.
  void setCurrentPass(int pass);

  /// Slots reserved for each primary ray: 2^(passCount - 1).
  int slotsPerRay() const;

  std::vector<int32_t> scanlineIndex;
  std::vector<std::array<float, 3>> positions;
  std::vector<std::array<float, 3>> directions;
  std::vector<std::array<float, 4>> parameters;
  std::array<float, 3> elevationAxis{0.0f, 0.0f, 1.0f};
  int rayCount = 0;
  int passCount = 1;
  int activeRayCount = 0;
  int currentPass = 1;
  int lineCount = 0;
  int sampleCount = 0;
  int capacity = 0;
  double depth = 0.0;
  double soundSpeed = 1540.0;
};

}  // namespace Velkaron::US
