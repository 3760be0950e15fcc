#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"
#include "us/processing/ProcessUltrasound.h"

#include <memory>
#include <vector>

namespace Velkaron {
class SharedImageSet;
class TrackedSharedImageSet;
class TrackingSequence;
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;

/// Applies the frame processing of ProcessUltrasound to a recorded clip (a 2D image set
/// grabbed from a scanner's video output, possibly tracked): every selected frame (all when
/// none is selected) is processed into a new image set, or in place, the new set can become
/// an UltrasoundSweep, and the tracking calibration is moved so that it still fits the
/// cropped and rescaled frames.
///
/// Parameters: "createNewImage" (true), "convertToSweep" (true), "frameGeometryCalibCorrection"
/// (false); the processing object's configuration is the sub-block "processing".
///
/// Modes. With "createNewImage" the frames are appended to a frameless copy of the input when
/// every frame is processed or the input has timestamps and no element-wise components;
/// otherwise a full copy is reduced to the selection and its frames are replaced. Without it
/// the input is reduced to its selection and its frames replaced. In both reduced forms the
/// k-th frame of the reduced set is the k-th selected frame.
///
/// Status: 0 when every frame was handled (frames the processing skips are logged and left
/// out or unchanged); 1 when the conversion to a sweep does not succeed (status other than
/// 0, or no sweep), or an exception of the processing passes to the caller. A failed run
/// leaves the calibration of the input's tracking as it was.
class VELKARON_US_EXPORT ProcessUltrasoundClip : public Algorithm {
public:
  ProcessUltrasoundClip(SharedImageSet& input, TrackingSequence* tracking);
  ~ProcessUltrasoundClip() override;

  /// One or two items: an image set with at least one frame whose focus frame is 2D, and at
  /// most one tracking sequence (two items need one).
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// What the processing reads beyond what it writes, in its block "processing".
  void declareConfigureOnly(Properties& declarations) const override;

  /// Processes the focus frame once and drops the result, so that masks, processed geometry
  /// and descriptor exist and panels receive the geometry signals.
  void init();
  /// The input's own frame geometry (one covering the image stored into its empty component
  /// first), or without one default parameters fitted to the focus frame.
  void initGeometry();
  void setGeometryToWholeImage();
  /// Detects the fan in the selected frames (the first 8 when none is selected); false, with
  /// "Geometry detection failed" logged, when nothing was found.
  bool detectGeometry();
  void updateGeometry(std::unique_ptr<FrameGeometry> geometry);

  void compute() override;
  /// With "createNewImage" and status 0, the new set; afterwards the status is 1 so that a
  /// second call hands out nothing. Without "createNewImage", nothing.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;
  std::string inputsChanged() const override;

  ProcessUltrasound& processing() { return m_processing; }
  SharedImageSet& input() const { return m_input; }

  Parameter<bool> p_createNewImage{"createNewImage", true, this};
  Parameter<bool> p_convertToSweep{"convertToSweep", true, this};
  Parameter<bool> p_frameGeometryCalibCorrection{"frameGeometryCalibCorrection", false, this};

private:
  SharedImageSet* prepareWorkingSet(int count, bool& appendMode);
  void correctCalibration(TrackedSharedImageSet& working);
  void processFrames(SharedImageSet& working, bool appendMode, int count);
  bool convertOutput();

  SharedImageSet& m_input;
  TrackingSequence* m_tracking;
  std::unique_ptr<SharedImageSet> m_output;
  std::unique_ptr<FrameGeometry> m_lastGeometry;
  ProcessUltrasound m_processing;
};

}  // namespace Velkaron::US
