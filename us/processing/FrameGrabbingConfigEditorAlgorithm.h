#pragma once

#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"
#include "us/processing/FrameGrabbingPresets.h"

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// Holds the presets of a frame-grabbing configuration image set (image i the reference screen
/// of preset i) while its panel edits them: fans, depths, the depth region of interest and the
/// speed of sound. compute() does nothing (status 0): the panel does the work and exports the
/// edited configuration as a new image set.
class VELKARON_US_EXPORT FrameGrabbingConfigEditorAlgorithm : public Algorithm {
public:
  /// Exactly one image set carrying a FrameGrabbingConfigComponent.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Loads the presets from `set` (not owned; it must outlive the algorithm).
  explicit FrameGrabbingConfigEditorAlgorithm(SharedImageSet& set);
  ~FrameGrabbingConfigEditorAlgorithm() override;

  void compute() override;
  std::string inputsChanged() const override;

  SharedImageSet& imageSet() const { return m_set; }
  FrameGrabbingPresets& presets() { return m_presets; }

private:
  SharedImageSet& m_set;
  FrameGrabbingPresets m_presets;
};

}  // namespace Velkaron::US
