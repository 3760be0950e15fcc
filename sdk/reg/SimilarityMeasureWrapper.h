#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/reg/RegExport.h"

#include <cstdint>
#include <vector>

namespace Velkaron {

class SharedImage;

/// Compares two images of equal size pixel by pixel, on channel 0, by one of four measures
/// (the mode): 0 SAD, 1 SSD, 2 NCC, 3 LNCC. Larger values always mean more similar: SAD and
/// SSD are returned negated (minus the mean absolute or squared difference), NCC lies in
/// [-1, 1] and LNCC is the mean of the NCC of square patches around the pixels of a grid.
///
/// A pixel enters the comparison when its value is finite in both images and, for each image
/// whose mask is enabled, that image's mask (SharedImage::mask) lets it in. compute() returns
/// the value together with the number of pixels that entered it; no pixel gives (0, 0).
///
/// Settings are kept in the block "SimilarityMeasure": "mode", "patchSize", "patchStep",
/// "patchMinPixels", "maskFirst", "maskSecond".
class VELKARON_REG_EXPORT SimilarityMeasureWrapper : public Configurable {
public:
  enum Mode : int { SAD = 0, SSD = 1, NCC = 2, LNCC = 3 };

  struct Result {
    double value = 0.0;
    int64_t pixels = 0;
    /// False when the measure has no value of its own and `value` is 0 in its place: no
    /// pixel entered, NCC with either image constant over the pixels used, or LNCC with no
    /// patch that counts.
    bool defined = false;
  };

  explicit SimilarityMeasureWrapper(SharedImage* first = nullptr, SharedImage* second = nullptr, int mode = NCC);

  /// Modes outside 0..3 are refused (std::invalid_argument).
  void setMode(int mode);
  int mode() const { return m_mode; }
  /// LNCC patches: side length `size` pixels (odd sizes centre on a pixel), patch centres
  /// every `step` pixels, and a patch counts only when at least `minPixels` of its pixels
  /// enter (0: half of the patch as it fits in the image). Sizes and steps are clamped to 1..65536.
  void setPatchSize(int size, int step = 1, int minPixels = 0);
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

  /// The similarity of the two images. Throws std::invalid_argument when an image is missing
  /// or the two differ in width, height or slices.
  Result compute() const;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

private:
  /// Channel 0 of the image as doubles, and which pixels may enter (mask and finiteness).
  static void readImage(SharedImage& image, bool useMask, std::vector<double>& values, std::vector<uint8_t>& inside);
  Result globalMeasure(const std::vector<double>& a, const std::vector<double>& b,
                       const std::vector<uint8_t>& inside) const;
  Result localNcc(const std::vector<double>& a, const std::vector<double>& b, const std::vector<uint8_t>& inside,
                  int width, int height, int slices) const;

  SharedImage* m_first;
  SharedImage* m_second;
  int m_mode = NCC;
  int m_patchSize = 9;
  int m_patchStep = 1;
  int m_patchMinPixels = 0;
  bool m_maskFirst = false;
  bool m_maskSecond = false;
};

}  // namespace Velkaron
