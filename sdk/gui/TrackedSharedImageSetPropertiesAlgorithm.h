#pragma once

#include "sdk/gui/GuiExport.h"
#include "sdk/lib/Algorithm.h"

#include <vector>

namespace Velkaron {

class TrackedSharedImageSet;

/// The host algorithm behind the tracking-properties panel: it names the tracked image sets
/// whose tracking (sequences, calibration, registration, temporal offset) the panel edits.
/// The panel changes the data directly, so compute() has nothing left to do and succeeds.
class VELKARON_GUI_EXPORT TrackedSharedImageSetPropertiesAlgorithm : public Algorithm {
public:
  /// Edits `images` (not owned; null entries are dropped). The first is the one shown.
  explicit TrackedSharedImageSetPropertiesAlgorithm(std::vector<TrackedSharedImageSet*> images);
  ~TrackedSharedImageSetPropertiesAlgorithm() override;

  /// Accepts data made only of tracked image sets, at least one.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// The image set shown (the first); null when there is none.
  TrackedSharedImageSet* image() const;
  const std::vector<TrackedSharedImageSet*>& images() const { return m_images; }

  void compute() override;

private:
  std::vector<TrackedSharedImageSet*> m_images;
};

}  // namespace Velkaron
