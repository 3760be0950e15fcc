#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {
class ImageDescriptor;
class SharedImageSet;
}

namespace Velkaron::US {

class FrameGeometry;

/// Sets the frame geometry of image sets that carry a FrameGeometryMetadata (sweeps as a
/// rule) and applies a fan operation to their frames, in place; it hands out no data.
///
/// Keys: "frameGeometry" (sub-block, the geometry; "Geometry", the older ultrasound-geometry
/// block, wins when both are present), "topDown" (copied into each set's properties),
/// "scanConverted" (false declares the frames prescan: written into each set's
/// UltrasoundMetadata, created when missing) and "applyFan" (the FanMode `compute` applies).
///
/// A geometry describes two layouts, the fan image (imgDesc) and the prescan frame
/// (imgDescPrescan). Frames of a set are fan images unless the set's UltrasoundMetadata says
/// they are prescan, or they have the size of the block's prescan layout and not that of its
/// fan image; the frames' descriptor replaces the layout they hold, the other one stays as the
/// block gives it (so that prescan frames keep the fan image size they are converted to). The parameter "type" is the same fan mode as
/// the panel shows it; it is not a stored key. One block configures every set alike; the
/// stored configuration describes the first set only.
class VELKARON_US_EXPORT FrameGeometryPropertiesAlgorithm : public Algorithm {
public:
  enum FanMode : int {
    NoFan = 0,     ///< nothing
    MaskFan = 1,   ///< toggles one fan mask shared by all frames (decided on frame 0)
    CropFan = 2,   ///< crops all frames to the fan's pixel box
    MaskZero = 3,  ///< pixels outside the fan become 0, inside at least 1
  };

  /// True when every item is an image set with a FrameGeometryMetadata; then `out` (when
  /// given) receives an algorithm on them. Never throws.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Throws std::runtime_error for an empty list or a set without frame geometry.
  explicit FrameGeometryPropertiesAlgorithm(const std::vector<SharedImageSet*>& sets);
  ~FrameGeometryPropertiesAlgorithm() override;

  /// Null: nothing. Absent keys leave things as they are.
  void configure(const Properties* p) override;
  /// "topDown", "scanConverted", "applyFan" and the geometry blocks: read by configure, not
  /// always written by configuration.
  void declareConfigureOnly(Properties& declarations) const override;
  /// Declares what both property editors of sweeps read: "topDown", the geometry blocks and
  /// "applyFan", a FanMode.
  static void declareSharedKeys(Properties& declarations);
  void configuration(Properties* p) const override;

  /// Applies the current fan mode; the status stays as it is.
  void compute() override;
  std::string inputsChanged() const override;
  /// Applies `mode` to every set, then stores it as the fan mode. A value outside FanMode
  /// changes no set. Exceptions of the fan mask (a geometry it cannot mask) pass on; sets
  /// earlier in the list keep their changes.
  void applyFan(FanMode mode);

  const std::vector<SharedImageSet*>& images() const { return m_images; }

  /// Margins (pixels removed at the low and the high end of each axis) that crop frames of
  /// `frameSize` to the fan of `geometry`, keeping every pixel whose centre lies in the fan's
  /// box and never less than nothing. A fan filling the frame gives no margins, and a frame
  /// already cropped to its fan is not cropped again. Throws as FrameGeometry::convertTo.
  static void fanCropMargins(const FrameGeometry& geometry, const Eigen::Vector2i& frameSize, Eigen::Vector2i& lower,
                             Eigen::Vector2i& upper);

  /// Applies one fan operation to the frames of `set`, whose fan is `geometry`: MaskFan
  /// toggles one mask shared by every frame (removes them when frame 0 has one), CropFan
  /// crops every frame to fanCropMargins, MaskZero blanks what lies outside the fan. The set
  /// needs at least one frame; other modes change nothing. Exceptions of the fan mask pass on.
  static void applyFanOperation(SharedImageSet& set, const FrameGeometry& geometry, FanMode mode);

  /// Copies "topDown", when present, into the set's properties and their "MetaData" block.
  static void copyTopDown(SharedImageSet& set, const Properties& p);
  /// The geometry a block configures for frames described by `frame` (null: no frame): from
  /// the older "Geometry" block when present (which needs a frame), else from "frameGeometry".
  /// `prescanFrames`: the frames are declared prescan (see the class). Null when the block
  /// gives none.
  static std::unique_ptr<FrameGeometry> configuredGeometry(const Properties& p, const ImageDescriptor* frame,
                                                           bool prescanFrames = false);

  Parameter<FanMode> fanMode{"type", NoFan, this};

private:
  static void toggleFanMask(SharedImageSet& set, const FrameGeometry& geometry);
  static void cropToFan(SharedImageSet& set, const FrameGeometry& geometry);
  static void zeroOutsideFan(SharedImageSet& set, const FrameGeometry& geometry);
  void configureSet(SharedImageSet& set, const Properties& p) const;

  std::vector<SharedImageSet*> m_images;
};

}  // namespace Velkaron::US
