/*
 * Copies the pixels of equally sized single-slice images one after another into a new volume and
 * derives its z spacing and pose from theirs. compute first drops the previous output and lets
 * checkImages set a failure status, so a failed run leaves nothing for takeOutput. The input
 * images are only read; the finished set is held in m_output until it is moved out to the caller.
 */
#include "sdk/lib/CombineImagesAsVolumeAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <cstring>

namespace Velkaron {

namespace {
constexpr const char* kCombineImagesCategory = "CombineImagesAsVolumeAlgorithm";
}

CombineImagesAsVolumeAlgorithm::CombineImagesAsVolumeAlgorithm(const SharedImageSet* images, double sliceSpacing)
    : m_images(images), m_sliceSpacing(sliceSpacing) {}

CombineImagesAsVolumeAlgorithm::~CombineImagesAsVolumeAlgorithm() = default;

// Compares each image with image 0, which the copying in compute relies on: one slice size is used
// for all of them. Sets the failure status itself, so compute only has to return.
bool CombineImagesAsVolumeAlgorithm::checkImages() {
  if (!m_images || m_images->size() == 0) {
    setStatus(IncompleteInput);
    Log::error(kCombineImagesCategory, "No images to combine");
    return false;
  }
  const ImageDescriptor first = m_images->descriptor(0);
  for (int i = 0; i < m_images->size(); ++i) {
    const ImageDescriptor d = m_images->descriptor(i);
    if (d.slices() != 1 || d.dimensions() != first.dimensions() || d.pixelType() != first.pixelType() ||
        d.channels() != first.channels()) {
      setStatus(InvalidInput);
      Log::error(kCombineImagesCategory,
                 fmt::format("Image {} ({} x {} x {}) does not match image 0 ({} x {}, one slice, same type)", i,
                             d.width(), d.height(), d.slices(), first.width(), first.height()));
      return false;
    }
  }
  if (m_sliceSpacing < 0.0) {
    setStatus(InvalidInput);
    Log::error(kCombineImagesCategory, fmt::format("Negative slice spacing {}", m_sliceSpacing));
    return false;
  }
  return true;
}

void CombineImagesAsVolumeAlgorithm::compute() {
  // Set first, since checkImages overwrites it on failure and nothing later in compute does.
  setStatus(Success);
  m_output.reset();
  if (!checkImages())
    return;
  const int n = m_images->size();
  ImageDescriptor layout = m_images->descriptor(0);
  double spacingZ = m_sliceSpacing;
  // A spacing of 0 means measure it: image positions (0, 0, 0) and (0, 3, 4) give 5. Only the
  // first two images count, so uneven gaps further on have no influence.
  if (spacingZ == 0.0)
    spacingZ = n > 1 ? (m_images->matrix(1).block<3, 1>(0, 3) - m_images->matrix(0).block<3, 1>(0, 3)).norm() : 1.0;
  // Two images at the same position measure 0, which would give the volume no depth.
  if (spacingZ == 0.0)
    spacingZ = 1.0;
  layout.setDimensions({layout.width(), layout.height(), n});
  layout.setSpacing({layout.spacing().x(), layout.spacing().y(), spacingZ}, layout.isMetric());

  std::unique_ptr<MemImage> volume = MemImage::create(layout);
  // Taken from image 0 rather than from `layout`, which by now describes all n slices.
  const size_t sliceBytes = m_images->descriptor(0).byteSize();
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
  for (int k = 0; k < n; ++k) {
    std::memcpy(static_cast<std::byte*>(volume->data()) + static_cast<size_t>(k) * sliceBytes,
                m_images->get(k)->mem()->data(), sliceBytes);
    // The last column of a pose holds the image's position.
    centre += m_images->matrix(k).block<3, 1>(0, 3);
  }
  Eigen::Matrix4d pose = m_images->matrix(0);
  // Three images at z = 0, 2 and 4 put the volume's centre at 2. With spacing 2 its slices then
  // lie at 0, 2 and 4 again, provided the slice axis points along +z.
  pose.block<3, 1>(0, 3) = centre / n;

  auto image = std::make_shared<SharedImage>(std::move(volume));
  image->setMatrix(pose);
  m_output = std::make_unique<SharedImageSet>();
  m_output->setModality(m_images->modality());
  m_output->add(std::move(image));
}

OwningDataList CombineImagesAsVolumeAlgorithm::takeOutput() {
  OwningDataList out;
  // The move empties m_output, so the volume is handed out once per compute.
  if (m_output)
    out.add(std::move(m_output));
  return out;
}

std::string CombineImagesAsVolumeAlgorithm::dataHandedOut() const {
  return "the volume stacked from the images";
}

}  // namespace Velkaron
