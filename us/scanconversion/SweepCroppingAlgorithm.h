#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

class FrameGeometry;

/// Bins, crops and flips the frames of image sets that carry a frame geometry (sweeps among
/// them), in place or on copies ("createNew"), and adapts what refers to pixel positions so
/// that every remaining pixel keeps its position in the world: the calibration of the tracking
/// sequence in use (or, without tracking, each frame's pose), the frame geometry (kept in
/// pixels) and the "topDown" property.
///
/// Parameters (property keys): "cropLower" and "cropUpper", margins in input pixels removed at
/// the low end (left columns, top rows) and the high end of each axis; "binning", whole blocks
/// of pixels averaged into one (a partial block at the right or bottom edge becomes a pixel of
/// its own); "flip", frames turned upside down; "createNew".
///
/// Margins are counted in binned pixels by integer division. Parameters that leave nothing to
/// do, a binning below 1, negative margins or margins that leave no pixel are refused with
/// status 2 (InvalidInput) and a log line before anything changes. Every set is prepared
/// completely (frames, geometry, calibration) before the first one changes, so a failure
/// (status 1, e.g. a geometry that cannot be converted) leaves all of them as they were.
class VELKARON_US_EXPORT SweepCroppingAlgorithm : public Algorithm {
public:
  /// Every item an image set with a FrameGeometryMetadata.
  static bool createCompatible(const DataList& data, Algorithm** out);

  explicit SweepCroppingAlgorithm(SharedImageSet& set);
  explicit SweepCroppingAlgorithm(const std::vector<SharedImageSet*>& sets);
  ~SweepCroppingAlgorithm() override;

  /// Reads the five keys that are present. Null: nothing.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  void compute() override;
  /// The sets made with "createNew"; nothing when working in place.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;
  std::string inputsChanged() const override;

  const Eigen::Vector2i& cropLower() const { return m_cropLower; }
  void setCropLower(const Eigen::Vector2i& margin) { m_cropLower = margin; }
  const Eigen::Vector2i& cropUpper() const { return m_cropUpper; }
  void setCropUpper(const Eigen::Vector2i& margin) { m_cropUpper = margin; }
  const Eigen::Vector2i& binning() const { return m_binning; }
  void setBinning(const Eigen::Vector2i& binning) { m_binning = binning; }
  bool flip() const { return m_flip; }
  void setFlip(bool flip) { m_flip = flip; }
  bool createNew() const { return m_createNew; }
  void setCreateNew(bool createNew) { m_createNew = createNew; }

  /// The box of the geometry's fan in pixel coordinates of its frame (corners as
  /// image millimetres / spacing - 0.5 + dimensions / 2, per axis). Throws as
  /// FrameGeometry::convertTo.
  static Geometry::AlignedBox cropBounds(const FrameGeometry& geometry);

private:
  struct SetPlan;
  /// Logs and returns false when the parameters cannot be applied to a set of frames of `size`.
  bool checkParameters(const Eigen::Vector2i& size) const;
  SetPlan planFor(SharedImageSet& set) const;

  std::vector<SharedImageSet*> m_inputs;
  std::vector<std::unique_ptr<SharedImageSet>> m_outputs;
  Eigen::Vector2i m_cropLower = Eigen::Vector2i::Zero();
  Eigen::Vector2i m_cropUpper = Eigen::Vector2i::Zero();
  Eigen::Vector2i m_binning = Eigen::Vector2i::Ones();
  bool m_flip = false;
  bool m_createNew = false;
};

}  // namespace Velkaron::US
