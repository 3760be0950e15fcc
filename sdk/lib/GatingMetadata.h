#pragma once

#include "sdk/lib/DataComponent.h"
#include "sdk/lib/LibExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

/// The cardiac (or breathing) phase of every frame of an image set (id "GatingMetadata"), as
/// an ECG-gated recording gives it, and an offset that shifts all phases, for matching the
/// frames of a sweep to the volumes of a gated volume set.
///
/// A phase is a fraction of one cycle in [0, 1): 0 where the cycle starts (the R peak). The
/// phase of a frame is its recorded phase plus the offset, wrapped into [0, 1). Stored as the
/// parameters "phases" (one number per frame) and "offset".
class VELKARON_LIB_EXPORT GatingMetadata : public DataComponent {
public:
  GatingMetadata() = default;
  /// Recorded phases, one per frame; each is wrapped into [0, 1).
  explicit GatingMetadata(std::vector<double> phases, double offset = 0.0);

  std::string id() const override { return "GatingMetadata"; }
  std::unique_ptr<DataComponent> clone() const override;

  /// True when there is a phase for each of `frameCount` frames (and at least one frame).
  bool hasPhase(int frameCount) const;
  /// The phase of `frame` with the offset applied, in [0, 1). Throws std::out_of_range for a
  /// frame without a recorded phase.
  double phase(int frame) const;
  /// Index of the volume of a set of `volumeCount` volumes that share one cycle equally whose
  /// phase interval holds the phase of `frame`: floor(phase * volumeCount). -1 when there is no
  /// phase for `frame` or `volumeCount` is not positive.
  int referenceIndex(int frame, int volumeCount) const;

  const std::vector<double>& recordedPhases() const { return m_phases; }
  void setRecordedPhases(std::vector<double> phases);
  /// Shift (fraction of a cycle) added to every recorded phase.
  double offset() const { return m_offset; }
  void setOffset(double offset) { m_offset = offset; }

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

private:
  std::vector<double> m_phases;
  double m_offset = 0.0;
};

}  // namespace Velkaron
