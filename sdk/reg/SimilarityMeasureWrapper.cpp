/*
 * Turns a pair of images into one similarity value under a selectable mode. compute() hands the
 * work to a measure object that matches the mode; for the CPU modes that object calls back into
 * computeOnCpu(), which gathers the paired values and an "inside" flag per pixel and then runs the
 * loop for the mode. The flags are shared by all these loops: a pixel flagged 0 contributes
 * nothing. Settings can change between calls, and the measure object is swapped only when its kind
 * changes.
 */
#include "sdk/reg/SimilarityMeasureWrapper.h"

#include "sdk/core/BoxSumTable.h"
#include "sdk/core/CorrelationSums.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/reg/ImageTransformer.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasure.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"
#include "sdk/reg/SimilarityMeasureML.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {

/// Modes 0-6, and LC2 when it runs on the CPU: the wrapper's own pixel loops.
class SimilarityMeasureCpu : public SimilarityMeasure {
public:
  // Calls back into the wrapper that called it. computeOnCpu() must therefore never go through
  // SimilarityMeasureWrapper::compute(), or the two would recurse without end.
  Result compute(const SimilarityMeasureWrapper& settings, const ImageTransformer* transformer) override {
    const SimilarityMeasureWrapper::Result r = settings.computeOnCpu(transformer);
    return {r.value, static_cast<long long>(r.pixels), r.defined};
  }
};

constexpr int kHistogramBins = 32;

/// Bin of a value within [low, high] (values at high fall in the last bin).
int binOf(double value, double low, double high) {
  // A constant image has no range to divide by, so all its values share bin 0.
  if (high <= low)
    return 0;
  // With a range of 0 to 255, the value 128 gives 16.06 and bin 16, while 255 gives 32 and is
  // clamped to bin 31.
  return std::clamp(static_cast<int>((value - low) / (high - low) * kHistogramBins), 0, kHistogramBins - 1);
}

// Shannon entropy in natural-log units. Empty bins are skipped because log(0) is not finite; their
// share tends to 0 anyway. The log base does not matter to the caller, which uses a ratio of
// entropies.
double entropy(const std::vector<double>& counts, double total) {
  double h = 0.0;
  for (double c : counts)
    if (c > 0)
      h -= c / total * std::log(c / total);
  return h;
}

}  // namespace

// The image pointers are only stored, not owned, so the images must outlive their use here. Going
// through setMode() means a bad mode throws from the constructor too.
SimilarityMeasureWrapper::SimilarityMeasureWrapper(SharedImage* first, SharedImage* second, int mode)
  : m_first(first), m_second(second) {
  setMode(mode);
}

SimilarityMeasureWrapper::~SimilarityMeasureWrapper() = default;

void SimilarityMeasureWrapper::setMode(int mode) {
  // The check relies on SAD and ML being the first and last values of a gapless enum; a new mode
  // added after ML has to move this bound.
  if (mode < SAD || mode > ML)
    throw std::invalid_argument("unknown similarity measure mode " + std::to_string(mode));
  m_mode = mode;
  measure(true);
}

void SimilarityMeasureWrapper::setUseGPU(bool useGPU) {
  m_useGPU = useGPU;
  measure(true);
}

// Keeps m_measure in step with the mode and the GPU switch. Going from NCC to SSD keeps the
// object, going from LC2 on the GPU to LC2 on the CPU replaces it. Leaving ML destroys its measure
// along with the pairing function and model path set on it, so these must be set again after
// coming back. Creating the GPU measure builds no GL program yet; that waits for its compute().
SimilarityMeasure* SimilarityMeasureWrapper::measure(bool create) {
  const bool gpu = m_mode == LC2 && m_useGPU;
  if (m_measure && (m_measureMode != m_mode || m_measureGpu != gpu)) {
    // Only the kind of the measure matters: modes sharing the CPU loops keep theirs.
    const bool bothCpu = !gpu && !m_measureGpu && m_mode != ML && m_measureMode != ML;
    if (!bothCpu)
      m_measure.reset();
  }
  if (!m_measure && create) {
    if (gpu)
      m_measure = std::make_unique<SimilarityMeasureLC2_GPU>();
    else if (m_mode == ML)
      m_measure = std::make_unique<SimilarityMeasureML>();
    else
      m_measure = std::make_unique<SimilarityMeasureCpu>();
  }
  // Recorded even when nothing was created. The two fields are compared only while m_measure
  // exists, so they do no harm beside a null pointer.
  m_measureMode = m_mode;
  m_measureGpu = gpu;
  return m_measure.get();
}

