#pragma once

#include "us/UsExport.h"
#include "us/scanconversion/BaseGeometryDetectionAlgorithm.h"

#include <vector>

namespace Velkaron {
class SharedImage;
}

namespace Velkaron::US {

/// "Ultrasound;Detect Geometry": finds the fan geometry of one 2D ultrasound image set of
/// 8-bit frames, usually a sweep of grabbed video.
///
/// Frames: a set of one image gives that image; with "useSelection" (default) the selected
/// frames, thinned by growing the skip until at most "numFramesLimit" remain (a limit below
/// 2 thins nothing); without it up to "numFramesLimit" frames from the focus frame on. Two
/// or more frames run the multi-frame detection, one the one-frame detection. Frames of a set
/// without the property "topDown" = true are flipped for the detection ("Temporarily flipping
/// image") and the result is mirrored back, so the geometry always describes the frames as
/// the set holds them.
///
/// With "applyGeometry" a successful detection is given to the set when it is an
/// UltrasoundSweep with frames, and with "mask" also a new fan mask of it to every frame.
///
/// Status: Success; IncompleteInput without an image set or without a usable 8-bit frame;
/// Error when no geometry is found or its fan mask cannot be made. A failed run changes
/// neither the detected geometry nor the sweep. Every run ends with signalOutputChanged.
///
/// While "useSelection" is on, a change of the set's selection whose focus frame is at least
/// "numFramesLimit" - 1 runs the detection again (a growing live set is detected once enough
/// frames exist). Not to be computed from two threads at once.
class VELKARON_US_EXPORT GeometryDetectionAlgorithm : public BaseGeometryDetectionAlgorithm {
public:
  /// The set is not owned; the algorithm forgets it when it is deleted.
  explicit GeometryDetectionAlgorithm(SharedImageSet* set);
  ~GeometryDetectionAlgorithm() override;

  /// Accepts exactly one 2D ultrasound image set whose focus frame is 8-bit unsigned.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void compute() override;
  std::string inputsChanged() const override;
  /// The set's boolean property "topDown"; false when it is missing.
  bool topDown() const override;
  void selectionChanged();

  SharedImageSet* imageSet() const { return m_imageSet; }

  Parameter<bool> useSelection{"useSelection", true, this};
  Parameter<bool> applyGeometry{"applyGeometry", false, this};

private:
  std::vector<SharedImage*> chosenFrames() const;

  SharedImageSet* m_imageSet;
};

}  // namespace Velkaron::US
