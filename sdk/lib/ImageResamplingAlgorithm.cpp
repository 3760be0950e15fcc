/*
 * Resamples images to a new voxel spacing, either one image through the static resample() or a
 * whole set through compute(). The new size follows from the physical extent divided by the target
 * spacing; each new voxel centre is then mapped back to old voxel indices and interpolated there
 * by VolumeSampler. compute() validates the spacing and the size of all frames before it resamples
 * any, then builds a new set and keeps it in m_output until takeOutput() hands it over. Failures
 * in these checks are reported through the status and the log, whereas resample() throws.
 */
#include "sdk/lib/ImageResamplingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ImageSizeCheck.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VolumeSampler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace Velkaron {

namespace ImageResamplingDetail {

constexpr const char* kCategory = "ImageResamplingAlgorithm";

/// The place in old voxel indices along one axis of each new voxel: new voxel j samples old
/// position (j + 0.5) * ratio - 0.5, ratio = old voxels per new voxel.
std::vector<double> samplePositions(int size, double ratio) {
  // With ratio 2 the positions are 0.5, 2.5 and so on, midway between old voxels. With ratio 0.5
  // they start at -0.25, outside the first centre, which is why the sampler needs its clamping
  // border.
  std::vector<double> positions(static_cast<size_t>(size));
  for (int j = 0; j < size; ++j)
    positions[static_cast<size_t>(j)] = (j + 0.5) * ratio - 0.5;
  return positions;
}

// Integer types are rounded and limited to their range before the cast, because a cast alone would
// truncate and is undefined for values out of range.
template <typename T>
T stored(double v) {
  if constexpr (std::is_integral_v<T>)
    return static_cast<T>(std::clamp(std::round(v), static_cast<double>(std::numeric_limits<T>::lowest()),
                                     static_cast<double>(std::numeric_limits<T>::max())));
  else
    return static_cast<T>(v);
}

/// Resamples `in` into `out` trilinearly by the one volume sampler; beyond the outermost voxel
/// centres the edge voxels repeat (a coarser grid's first centre lies outside the finer one's).
template <typename T>
void resampleInto(const TypedImage<T>& in, TypedImage<T>& out, const Eigen::Vector3d& ratio) {
  const Eigen::Vector3i inDims = in.descriptor().dimensions();
  const Eigen::Vector3i outDims = out.descriptor().dimensions();
  const VolumeSampler sampler(inDims, VolumeSampler::Border::clamp());
  // A position along one axis does not depend on the other two, so each axis is computed once here
  // instead of once per voxel.
  const std::vector<double> xs = samplePositions(outDims.x(), ratio.x());
  const std::vector<double> ys = samplePositions(outDims.y(), ratio.y());
  const std::vector<double> zs = samplePositions(outDims.z(), ratio.z());
  const int channels = in.channels();
  const T* values = in.pointer();
  // Only ever moves forward by one value, so the loops below must keep the storage order: z
  // outermost, then y, x and the channels innermost.
  T* target = out.pointer();
  for (int z = 0; z < outDims.z(); ++z)
    for (int y = 0; y < outDims.y(); ++y)
      for (int x = 0; x < outDims.x(); ++x) {
        // The cell depends on the position alone, so it is worked out once per voxel and reused
        // for all its channels.
        VolumeSampler::Cell<double> cell;
        sampler.cell(xs[static_cast<size_t>(x)], ys[static_cast<size_t>(y)], zs[static_cast<size_t>(z)], cell);
        for (int c = 0; c < channels; ++c) {
          // Gives the sampler the value of the current channel at an old voxel, which keeps the
          // channels from mixing.
          const auto read = [&](int vx, int vy, int vz) {
            return static_cast<double>(
                values[((static_cast<size_t>(vz) * inDims.y() + vy) * inDims.x() + vx) * channels + c]);
          };
          *target++ = stored<T>(VolumeSampler::interpolate(cell, read));
        }
      }
}

// Both tests are needed: infinity passes the comparison with 0, and 0 is finite.
bool isValidSpacing(const Eigen::Vector3d& spacing) {
  return spacing.allFinite() && (spacing.array() > 0.0).all();
}

}  // namespace ImageResamplingDetail

ImageResamplingAlgorithm::ImageResamplingAlgorithm(const SharedImageSet* input) : m_input(input) {}

ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

// With a null `out` this only answers whether the data fits. Otherwise the caller receives a newly
// allocated algorithm to own; on refusal `out` is left untouched.
bool ImageResamplingAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  const auto* set = dynamic_cast<const SharedImageSet*>(data[0]);
  if (!set || set->size() == 0)
    return false;
  if (out)
    *out = new ImageResamplingAlgorithm(set);
  return true;
}