void SimilarityMeasureWrapper::setPatchSize(int size, int step, int minPixels) {
  // Patches beyond any image side behave like the whole image; the bound keeps index sums
  // within int.
  m_patchSize = std::clamp(size, 1, 1 << 16);
  // Also sets the z extent back to 1, so a volume patch must be set after this call, not before
  // it.
  m_patchSize3D = Eigen::Vector3i(m_patchSize, m_patchSize, 1);
  m_patchStep = std::clamp(step, 1, 1 << 16);
  m_patchMinPixels = std::max(0, minPixels);
}

void SimilarityMeasureWrapper::setPatchSize3D(const Eigen::Vector3i& size) {
  for (int k = 0; k < 3; ++k)
    m_patchSize3D[k] = std::clamp(size[k], 1, 1 << 16);
  // Keeps the in-plane size in step with the x extent, since LC2 reads m_patchSize and LNCC reads
  // m_patchSize3D. Step and minimum count stay as they were.
  m_patchSize = m_patchSize3D.x();
}

void SimilarityMeasureWrapper::enableMasks(bool first, bool second) {
  m_maskFirst = first;
  m_maskSecond = second;
}

// Overwrites `values` but only narrows `inside`, which the caller must have sized to the pixel
// count and filled beforehand. The pixels come from `mem` and the mask from `image`, so a mask may
// be used only when both have the same grid.
void SimilarityMeasureWrapper::readImage(SharedImage& image, const MemImage& mem, int channel, bool useMask,
                                         std::vector<double>& values, std::vector<uint8_t>& inside) {
  const int w = mem.width(), h = mem.height(), d = mem.slices(), channels = mem.channels();
  const size_t count = static_cast<size_t>(w) * h * d;
  values.resize(count);
  // The pixel type is resolved once, outside the loop, so that the copy runs on typed data without
  // a dispatch per value.
  withValueType(mem.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    const T* data = static_cast<const T*>(mem.data());
    for (size_t i = 0; i < count; ++i)
      values[i] = static_cast<double>(data[i * channels + channel]);
  });
  const Mask* mask = useMask ? image.mask() : nullptr;
  // Gathering the channel values costs a lookup per channel and pixel, so it is done only for
  // masks that ask for them. At most four channels fit the vector, and absent ones stay 0.
  const bool needsValue = mask && mask->requiresPixelValue();
  for (int z = 0; z < d; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = (static_cast<size_t>(z) * h + y) * w + x;
        bool in = std::isfinite(values[i]);
        if (in && mask) {
          Eigen::Vector4f value = Eigen::Vector4f::Zero();
          if (needsValue)
            for (int c = 0; c < std::min(channels, 4); ++c)
              value[c] = static_cast<float>(mem.valueAsDouble(x, y, z, c));
          in = mask->maskValue(Eigen::Vector3i(x, y, z), value) != 0;
        }
        // Combined by AND with the earlier flag, so calling this for both images leaves only the
        // pixels that both let in.
        inside[i] = static_cast<uint8_t>(inside[i] && in);
      }
}

SimilarityMeasureWrapper::Result SimilarityMeasureWrapper::compute(const ImageTransformer* transformer) {
  SimilarityMeasure* current = measure(true);
  if (!current)
    throw std::runtime_error("no similarity measure for mode " + std::to_string(m_mode));
  const SimilarityMeasure::Result r = current->compute(*this, transformer);
  return {r.value, static_cast<int64_t>(r.pixels), r.defined};
}

// Fills `a` and `b` on the first image's grid, index for index. `inside` starts as all 1 and each
// readImage() call can only clear flags, so the order of the two reads does not affect the result.
void SimilarityMeasureWrapper::pairedValues(const ImageTransformer* transformer, std::vector<double>& a,
                                            std::vector<double>& b, std::vector<uint8_t>& inside) const {
  if (!m_first || (!m_second && m_first->descriptor().channels() < 3))
    throw std::invalid_argument("the similarity measure needs two images");
  // Copies: mem() may bring the memory image up to date and replace the one the descriptor
  // lived in.
  const ImageDescriptor da = m_first->descriptor();
  inside.assign(static_cast<size_t>(da.width()) * da.height() * da.slices(), 1);
  readImage(*m_first, *m_first->mem(), 0, m_maskFirst, a, inside);
  if (!m_second) {
    // The mask is off here because the read of channel 0 has already applied the first image's
    // mask to the same flags.
    readImage(*m_first, *m_first->mem(), 2, false, b, inside);
    return;
  }
  const ImageDescriptor db = m_second->descriptor();
  // Images of equal size are paired index by index, and this is the only path on which the second
  // image's own mask applies.
  if (da.width() == db.width() && da.height() == db.height() && da.slices() == db.slices()) {
    readImage(*m_second, *m_second->mem(), 0, m_maskSecond, b, inside);
    return;
  }
  // Stands in when the caller gave no transformer.
  const ImageTransformer own(m_first, m_second);
  const std::unique_ptr<MemImage> resampled = (transformer ? *transformer : own).secondOnFirstGrid();
  // The second image's mask is on its own pixels; on the first's grid only finiteness counts.
  readImage(*m_second, *resampled, 0, false, b, inside);
}

