#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace Velkaron {

class ImageTransformer;
class MemImage;
class SharedImage;
class SimilarityMeasure;

/// Compares two images pixel by pixel, on channel 0, by one of eight measures (the mode):
/// 0 SAD, 1 SSD, 2 NCC, 3 LNCC, 4 LC2, 5 NMI, 6 HIST, 7 ML. Larger values always mean more
/// similar: SAD and SSD are returned negated (minus the mean absolute or squared difference),
/// NCC lies in [-1, 1], LNCC is the mean of the NCC of patches around the pixels of a grid,
/// LC2 the weighted mean of its patch values in [0, 1] (class LC2), NMI the normalised mutual
/// information (H(A) + H(B)) / H(A, B) in [1, 2] over 32 x 32 bins spanning each image's range,
/// HIST the Bhattacharyya coefficient of the two images' 32-bin histograms in [0, 1], and ML
/// the mean of what a learned model predicts from the pair (SimilarityMeasureML).
///
/// Pairs. The second image may differ from the first in size: it is then brought onto the
/// first's pixels (ImageTransformer). Without a second image the first carries the pair in the
/// layout of the ultrasound simulation's targets (docs/simulation.md): channel 0 is compared
/// with channel 2; LC2 reads intensity, gradient and ultrasound from channels 0, 1 and 2 of
/// the first image, and from the second image's channel 0 for the ultrasound when there is one.
///
/// The measure object of a mode (measure()) does the work: LC2 runs on the GPU
/// (SimilarityMeasureLC2_GPU) when useGPU() is set and on the CPU otherwise; every other mode
/// runs on the CPU.
///
/// A pixel enters the comparison when its value is finite in both images and, for each image
/// whose mask is enabled, that image's mask (SharedImage::mask) lets it in. compute() returns
/// the value together with the number of pixels that entered it; no pixel gives (0, 0).
///
/// Settings are kept in the block "SimilarityMeasure": "mode", "patchSize", "patchStep",
/// "patchMinPixels", "maskFirst", "maskSecond", "useGPU".
class VELKARON_REG_EXPORT SimilarityMeasureWrapper : public Configurable {
public:
  enum Mode : int { SAD = 0, SSD = 1, NCC = 2, LNCC = 3, LC2 = 4, NMI = 5, HIST = 6, ML = 7 };

  struct Result {
    double value = 0.0;
    int64_t pixels = 0;
    /// False when the measure has no value of its own and `value` is 0 in its place: no
    /// pixel entered, NCC with either image constant over the pixels used, LNCC with no
    /// patch that counts, LC2 with all weights 0.
    bool defined = false;
  };

  explicit SimilarityMeasureWrapper(SharedImage* first = nullptr, SharedImage* second = nullptr, int mode = NCC);
  ~SimilarityMeasureWrapper() override;
  SimilarityMeasureWrapper(const SimilarityMeasureWrapper&) = delete;
  SimilarityMeasureWrapper& operator=(const SimilarityMeasureWrapper&) = delete;

  /// Modes outside 0..7 are refused (std::invalid_argument).
  void setMode(int mode);
  int mode() const { return m_mode; }
  /// LC2 on the GPU (needs a current GL context when computing) or on the CPU.
  void setUseGPU(bool useGPU);
  bool useGPU() const { return m_useGPU; }
  /// The measure object of the current mode: made when missing and `create` is set; null
  /// when it is missing and `create` is not. setMode and setUseGPU make it at once, so null
  /// means that no measure could be made for the mode.
  SimilarityMeasure* measure(bool create);

  /// LNCC and LC2 patches: side length `size` pixels (odd sizes centre on a pixel), patch centres
  /// every `step` pixels, and a patch counts only when at least `minPixels` of its pixels
  /// enter (0: half of the patch as it fits in the image). Sizes and steps are clamped to 1..65536.
  /// The patch spans one slice (size, size, 1).
  void setPatchSize(int size, int step = 1, int minPixels = 0);
  /// Patches of `size` pixels along x, y and z (LNCC in volumes); LC2 takes the x size.
  void setPatchSize3D(const Eigen::Vector3i& size);
  const Eigen::Vector3i& patchSize3D() const { return m_patchSize3D; }
  int patchSize() const { return m_patchSize; }
  int patchStep() const { return m_patchStep; }
  int patchMinPixels() const { return m_patchMinPixels; }
  void enableMasks(bool first, bool second);
  bool firstMaskEnabled() const { return m_maskFirst; }
  bool secondMaskEnabled() const { return m_maskSecond; }

  void setFirstImage(SharedImage* image) { m_first = image; }
  void setSecondImage(SharedImage* image) { m_second = image; }
  SharedImage* firstImage() const { return m_first; }
  SharedImage* secondImage() const { return m_second; }

  /// The similarity of the two images, by the mode's measure; `transformer` (optional)
  /// brings the second image onto the first's pixels. Throws std::invalid_argument when the
  /// images do not make a pair (see above), and what the measure throws.
  Result compute(const ImageTransformer* transformer = nullptr);

  /// The pair as two channel-0 value lists with the pixels that may enter (masks,
  /// finiteness), for the CPU measures. Throws as compute().
  void pairedValues(const ImageTransformer* transformer, std::vector<double>& a, std::vector<double>& b,
                    std::vector<uint8_t>& inside) const;
  /// The CPU measures of modes 0-6 on a pair made by pairedValues().
  Result computeOnCpu(const ImageTransformer* transformer) const;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

private:
  /// Channel 0 of the image as doubles, and which pixels may enter (mask and finiteness).
  static void readImage(SharedImage& image, const MemImage& mem, int channel, bool useMask, std::vector<double>& values,
                        std::vector<uint8_t>& inside);
  Result lc2OnCpu(const ImageTransformer* transformer) const;
  Result histogramMeasure(const std::vector<double>& a, const std::vector<double>& b,
                          const std::vector<uint8_t>& inside) const;
  Result globalMeasure(const std::vector<double>& a, const std::vector<double>& b,
                       const std::vector<uint8_t>& inside) const;
  Result localNcc(const std::vector<double>& a, const std::vector<double>& b, const std::vector<uint8_t>& inside,
                  int width, int height, int slices) const;

  SharedImage* m_first;
  SharedImage* m_second;
  int m_mode = NCC;
  bool m_useGPU = true;
  std::unique_ptr<SimilarityMeasure> m_measure;
  int m_measureMode = -1;
  bool m_measureGpu = false;
  Eigen::Vector3i m_patchSize3D{9, 9, 1};
  int m_patchSize = 9;
  int m_patchStep = 1;
  int m_patchMinPixels = 0;
  bool m_maskFirst = false;
  bool m_maskSecond = false;
};

}  // namespace Velkaron