std::unique_ptr<MemImage> ImageResamplingAlgorithm::resample(const MemImage& image,
                                                             const Eigen::Vector3d& targetSpacing,
                                                             bool preserveExtent) {
  using namespace ImageResamplingDetail;
  const ImageDescriptor& in = image.descriptor();
  ImageDescriptor layout = in;
  Eigen::Vector3d spacing;
  Eigen::Vector3i dims;
  // `targetSpacing` must already be finite and positive, since it is the divisor here; compute()
  // and createResampledToSpacing() test it first. The counts stay in double so that huge ones
  // reach the size check before any conversion to int.
  const Eigen::Vector3d pixels = resampledPixels(in, targetSpacing);
  ImageSizeCheck check("the resampled image");
  check.add(pixels, static_cast<double>(in.pixelSize()));
  if (const std::string problem = check.problem(); !problem.empty())
    throw std::length_error(problem);
  // 100 pixels of 0.3 mm span 30 mm; for a 0.7 mm target that is 42.86, so 43 pixels. Preserving
  // the extent gives a spacing of 30/43, about 0.698 mm; otherwise it stays 0.7 and the extent
  // grows to 30.1 mm. An axis thinner than half the target would round to 0 and is raised to 1.
  for (int a = 0; a < 3; ++a) {
    const double extent = in.dimensions()[a] * in.spacing()[a];
    dims[a] = std::max(1, static_cast<int>(std::lround(pixels[a])));
    spacing[a] = preserveExtent ? extent / dims[a] : targetSpacing[a];
  }
  layout.setDimensions(dims);
  layout.setSpacing(spacing, in.isMetric());
  std::unique_ptr<MemImage> out = MemImage::create(layout);
  // Taken from the final spacing and not the target, so that the sample positions match the grid
  // described by `layout`.
  const Eigen::Vector3d ratio = spacing.cwiseQuotient(in.spacing());
  withValueType(in.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    resampleInto(static_cast<const TypedImage<T>&>(image), static_cast<TypedImage<T>&>(*out), ratio);
    return 0;
  });
  return out;
}

Eigen::Vector3d ImageResamplingAlgorithm::resampledPixels(const ImageDescriptor& descriptor,
                                                          const Eigen::Vector3d& targetSpacing) {
  const Eigen::Vector3d extent = descriptor.dimensions().cast<double>().cwiseProduct(descriptor.spacing());
  return extent.cwiseQuotient(targetSpacing);
}

void ImageResamplingAlgorithm::compute() {
  using namespace ImageResamplingDetail;
  // Cleared first so that a run that fails cannot leave the result of an earlier one behind.
  m_output.reset();
  if (!m_input || m_input->size() == 0) {
    setStatus(IncompleteInput);
    Log::error(kCategory, "No images to resample");
    return;
  }
  const Eigen::Vector3d target = targetSpacing;
  if (!isValidSpacing(target)) {
    setStatus(InvalidInput);
    Log::error(kCategory, fmt::format("The target spacing must be finite and positive, not ({}, {}, {})", target.x(),
                                      target.y(), target.z()));
    return;
  }
  // One check collects the needs of all frames, so a set that cannot be made is refused before any
  // frame is resampled.
  ImageSizeCheck check("the resampled frames");
  for (int i = 0; i < m_input->size(); ++i) {
    const ImageDescriptor& frame = m_input->mem(i)->descriptor();
    check.add(resampledPixels(frame, target), static_cast<double>(frame.pixelSize()));
  }
  if (const std::string problem = check.problem(); !problem.empty()) {
    setStatus(InvalidInput);
    Log::error(kCategory, fmt::format("Cannot resample to ({}, {}, {}) mm: {}", target.x(), target.y(), target.z(),
                                      problem));
    return;
  }
  auto output = m_input->clone(SharedImageSet::CloneOptions::NoFrames);
  // Frames are added in input order, so index i means the same frame in both sets, which
  // setTimestamp below relies on. Pose and name belong to the SharedImage and not to the resampled
  // pixels, so they are carried over by hand.
  for (int i = 0; i < m_input->size(); ++i) {
    const SharedImage& frame = *m_input->get(i);
    auto resampled = std::make_shared<SharedImage>(resample(*frame.mem(), target, preserveExtent));
    resampled->setMatrix(frame.matrix());
    resampled->setName(frame.name());
    output->add(std::move(resampled));
    // NaN marks a frame without a timestamp, and nothing is set for it.
    if (const double time = m_input->timestamp(i); !std::isnan(time))
      output->setTimestamp(time, i);
  }
  // Stored only when all frames are done, so an exception on the way leaves m_output empty.
  m_output = std::move(output);
  setStatus(Success);
}

// Ownership passes to the returned list, so compute() has to run again before another set can be
// taken.
OwningDataList ImageResamplingAlgorithm::takeOutput() {
  OwningDataList out;
  out.add(std::move(m_output));
  return out;
}

std::string ImageResamplingAlgorithm::dataHandedOut() const {
  return "the resampled image set";
}

}  // namespace Velkaron