SimilarityMeasureWrapper::Result SimilarityMeasureWrapper::computeOnCpu(const ImageTransformer* transformer) const {
  if (m_mode == LC2)
    return lc2OnCpu(transformer);
  if (m_mode == ML)
    throw std::invalid_argument("the learned measure has no CPU loop of the wrapper");
  std::vector<double> a, b;
  std::vector<uint8_t> inside;
  pairedValues(transformer, a, b, inside);
  // Taken after pairedValues(), whose mem() calls may replace the image the descriptor belongs to.
  // An earlier reference could dangle.
  const ImageDescriptor& da = m_first->descriptor();
  if (m_mode == LNCC)
    return localNcc(a, b, inside, da.width(), da.height(), da.slices());
  if (m_mode == NMI || m_mode == HIST)
    return histogramMeasure(a, b, inside);
  return globalMeasure(a, b, inside);
}

SimilarityMeasureWrapper::Result SimilarityMeasureWrapper::lc2OnCpu(const ImageTransformer* transformer) const {
  std::vector<double> intensity, ultrasound;
  std::vector<uint8_t> inside;
  pairedValues(transformer, intensity, ultrasound, inside);
  const MemImage& first = *m_first->mem();
  const int w = first.width(), h = first.height(), d = first.slices();
  // LC2 reads intensity, gradient, ultrasound and weight from one float image.
  auto combined = MemImage::create(ImageDescriptor(PixelType::Float, w, h, d, 4));
  float* out = static_cast<float*>(combined->data());
  int64_t pixels = 0;
  for (size_t i = 0; i < intensity.size(); ++i) {
    // Splits the flat index back into coordinates: with w = 4 and h = 3, i = 17 gives x = 1, y = 4
    // % 3 = 1 and z = 4 / 3 = 1.
    const int x = static_cast<int>(i % w), y = static_cast<int>(i / w % h), z = static_cast<int>(i / w / h);
    // Channels the first image lacks get neutral values: gradient 0 and weight 1, so a plain
    // one-channel image can still be compared.
    const double gradient = first.channels() > 1 ? first.valueAsDouble(x, y, z, 1) : 0.0;
    const double weight = first.channels() > 3 ? first.valueAsDouble(x, y, z, 3) : 1.0;
    const bool enters = inside[i] && weight > 0 && std::isfinite(gradient);
    pixels += enters;
    out[i * 4 + 0] = static_cast<float>(intensity[i]);
    out[i * 4 + 1] = static_cast<float>(gradient);
    out[i * 4 + 2] = static_cast<float>(ultrasound[i]);
    // The weight is reduced to 1 or 0: here the first image's weight channel decides whether a
    // pixel enters, not how much it counts. Non-finite values may remain in the other channels of
    // pixels with weight 0.
    out[i * 4 + 3] = enters ? 1.0f : 0.0f;
  }
  double weight = 0.0;
  Result result;
  result.value = LC2::compute(m_patchSize, *combined, nullptr, &weight);
  result.pixels = pixels;
  // Pixels may have entered and the total weight still be 0, so `defined` follows the weight and
  // not the count.
  result.defined = weight > 0.0;
  return result;
}

