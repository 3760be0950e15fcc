#include "sdk/reg/SimilarityMeasureWrapper.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImage.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Velkaron {

namespace {

/// Sums of a patch of a running-sum table laid out (width + 1) x (height + 1) per slice.
struct SummedTable {
  int width = 0, height = 0;
  std::vector<double> sums;

  void build(const std::vector<double>& values, int w, int h, size_t sliceOffset) {
    width = w;
    height = h;
    sums.assign(static_cast<size_t>(w + 1) * (h + 1), 0.0);
    for (int y = 0; y < h; ++y) {
      double row = 0.0;
      for (int x = 0; x < w; ++x) {
        row += values[sliceOffset + static_cast<size_t>(y) * w + x];
        at(x + 1, y + 1) = at(x + 1, y) + row;
      }
    }
  }
  double& at(int x, int y) { return sums[static_cast<size_t>(y) * (width + 1) + x]; }
  double at(int x, int y) const { return sums[static_cast<size_t>(y) * (width + 1) + x]; }
  /// Sum over the pixels x0 <= x < x1, y0 <= y < y1.
  double box(int x0, int y0, int x1, int y1) const { return at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0); }
};

/// Normalised cross-correlation from the sums of n pixels; nullopt-like NaN when either side
/// is constant.
double correlation(double n, double sa, double sb, double saa, double sbb, double sab) {
  const double covariance = sab - sa * sb / n;
  const double varianceA = saa - sa * sa / n;
  const double varianceB = sbb - sb * sb / n;
  // Relative threshold: sums of squares of constant images leave rounding residue.
  const double epsilonA = 1e-12 * std::max(1.0, saa);
  const double epsilonB = 1e-12 * std::max(1.0, sbb);
  if (varianceA <= epsilonA || varianceB <= epsilonB)
    return std::nan("");
  return std::clamp(covariance / std::sqrt(varianceA * varianceB), -1.0, 1.0);
}

}  // namespace

SimilarityMeasureWrapper::SimilarityMeasureWrapper(SharedImage* first, SharedImage* second, int mode)
  : m_first(first), m_second(second) {
  setMode(mode);
}

void SimilarityMeasureWrapper::setMode(int mode) {
  if (mode < SAD || mode > LNCC)
    throw std::invalid_argument("unknown similarity measure mode " + std::to_string(mode));
  m_mode = mode;
}

void SimilarityMeasureWrapper::setPatchSize(int size, int step, int minPixels) {
  // Patches beyond any image side behave like the whole image; the bound keeps index sums
  // within int.
  m_patchSize = std::clamp(size, 1, 1 << 16);
  m_patchStep = std::clamp(step, 1, 1 << 16);
  m_patchMinPixels = std::max(0, minPixels);
}

void SimilarityMeasureWrapper::enableMasks(bool first, bool second) {
  m_maskFirst = first;
  m_maskSecond = second;
}

void SimilarityMeasureWrapper::readImage(SharedImage& image, bool useMask, std::vector<double>& values,
                                         std::vector<uint8_t>& inside) {
  const MemImage& mem = *image.mem();
  const int w = mem.width(), h = mem.height(), d = mem.slices(), channels = mem.channels();
  const size_t count = static_cast<size_t>(w) * h * d;
  values.resize(count);
  withValueType(mem.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    const T* data = static_cast<const T*>(mem.data());
    for (size_t i = 0; i < count; ++i)
      values[i] = static_cast<double>(data[i * channels]);
  });
  const Mask* mask = useMask ? image.mask() : nullptr;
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
        inside[i] = static_cast<uint8_t>(inside[i] && in);
      }
}

