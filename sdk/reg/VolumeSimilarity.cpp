/*
 * Evaluates how well two volumes match at their current poses, splitting the work into a part that
 * survives pose changes and a part redone per evaluation. prepare() builds the per-voxel arrays
 * when a setter or invalidate() has marked them stale; compute() then goes to LC2 or to another
 * measure. The CPU ways resample the second volume into one kept buffer, while the GPU way uploads
 * the arrays once and afterwards passes the poses and the deformation.
 */
#include "sdk/reg/VolumeSimilarity.h"

#include "sdk/lib/Deformation.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasureLC2Volume_GPU.h"
#include "sdk/reg/VolumePairSampler.h"

#include <cmath>
#include <stdexcept>

namespace Velkaron {

VolumeSimilarity::VolumeSimilarity() {
  // A different mask switch changes what the second volume's part holds.
  useImg2Mask.signalValueChanged.connect([this](const bool&) { invalidate(); });
}

VolumeSimilarity::~VolumeSimilarity() = default;

void VolumeSimilarity::setImages(SharedImage* first, SharedImage* second) {
  // Compares pointers, not pixels: setting the same two images again keeps the prepared arrays.
  if (first != m_first || second != m_second)
    invalidate();
  m_first = first;
  m_second = second;
}

void VolumeSimilarity::setWeights(SharedImage* weights) {
  if (weights != m_weights)
    invalidate();
  m_weights = weights;
}

void VolumeSimilarity::setIgnoreZeros(bool ignore) {
  if (ignore != m_ignoreZeros)
    invalidate();
  m_ignoreZeros = ignore;
}

void VolumeSimilarity::invalidate() {
  m_prepared = false;
  m_gpuUploaded = false;
}

void VolumeSimilarity::prepare() {
  if (!m_first || !m_second)
    throw std::invalid_argument("the volume similarity needs two volumes");
  if (m_prepared)
    return;
  // Throws when the weights differ in size; m_prepared is then still false, so the next call tries
  // again.
  m_firstValues = VolumePairSampler::firstValues(*m_first, m_weights, true, m_ignoreZeros);
  m_secondValues = VolumePairSampler::secondValues(*m_second, useImg2Mask);
  m_secondDifferences.clear();  // made at the first sampling on the CPU
  m_prepared = true;
  m_gpuUploaded = false;
}

std::vector<float> VolumeSimilarity::samples() {
  sampleCurrentPoses();
  return m_samples;
}

void VolumeSimilarity::sampleCurrentPoses() {
  prepare();
  const ImageDescriptor& first = m_first->descriptor();
  const ImageDescriptor& second = m_second->descriptor();
  // Left until here because the GPU way of lc2() does not use the differences.
  if (m_secondDifferences.empty())
    m_secondDifferences = VolumePairSampler::secondDifferences(second, m_secondValues);
  // Goes from voxel to image to world through the first pose, then from world to image to voxel
  // through the inverse of the second.
  VolumePairSampler::sample(first, m_first->matrix() * first.pixelToImageMatrix(), m_firstValues, second,
                            second.imageToPixelMatrix() * m_second->matrix().inverse(), m_secondValues,
                            m_secondDifferences, m_deformation && m_deformation->dimension() == 3 ? m_deformation : nullptr,
                            m_samples);
}

SimilarityMeasureWrapper::Result VolumeSimilarity::compute() {
  // The GPU way in lc2() reads the prepared arrays without preparing them itself; on the CPU ways
  // the second prepare() returns at once.
  prepare();
  return mode == SimilarityMeasureWrapper::LC2 ? lc2() : otherMeasure();
}

SimilarityMeasureWrapper::Result VolumeSimilarity::lc2() {
  const ImageDescriptor& first = m_first->descriptor();
  double weight = 0.0;
  long long voxels = 0;
  SimilarityMeasureWrapper::Result result;
  if (useGPU) {
    if (!m_gpu)
      m_gpu = std::make_unique<SimilarityMeasureLC2Volume_GPU>();
    if (!m_gpuUploaded) {
      m_gpu->setFirst(first, m_firstValues);
      m_gpu->setSecond(m_second->descriptor(), m_secondValues);
      m_gpuUploaded = true;
    }
    result.value = m_gpu->compute(patchSize, m_first->matrix() * first.pixelToImageMatrix(),
                                  m_second->descriptor().imageToPixelMatrix() * m_second->matrix().inverse(),
                                  m_deformation, m_second, &weight, &voxels);
  } else {
    sampleCurrentPoses();
    result.value = LC2::computeVolume(patchSize, m_samples.data(), first.width(), first.height(), first.slices(), &weight,
                                      &voxels, &m_lc2Workspace);
  }
  result.pixels = voxels;
  // A total weight of 0 means that no weighted voxel stands behind the value.
  result.defined = weight > 0.0;
  return result;
}

SimilarityMeasureWrapper::Result VolumeSimilarity::otherMeasure() {
  const ImageDescriptor& d = m_first->descriptor();
  sampleCurrentPoses();
  const std::vector<float>& s = m_samples;
  auto ultrasound = std::make_unique<TypedImage<float>>(d.width(), d.height(), d.slices());
  auto volume = std::make_unique<TypedImage<float>>(d.width(), d.height(), d.slices());
  for (size_t i = 0; i < s.size() / 4; ++i) {
    // Here it counts whether W is above 0, not how large it is: weights of 0.2 and 5 enter alike,
    // and an excluded voxel is NaN in both images.
    const bool enters = s[4 * i + 3] > 0.0f;
    ultrasound->pointer()[i] = enters ? s[4 * i + 2] : NAN;
    volume->pointer()[i] = enters ? s[4 * i] : NAN;
  }
  SharedImage first(std::move(ultrasound)), second(std::move(volume));
  SimilarityMeasureWrapper wrapper(&first, &second, mode);
  // A radius of 3 gives cubes of 2 * 3 + 1 = 7 voxels a side.
  const int side = 2 * patchSize + 1;
  wrapper.setPatchSize3D(Eigen::Vector3i(side, side, side));
  return wrapper.computeOnCpu(nullptr);
}

}  // namespace Velkaron
