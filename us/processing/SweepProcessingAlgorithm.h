#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {

class UltrasoundSweep;

/// Prepares a recorded sweep for later use in one run, in this order: keeps only the
/// selected frames ("frameMode" Selection), removes duplicate frames ("removeDuplicates"),
/// resamples the frames to square pixels of "resampleSpacing" mm ("resample") with the fan
/// kept where it was in millimetres, drops frames lying closer than a pixel to the last kept
/// frame ("skipFrames"), and attaches one fan mask to every frame ("setMask", its top moved
/// "maskTopMargin" mm into the fan) or removes the frames' masks.
///
/// The working sweep is the input sweep, changed in place, or with "createNew" a copy of it
/// that takeOutput() hands over. The analysis, the spacing test and the resampling
/// parameters always read the input sweep's frame 0.
///
/// Status: 0 (Success) when compute() returns, except InvalidInput (nothing changed, an error
/// logged) when "resample" asks for frames that cannot be represented or do not fit in the
/// memory available. Exceptions of the services it calls
/// pass through: a sweep without frames has no frame geometry, and the fan mask rejects
/// geometry kinds it cannot draw (steered convex) and geometries without a valid image.
class VELKARON_US_EXPORT SweepProcessingAlgorithm : public Algorithm {
public:
  /// Which frames compute() keeps: only Selection removes any. Custom frames reach the sweep
  /// as its selection (setSweepSelection), so a panel runs Custom as Selection.
  enum Frames : int { All = 0, Selection = 1, Custom = 2 };

  /// Exactly one 2D ultrasound image set that is an UltrasoundSweep.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// The sweep is not owned and must outlive the algorithm.
  explicit SweepProcessingAlgorithm(UltrasoundSweep& sweep);
  ~SweepProcessingAlgorithm() override;

  void compute() override;
  /// The copy made with "createNew" (empty without one); the algorithm holds none afterwards.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;
  std::string inputsChanged() const override;

  /// Makes exactly the listed frames the input sweep's selection (duplicates harmless).
  void setSweepSelection(const std::vector<int>& frames);
  /// Selects all frames of the input sweep, keeping its focus.
  void resetSweepSelection();

  /// Whether resampling frame 0 of the input sweep to `spacing` changes its size in pixels.
  bool isDifferentSpacing(double spacing) const;
  /// Removes from `sweep` every frame whose position lies closer than a pixel ("resampleSpacing"
  /// with "resample", else frame 0's finer spacing) to the last frame kept before it. Null:
  /// nothing.
  void skipOversampledFrames(UltrasoundSweep* sweep) const;

  /// The bounding volumes of the input sweep and, with two frames or more, the mean distance
  /// between neighbouring frames at three depths. Frames with non-square pixels switch
  /// "resample" on at the coarser spacing, as a proposal, when that changes their size.
  std::string analyze();
  /// Mean distances in mm between consecutive frames of the input sweep at the top, centre
  /// and bottom of the fan (of the image for non-convex fans); zero with fewer than 2 frames.
  Eigen::Vector3d averageOutOfPlaneSpacing() const;
  /// Completes (spacing, width, height) for the extent of the input sweep's frame 0: target
  /// 0 from the spacing, 1 from the width, 2 from the height; any other target from
  /// "resampleSpacing".
  void resamplingParameters(double& spacing, int& width, int& height, int target) const;

  Parameter<Frames> frameMode{"frameMode", All, this};
  Parameter<bool> setMask{"setMask", false, this};
  /// Millimetres by which the top of the fan mask moves into the fan.
  Parameter<double> maskTopMargin{"maskTopMargin", 0.0, this};
  Parameter<bool> resample{"resample", false, this};
  /// Isotropic target pixel spacing in mm.
  Parameter<double> resampleSpacing{"resampleSpacing", 0.5, this};
  Parameter<bool> removeDuplicates{"removeDuplicates", false, this};
  Parameter<bool> skipFrames{"skipFrames", false, this};
  Parameter<bool> createNew{"createNew", false, this};

private:
  void keepSelectedFrames(UltrasoundSweep& sweep) const;
  void resampleFrames(UltrasoundSweep& sweep) const;
  /// Empty when the frames resampled to "resampleSpacing" can be made, else why not
  /// (ImageSizeCheck over every frame of the input sweep).
  std::string resamplingProblem() const;
  void applyMask(UltrasoundSweep& sweep) const;
  /// Frame 0's extent in mm (x, y) of the input sweep.
  Eigen::Vector2d frameExtent() const;

  UltrasoundSweep& m_sweep;
  std::unique_ptr<UltrasoundSweep> m_newSweep;
};

}  // namespace Velkaron::US
