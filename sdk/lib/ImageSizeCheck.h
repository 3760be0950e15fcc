#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velkaron {

/// Whether the images a setting asks for can be made, asked before anything is allocated.
///
/// A setting that sizes an image (a spacing, a resolution, a size) gives pixel counts that may
/// not be counts an image holds (NaN, infinite, not positive, beyond 2^31 - 1 pixels along an axis) or
/// that need more memory than the process may use (Platform::memoryInfo().availableBytes; no
/// limit when the system tells none). Algorithms add every image their settings size and refuse
/// the run with problem(), which names the size and the memory it needs, instead of meeting a
/// failed allocation half-way (or a frame of one pixel where the count wrapped around). The
/// refusal names the setting, as the algorithm's user knows it, beside the size it asks for:
/// "Cannot resample the frames at a \"resampleSpacing\" of 0.001 mm: the resampled frames ...".
class VELKARON_LIB_EXPORT ImageSizeCheck {
public:
  /// A setting whose value sizes what an algorithm allocates.
  struct SizingSetting {
    std::string_view algorithm;  ///< the id the algorithm, or the learning operation, is registered under
    std::string_view key;
    std::string_view sizes;  ///< what its value sizes
  };
  /// Every setting of the registered algorithms that sizes an allocation; each is checked before
  /// anything is allocated (by an ImageSizeCheck, the compounding by its own memory check, which
  /// also asks the GPU), and the refusal names the setting. A new such setting joins this list,
  /// and the list's table test (CommandLineTruthTest.EverySettingThatSizesAnAllocationRefuses...)
  /// then asks for a value the check refuses.
  static const std::vector<SizingSetting>& inventory();

  /// `what` names the images in the message ("the resampled frames").
  explicit ImageSizeCheck(std::string what);

  /// Adds `count` images of `pixels` pixels along x, y and z (counts as computed, before
  /// rounding; each is made at least 1) holding `bytesPerPixel` bytes per pixel.
  void add(const Eigen::Vector3d& pixels, double bytesPerPixel, double count = 1.0);

  /// Empty when every image added can be represented and all of them fit in the memory the
  /// process may use together; else why not: "the resampled frames would have 1e+302 x 2e+302
  /// x 1 pixels, which no image can hold" or "the resampled frames (20 images of up to 6000 x
  /// 4000 x 1 pixels) would need 1831 MB, more than the 812 MB of memory available".
  std::string problem() const;

private:
  std::string m_what;
  std::optional<Eigen::Vector3d> m_unrepresentable;  ///< the first size no image can hold
  Eigen::Vector3d m_largest = Eigen::Vector3d::Zero();
  double m_images = 0.0;
  double m_bytes = 0.0;
};

}  // namespace Velkaron