SimilarityMeasureWrapper::Result SimilarityMeasureWrapper::compute() const {
  if (!m_first || !m_second)
    throw std::invalid_argument("the similarity measure needs two images");
  const ImageDescriptor& da = m_first->descriptor();
  const ImageDescriptor& db = m_second->descriptor();
  if (da.width() != db.width() || da.height() != db.height() || da.slices() != db.slices())
    throw std::invalid_argument("the similarity measure compares images of equal size only");
  std::vector<double> a, b;
  std::vector<uint8_t> inside(static_cast<size_t>(da.width()) * da.height() * da.slices(), 1);
  readImage(*m_first, m_maskFirst, a, inside);
  readImage(*m_second, m_maskSecond, b, inside);
  if (m_mode == LNCC)
    return localNcc(a, b, inside, da.width(), da.height(), da.slices());
  return globalMeasure(a, b, inside);
}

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
    const double r = correlation(n, sa, sb, saa, sbb, sab);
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
  // through running-sum tables: each patch costs the same whatever its size.
  const size_t count = a.size();
  std::vector<double> in(count), va(count), vb(count), vaa(count), vbb(count), vab(count);
  int64_t pixels = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!inside[i])
      continue;
    ++pixels;
    in[i] = 1;
    va[i] = a[i];
    vb[i] = b[i];
    vaa[i] = a[i] * a[i];
    vbb[i] = b[i] * b[i];
    vab[i] = a[i] * b[i];
  }
  const int half = m_patchSize / 2;
  double sum = 0.0;
  int64_t patches = 0;
  SummedTable tn, ta, tb, taa, tbb, tab;
  for (int z = 0; z < slices; ++z) {
    const size_t offset = static_cast<size_t>(z) * width * height;
    tn.build(in, width, height, offset);
    ta.build(va, width, height, offset);
    tb.build(vb, width, height, offset);
    taa.build(vaa, width, height, offset);
    tbb.build(vbb, width, height, offset);
    tab.build(vab, width, height, offset);
    for (int y = 0; y < height; y += m_patchStep)
      for (int x = 0; x < width; x += m_patchStep) {
        if (!inside[offset + static_cast<size_t>(y) * width + x])
          continue;
        const int x0 = std::max(0, x - half), y0 = std::max(0, y - half);
        const int x1 = std::min(width, x0 + m_patchSize), y1 = std::min(height, y0 + m_patchSize);
        const double n = tn.box(x0, y0, x1, y1);
        // Without a set minimum, half of the patch as it fits in the image.
        const double area = static_cast<double>(x1 - x0) * (y1 - y0);
        const double minPixels = m_patchMinPixels > 0 ? m_patchMinPixels : std::max(2.0, area / 2);
        if (n < minPixels)
          continue;
        const double r = correlation(n, ta.box(x0, y0, x1, y1), tb.box(x0, y0, x1, y1), taa.box(x0, y0, x1, y1),
                                     tbb.box(x0, y0, x1, y1), tab.box(x0, y0, x1, y1));
        if (std::isnan(r))
          continue;
        sum += r;
        ++patches;
      }
  }
  Result result;
  result.pixels = pixels;
  result.defined = patches > 0;
  result.value = patches > 0 ? sum / static_cast<double>(patches) : 0.0;
  return result;
}

void SimilarityMeasureWrapper::configure(const Properties* p) {
  if (!p)
    return;
  int mode = m_mode;
  if (p->getParam("mode", mode) && mode >= SAD && mode <= LNCC)
    m_mode = mode;
  int size = m_patchSize, step = m_patchStep, minPixels = m_patchMinPixels;
  p->getParam("patchSize", size);
  p->getParam("patchStep", step);
  p->getParam("patchMinPixels", minPixels);
  setPatchSize(size, step, minPixels);
  p->getParam("maskFirst", m_maskFirst);
  p->getParam("maskSecond", m_maskSecond);
}

void SimilarityMeasureWrapper::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("mode", m_mode);
  p->setParam("patchSize", m_patchSize);
  p->setParam("patchStep", m_patchStep);
  p->setParam("patchMinPixels", m_patchMinPixels);
  p->setParam("maskFirst", m_maskFirst);
  p->setParam("maskSecond", m_maskSecond);
}

}  // namespace Velkaron