// Works in two passes: the first finds each image's range over the entering pixels, the second
// counts bins. As each image is binned over its own range, brightness offsets and positive scale
// factors drop out, apart from rounding.
SimilarityMeasureWrapper::Result SimilarityMeasureWrapper::histogramMeasure(const std::vector<double>& a,
                                                                            const std::vector<double>& b,
                                                                            const std::vector<uint8_t>& inside) const {
  double lowA = INFINITY, highA = -INFINITY, lowB = INFINITY, highB = -INFINITY, n = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!inside[i])
      continue;
    lowA = std::min(lowA, a[i]);
    highA = std::max(highA, a[i]);
    lowB = std::min(lowB, b[i]);
    highB = std::max(highB, b[i]);
    n += 1;
  }
  Result result;
  result.pixels = static_cast<int64_t>(n);
  // Leaves value 0 and defined false; going on would divide by zero and bin over an infinite
  // range.
  if (n == 0)
    return result;
  std::vector<double> histA(kHistogramBins), histB(kHistogramBins), joint(kHistogramBins * kHistogramBins);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!inside[i])
      continue;
    const int ba = binOf(a[i], lowA, highA), bb = binOf(b[i], lowB, highB);
    histA[ba] += 1;
    histB[bb] += 1;
    // One row per bin of the first image, so the pair of bins (2, 5) is counted at 2 * 32 + 5 =
    // 69.
    joint[ba * kHistogramBins + bb] += 1;
  }
  if (m_mode == HIST) {
    double coefficient = 0.0;
    // Sums sqrt(p * q) over the bins, where p and q are the shares of pixels. It ignores which
    // pixels are paired, so shuffling one image would not change it. Rounding can push the sum
    // just past 1, hence the clamp.
    for (int k = 0; k < kHistogramBins; ++k)
      coefficient += std::sqrt(histA[k] / n * histB[k] / n);
    result.value = std::clamp(coefficient, 0.0, 1.0);
    result.defined = true;
    return result;
  }
  const double jointEntropy = entropy(joint, n);
  // Both images constant: no information to share.
  result.defined = jointEntropy > 0.0;
  // Two identical images split evenly over two bins have entropy ln 2 each and jointly, giving 2
  // ln 2 / ln 2 = 2. Independent images give 1.
  result.value = result.defined ? (entropy(histA, n) + entropy(histB, n)) / jointEntropy : 0.0;
  return result;
}

// Gathers the sums for SAD, SSD and NCC in one pass, and the mode only picks what to make of them.
// Differences of 1 and 3 give -(1 + 3) / 2 = -2 for SAD and -(1 + 9) / 2 = -5 for SSD; the sign
// makes the better match the larger value.
SimilarityMeasureWrapper::Result SimilarityMeasureWrapper::globalMeasure(const std::vector<double>& a,
                                                                         const std::vector<double>& b,
                                                                         const std::vector<uint8_t>& inside) const {
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, sad = 0, ssd = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!inside[i])
      continue;
    const double d = a[i] - b[i];
    n += 1;
    sa += a[i];
    sb += b[i];
    saa += a[i] * a[i];
    sbb += b[i] * b[i];
    sab += a[i] * b[i];
    sad += std::abs(d);
    ssd += d * d;
  }
  Result result;
  result.pixels = static_cast<int64_t>(n);
  if (n == 0)
    return result;
  result.defined = true;
  if (m_mode == SAD)
    result.value = -sad / n;
  else if (m_mode == SSD)
    result.value = -ssd / n;
  else {
    const double r = CorrelationSums{n, sa, sb, saa, sbb, sab}.correlation();
    // The correlation is NaN when it does not exist, as with a constant image. This is reported as
    // undefined with value 0, so callers never receive NaN from here.
    result.defined = !std::isnan(r);
    result.value = result.defined ? r : 0.0;
  }
  return result;
}

