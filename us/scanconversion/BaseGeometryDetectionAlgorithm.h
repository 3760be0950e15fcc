#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/TypedImage.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <deque>
#include <memory>

namespace Velkaron {
class MemImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

class FanMask;
class FrameGeometry;
class GeometryDetection;
class UltrasoundSweep;

/// Base of the algorithms that run a GeometryDetection on a buffer of 8-bit frames: it owns
/// the detector, runs it on the buffer (computeImpl) and keeps the detected geometry, an
/// image set with the detector's debug image and the fan mask given to frames. Derived
/// classes fill the buffer and say whether its frames are top-down.
///
/// The property set is flat: configure and configuration read and write the algorithm's
/// parameters and then the detector's ("enableGrayscaleFilter", "enableDebugImage",
/// "geometryType", "closeRadius", "intensityThreshold") in the same block.
///
/// Results refer to the frames as the image set holds them: when the buffer holds them
/// flipped (topDown() false), the detected geometry, the bounding box and the debug image are
/// mirrored back.
class VELKARON_US_EXPORT BaseGeometryDetectionAlgorithm : public Algorithm {
public:
  BaseGeometryDetectionAlgorithm();
  ~BaseGeometryDetectionAlgorithm() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  void configureDefaults() override;

  /// True when the frames in the buffer are top-down.
  virtual bool topDown() const = 0;

  /// The set holding the detector's debug image while the detector's "enableDebugImage" is
  /// on, else null; owned by the algorithm.
  SharedImageSet* debugImage() const;
  /// The detector's content box as origin and size, in the rows of the image set.
  void geometryBoundingBox(Eigen::Vector2i& origin, Eigen::Vector2i& size) const;
  /// Gives `sweep` the detected geometry (with the descriptor of the sweep's focus frame, or
  /// of its first selected frame while it has no focus) and,
  /// with `withMask`, a new fan mask of it on every frame, which becomes appliedFanMask().
  /// False, with the sweep left as it was, when there is no detected geometry or its fan
  /// mask cannot be made (logged at level 4).
  bool applyGeometryTo(UltrasoundSweep& sweep, bool withMask);
  /// Sets every channel of the pixels of `image` outside the fan mask to 0. Without a fan
  /// mask (none was applied yet) the image stays as it is and a warning says so.
  void maskImage(MemImage* image) const;

  GeometryDetection& detector() const { return *detection; }
  /// The fan mask last given to frames, or null.
  std::shared_ptr<FanMask> appliedFanMask() const { return fanMask; }

  Parameter<int> numFramesLimit{"numFramesLimit", 8, this};
  Parameter<bool> mask{"mask", false, this};

  /// The geometry of the last successful detection (null before one), in pixels of the
  /// frames of the image set. A detection that finds nothing leaves it as it was.
  std::unique_ptr<FrameGeometry> detectedGeometry;

protected:
  /// Runs the detection on `frames`: two or more frames the multi-frame detection, one the
  /// one-frame detection with the detector's "intensityThreshold". Status: Success;
  /// IncompleteInput without frames ("At least one frame needs to be selected."); Error when
  /// the detector finds no geometry (detectedGeometry then stays as it was).
  void computeImpl();

  std::unique_ptr<GeometryDetection> detection;
  std::shared_ptr<FanMask> fanMask;
  std::unique_ptr<SharedImageSet> debugImageSet;
  /// The frames of the next detection, oldest first.
  std::deque<std::unique_ptr<const TypedImage<unsigned char>>> frames;
  /// Descriptor of the newest frame of the last detection.
  ImageDescriptor frameDescriptor{PixelType::UByte, 0, 0, 1, 1};

private:
  void updateDebugImageSet();
};

}  // namespace Velkaron::US
