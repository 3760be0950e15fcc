#include "sdk/lib/ImageResamplingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace Velkaron {

namespace ImageResamplingDetail {

constexpr const char* kCategory = "ImageResamplingAlgorithm";

// Values of an image with their layout, worked on in double precision between the passes.
struct Grid {
  Eigen::Vector3i dims;
  int channels;
  std::vector<double> values;

  size_t index(const Eigen::Vector3i& p, int c) const {
    return ((static_cast<size_t>(p.z()) * dims.y() + p.y()) * dims.x() + p.x()) * channels + c;
  }
};

// Linear resampling along one axis to `size` pixels; new pixel j samples old position
// (j + 0.5) * ratio - 0.5, ratio = old pixels per new pixel.
Grid resampleAxis(const Grid& in, int axis, int size, double ratio) {
  Grid out{in.dims, in.channels, {}};
  out.dims[axis] = size;
  out.values.resize(static_cast<size_t>(out.dims.prod()) * out.channels);
  const int last = in.dims[axis] - 1;
  std::vector<int> first(static_cast<size_t>(size));
  std::vector<int> second(static_cast<size_t>(size));
  std::vector<double> weight(static_cast<size_t>(size));
  for (int j = 0; j < size; ++j) {
    const double u = std::clamp((j + 0.5) * ratio - 0.5, 0.0, static_cast<double>(last));
    first[static_cast<size_t>(j)] = static_cast<int>(std::floor(u));
    second[static_cast<size_t>(j)] = std::min(first[static_cast<size_t>(j)] + 1, last);
    weight[static_cast<size_t>(j)] = u - first[static_cast<size_t>(j)];
  }
  Eigen::Vector3i p;
  for (p.z() = 0; p.z() < out.dims.z(); ++p.z())
    for (p.y() = 0; p.y() < out.dims.y(); ++p.y())
      for (p.x() = 0; p.x() < out.dims.x(); ++p.x()) {
        const auto j = static_cast<size_t>(p[axis]);
        Eigen::Vector3i q0 = p, q1 = p;
        q0[axis] = first[j];
        q1[axis] = second[j];
        const double w = weight[j];
        for (int c = 0; c < in.channels; ++c)
          out.values[out.index(p, c)] = (1.0 - w) * in.values[in.index(q0, c)] + w * in.values[in.index(q1, c)];
      }
  return out;
}

template <typename T>
Grid gridOf(const TypedImage<T>& image) {
  Grid grid{image.descriptor().dimensions(), image.channels(), {}};
  grid.values.assign(image.pointer(), image.pointer() + image.valueCount());
  return grid;
}

template <typename T>
void store(const Grid& grid, TypedImage<T>& image) {
  T* out = image.pointer();
  for (size_t i = 0; i < grid.values.size(); ++i) {
    const double v = grid.values[i];
    if constexpr (std::is_integral_v<T>)
      out[i] = static_cast<T>(std::clamp(std::round(v), static_cast<double>(std::numeric_limits<T>::lowest()),
                                         static_cast<double>(std::numeric_limits<T>::max())));
    else
      out[i] = static_cast<T>(v);
  }
}

bool isValidSpacing(const Eigen::Vector3d& spacing) {
  return spacing.allFinite() && (spacing.array() > 0.0).all();
}

}  // namespace ImageResamplingDetail

ImageResamplingAlgorithm::ImageResamplingAlgorithm(const SharedImageSet* input) : m_input(input) {}

ImageResamplingAlgorithm::~ImageResamplingAlgorithm() = default;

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
  for (int a = 0; a < 3; ++a) {
    const double extent = in.dimensions()[a] * in.spacing()[a];
    dims[a] = std::max(1, static_cast<int>(std::lround(extent / targetSpacing[a])));
    spacing[a] = preserveExtent ? extent / dims[a] : targetSpacing[a];
  }
  layout.setDimensions(dims);
  layout.setSpacing(spacing, in.isMetric());
  std::unique_ptr<MemImage> out = MemImage::create(layout);
  withValueType(in.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    Grid grid = gridOf(static_cast<const TypedImage<T>&>(image));
    for (int a = 0; a < 3; ++a)
      if (dims[a] != in.dimensions()[a] || spacing[a] != in.spacing()[a])
        grid = resampleAxis(grid, a, dims[a], spacing[a] / in.spacing()[a]);
    store(grid, static_cast<TypedImage<T>&>(*out));
    return 0;
  });
  return out;
}

void ImageResamplingAlgorithm::compute() {
  using namespace ImageResamplingDetail;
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
  auto output = m_input->clone(SharedImageSet::CloneOptions::NoFrames);
  for (int i = 0; i < m_input->size(); ++i) {
    const SharedImage& frame = *m_input->get(i);
    auto resampled = std::make_shared<SharedImage>(resample(*frame.mem(), target, preserveExtent));
    resampled->setMatrix(frame.matrix());
    resampled->setName(frame.name());
    output->add(std::move(resampled));
    if (const double time = m_input->timestamp(i); !std::isnan(time))
      output->setTimestamp(time, i);
  }
  m_output = std::move(output);
  setStatus(Success);
}

OwningDataList ImageResamplingAlgorithm::takeOutput() {
  OwningDataList out;
  out.add(std::move(m_output));
  return out;
}

}  // namespace Velkaron