SimilarityMeasureWrapper::Result SimilarityMeasureWrapper::localNcc(const std::vector<double>& a,
                                                                    const std::vector<double>& b,
                                                                    const std::vector<uint8_t>& inside, int width,
                                                                    int height, int slices) const {
  // Per-pixel products with the pixels that do not enter set to zero, summed per patch
  // through summed-area tables: each patch costs the same whatever its size. Patches are
  // clipped at the border (BoxSumTable's rule, as LC2's).
  constexpr int kSums = 6;  // n, a, b, aa, bb, ab
  // Counts all entering pixels of the image, whether or not an accepted patch covers them.
  int64_t pixels = 0;
  for (uint8_t in : inside)
    pixels += in;
  // One table per slice, since a table covers two dimensions; a patch through several slices adds
  // up one box from each.
  std::vector<BoxSumTable> tables(static_cast<size_t>(slices));
  for (int z = 0; z < slices; ++z) {
    const size_t offset = static_cast<size_t>(z) * width * height;
    tables[static_cast<size_t>(z)].build(width, height, kSums, [&](int x, int y, double* out) {
      const size_t i = offset + static_cast<size_t>(y) * width + x;
      if (!inside[i]) {
        // Zeroing the count along with the products keeps the pixel out of every patch sum, and it
        // also keeps NaN out of the tables, where it would spread to other boxes.
        std::fill(out, out + kSums, 0.0);
        return;
      }
      const double sums[kSums] = {1.0, a[i], b[i], a[i] * a[i], b[i] * b[i], a[i] * b[i]};
      std::copy(sums, sums + kSums, out);
    });
  }
  // Patches span px x py pixels in a slice and pz slices.
  const int px = m_patchSize3D.x(), py = m_patchSize3D.y(), pz = m_patchSize3D.z();
  double sum = 0.0;
  int64_t patches = 0;
  for (int z = 0; z < slices; ++z) {
    const size_t offset = static_cast<size_t>(z) * width * height;
    const BoxSumTable::Span sz = BoxSumTable::patch(z, pz, slices);
    // The step applies within a slice only; along z every slice holds patch centres. The grid
    // starts at pixel (0, 0), so a step of 4 visits 0, 4, 8 and so on.
    for (int y = 0; y < height; y += m_patchStep)
      for (int x = 0; x < width; x += m_patchStep) {
        // A patch whose centre pixel does not enter is dropped, however many of its other pixels
        // do.
        if (!inside[offset + static_cast<size_t>(y) * width + x])
          continue;
        const BoxSumTable::Span sx = BoxSumTable::patch(x, px, width), sy = BoxSumTable::patch(y, py, height);
        double box[kSums] = {};
        for (int zz = sz.first; zz < sz.end; ++zz) {
          double slice[kSums];
          tables[static_cast<size_t>(zz)].box(sx.first, sy.first, sx.end, sy.end, slice);
          for (int k = 0; k < kSums; ++k)
            box[k] += slice[k];
        }
        const double n = box[0];
        // Without a set minimum, half of the patch as it fits in the image.
        const double area = static_cast<double>(sx.end - sx.first) * (sy.end - sy.first) * (sz.end - sz.first);
        // A full 9 x 9 patch has area 81 and needs 41 pixels; clipped to 5 x 5 in a corner it
        // needs 13. The floor of 2 is there because one pixel has no variance to correlate.
        const double minPixels = m_patchMinPixels > 0 ? m_patchMinPixels : std::max(2.0, area / 2);
        if (n < minPixels)
          continue;
        const double r = CorrelationSums{n, box[1], box[2], box[3], box[4], box[5]}.correlation();
        // Flat patches have no correlation and are left out of the mean; counting them as 0 would
        // pull it down.
        if (std::isnan(r))
          continue;
        sum += r;
        ++patches;
      }
  }
  Result result;
  result.pixels = pixels;
  result.defined = patches > 0;
  // Each accepted patch counts the same, whatever number of pixels it holds.
  result.value = patches > 0 ? sum / static_cast<double>(patches) : 0.0;
  return result;
}

void SimilarityMeasureWrapper::configure(const Properties* p) {
  if (!p)
    return;
  int mode = m_mode;
  // An out-of-range stored mode is ignored here, whereas setMode() would throw, so a bad settings
  // block leaves the current mode in place.
  if (p->getParam("mode", mode) && mode >= SAD && mode <= ML)
    setMode(mode);
  bool gpu = m_useGPU;
  if (p->getParam("useGPU", gpu))
    setUseGPU(gpu);
  // The locals start from the current settings, so a key that is not there keeps its value. Going
  // through setPatchSize() applies the same clamping as a direct call.
  int size = m_patchSize, step = m_patchStep, minPixels = m_patchMinPixels;
  p->getParam("patchSize", size);
  p->getParam("patchStep", step);
  p->getParam("patchMinPixels", minPixels);
  setPatchSize(size, step, minPixels);
  p->getParam("maskFirst", m_maskFirst);
  p->getParam("maskSecond", m_maskSecond);
}

// Writes the keys that configure() reads; a new setting has to be added to both.
void SimilarityMeasureWrapper::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("mode", m_mode);
  p->setParam("useGPU", m_useGPU);
  p->setParam("patchSize", m_patchSize);
  p->setParam("patchStep", m_patchStep);
  p->setParam("patchMinPixels", m_patchMinPixels);
  p->setParam("maskFirst", m_maskFirst);
  p->setParam("maskSecond", m_maskSecond);
}

}  // namespace Velkaron
