#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace Velkaron {
class DisplayOptions2d;
class GatingMetadata;
class GlImage;
class GlSliceRendererImage;
class SharedImageSet;
namespace GL {
class ViewState;
}
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// Cuts a volume (ultrasound, CT, MR, label, or a set of volumes over time) along the planes
/// of a sweep's frames on the GPU.
///
/// One slice per frame: the output is a copy of the sweep reduced to its selected frames,
/// whose frames show the volume at the world position of every pixel (frame format: the
/// sweep's first frame, pixel type and channels: the volume's). Several (an odd number n)
/// slices per frame: one stack of n slices per selected frame, centred on the frame's plane,
/// slice j at (j - (n - 1) / 2) x "Slice spacing" mm along the frame normal.
///
/// Pixels outside the volume hold "Background Intensity" (a fraction of the pixel type's
/// range). With gating metadata on the sweep that has a phase per frame, each frame is cut
/// from the volume of its phase (the volume set's focus is left at the last one).
///
/// A label volume is handed out, by default, as a plain image set of label modality with the
/// frames' poses; its own modality is untouched on every way out.
///
/// Status: 0 success; 3 without volume or sweep ("VolumeReslicingAlgorithm: Input missing.")
/// and for a volume or sweep without images; 2 for an even or non-positive slice count or a
/// non-positive slice spacing, and for slices that need more memory than the process may use
/// (checked before anything is rendered). Needs a GL context (the thread's own when none is current).
class VELKARON_US_EXPORT VolumeReslicingAlgorithm : public Algorithm {
public:
  /// 0 nearest neighbour, 1 linear.
  enum InterpolationMode : int {
    Nearest = 0,
    Linear = 1,
  };

  VolumeReslicingAlgorithm(SharedImageSet* volume, const UltrasoundSweep* sweep);
  ~VolumeReslicingAlgorithm() override;

  /// Exactly two data: a volume (or volume set) and an ultrasound sweep.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// The older key "Nearest neighbor interpolation".
  void declareConfigureOnly(Properties& declarations) const override;
  void compute() override;
  /// The resliced sweep (or label set), then the stacks; both are forgotten.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  Parameter<int> interpolationMode{"Interpolation mode", Linear, this};
  double backgroundIntensity = 0.0;
  bool use2dDisplayOptions = false;
  int slicesPerFrame = 1;
  double sliceSpacing = 1.0;
  bool labelsAsImageSets = true;

private:
  struct RenderPass;

  bool checkInput();
  /// Empty when the resliced frames or stacks fit in the memory the process may use, else why
  /// not (ImageSizeCheck).
  std::string sizeProblem() const;
  DisplayOptions2d displayOptions() const;
  const GatingMetadata* gating() const;
  /// Makes the volume of the sweep frame's phase the focus (with gating).
  void focusPhaseOf(int sweepFrame, const GatingMetadata* gating);
  void resliceFrames(RenderPass& pass, const GatingMetadata* gating);
  void resliceStacks(RenderPass& pass, const GatingMetadata* gating);

  SharedImageSet* m_volume;
  const UltrasoundSweep* m_sweep;
  std::unique_ptr<UltrasoundSweep> m_frameOutput;
  std::unique_ptr<SharedImageSet> m_stackOutput;
};

}  // namespace Velkaron::US
