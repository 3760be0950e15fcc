#include "us/registration/RegistrationSweepCompounding.h"

#include "sdk/core/Log.h"
#include "sdk/gl/CroppingMask.h"
#include "sdk/lib/FrameMaskRestorer.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/geometry/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace Velkaron::US {

namespace {

constexpr const char* kRegistrationCompoundingCategory = "US.UltrasoundRegistrationAlgorithm";
/// Depth next to the probe left out of the compounding (mm).
constexpr double kProbeSideCroppedDepth = 2.5;

/// Whether the probe sits at row 0: the sweep's "topDown" property when it has one, else the
/// frame geometry's depth direction.
bool probeAtFirstRow(const UltrasoundSweep& sweep) {
  bool topDown = false;
  if (sweep.properties().getParam("topDown", topDown))
    return topDown;
  return sweep.frameGeometry().isTopDown();
}

/// Masks the rows next to the probe on every frame; false when the sweep is not to be cropped.
bool cropTop(UltrasoundSweep& sweep) {
  if (sweep.size() == 0 || sweep.mask(-1) || !sweep.frameGeometry().isLinear())
    return false;
  const ImageDescriptor first = sweep.descriptor(0);
  const Eigen::Vector3i border(0, static_cast<int>(kProbeSideCroppedDepth / first.spacing().y()), 0);
  auto mask = std::make_shared<CroppingMask>(first.width(), first.height(), first.slices());
  if (probeAtFirstRow(sweep))
    mask->setBorder(border, Eigen::Vector3i::Zero());
  else
    mask->setBorder(Eigen::Vector3i::Zero(), border);
  Log::info(kRegistrationCompoundingCategory, "Cropping top of ultrasound images");
  sweep.setMask(mask);
  return true;
}

}  // namespace

double registrationCompoundingSpacing(double targetSpacing, double pixelSpacing) {
  const double twoPixels = 2.0 * pixelSpacing;
  if (targetSpacing < twoPixels)
    return targetSpacing;
  return std::min(twoPixels, (targetSpacing + pixelSpacing) / 2.0);
}

std::unique_ptr<SharedImageSet> compoundSweep(UltrasoundSweep& sweep, double targetVolumeSpacing,
                                              int relativeSweepSpacingPercent) {
  try {
    if (sweep.size() == 0) {
      Log::error(kRegistrationCompoundingCategory, "Cannot compound a sweep without frames");
      return nullptr;
    }
    FrameMaskRestorer restorer(sweep);
    cropTop(sweep);
    const Eigen::Vector3d pixel = sweep.descriptor(0).spacing();
    GlSweepCompounding compounding(sweep);
    // The registrations' measures were tuned and are validated on the GPU path's volumes; the CPU
    // path differs from them by one 8-bit step at many voxels, which moves the prediction-map
    // initialisation's rotation by about half a degree.
    compounding.device = GlSweepCompounding::GpuDevice;
    compounding.spacing = registrationCompoundingSpacing(targetVolumeSpacing * relativeSweepSpacingPercent * 0.01,
                                                         std::max(pixel.x(), pixel.y()));
    compounding.compute();
    OwningDataList output = compounding.takeOutput();
    std::unique_ptr<SharedImageSet> volume = output.extractFirstImage();
    if (volume)
      volume->setName(sweep.name());
    return volume;
  } catch (const std::exception& error) {
    Log::error(kRegistrationCompoundingCategory, std::string("Sweep compounding failed: ") + error.what());
    return nullptr;
  }
}

}  // namespace Velkaron::US
