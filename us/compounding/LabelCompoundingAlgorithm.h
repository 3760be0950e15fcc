#pragma once

#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

class UltrasoundSweep;

/// Compounds 2D label maps, one per ultrasound frame, into a 3D label volume.
///
/// The label frames are placed with the poses of a sweep (when given; it must have as many
/// frames) or with their own poses, and compounded by GlSweepCompounding with nearest-
/// neighbour sampling, so every voxel holds one of the frames' label values (or 0) and no
/// mixture of two. With a container volume the labels are drawn into a deep copy of it, so
/// the result has the container's grid and pose; the container itself is never changed.
/// The label frames' selection says which frames take part (none selected: all).
///
/// Status: that of the compounding (0 success; its failures are logged by it); after a
/// failure there is no output.
class VELKARON_US_EXPORT LabelCompoundingAlgorithm : public Algorithm {
public:
  LabelCompoundingAlgorithm(SharedImageSet& labels, UltrasoundSweep* sweep, const SharedImageSet* container);
  ~LabelCompoundingAlgorithm() override;

  /// One label image set of 2D frames, optionally an ultrasound sweep (with as many frames)
  /// and an ultrasound volume, and nothing else. Without a sweep the labels need two or more
  /// frames that do not all share one pose.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void compute() override;
  /// The label volume of the last successful compute; forgotten afterwards.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

private:
  std::unique_ptr<UltrasoundSweep> labelSweep() const;

  SharedImageSet& m_labels;
  UltrasoundSweep* m_sweep;
  const SharedImageSet* m_container;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Velkaron::US
