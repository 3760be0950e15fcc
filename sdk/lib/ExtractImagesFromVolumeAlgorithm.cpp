/*
 * Cuts the single 3D image of a set into 2D frames that keep their place in the world. compute()
 * checks the input, copies each slice into a frame of its own, and only then either changes the
 * input set or fills m_output. takeOutput() passes that result on, so it belongs after compute().
 * The input set is held by plain pointer and must outlive the algorithm's use of it.
 */
#include "sdk/lib/ExtractImagesFromVolumeAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ProgressSteps.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>

#include <cstring>
#include <new>
#include <vector>

namespace Velkaron {

namespace {
constexpr const char* kExtractImagesCategory = "ExtractImagesFromVolumeAlgorithm";

// The size test comes before get(0), so an empty set is never indexed.
bool isSingleVolume(const SharedImageSet* set) { return set && set->size() == 1 && set->get(0)->slices() > 1; }
}  // namespace

ExtractImagesFromVolumeAlgorithm::ExtractImagesFromVolumeAlgorithm(SharedImageSet* volume) : m_volume(volume) {}

ExtractImagesFromVolumeAlgorithm::~ExtractImagesFromVolumeAlgorithm() = default;

bool ExtractImagesFromVolumeAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  auto* set = dynamic_cast<SharedImageSet*>(data[0]);
  if (!isSingleVolume(set))
    return false;
  // With a null `out` the call only tests the data; otherwise the caller receives a newly
  // allocated algorithm.
  if (out)
    *out = new ExtractImagesFromVolumeAlgorithm(set);
  return true;
}

void ExtractImagesFromVolumeAlgorithm::compute() {
  // Drops the result of an earlier run, so a failed run leaves no old output to take.
  m_output.reset();
  if (!m_volume || m_volume->size() == 0) {
    setStatus(IncompleteInput);
    Log::error(kExtractImagesCategory, "No volume to split");
    return;
  }
  if (!isSingleVolume(m_volume)) {
    setStatus(InvalidInput);
    Log::error(kExtractImagesCategory, fmt::format("Expected one 3D image; the set holds {} frames, the first of {} slices",
                                      m_volume->size(), m_volume->get(0)->slices()));
    return;
  }

  const SharedImage& volume = *m_volume->get(0);
  const MemImage& pixels = *volume.mem();
  ImageDescriptor layout = pixels.descriptor();
  const int slices = layout.slices();
  const double spacingZ = layout.spacing().z();
  // The slice count is read before this, because the layout now describes one slice and its
  // byteSize() becomes the copy length.
  layout.setDimensions(Eigen::Vector3i(layout.width(), layout.height(), 1));
  const size_t sliceBytes = layout.byteSize();
  // A tracked set computes its frames' poses from their own matrices; a new set needs the
  // world pose itself.
  const Eigen::Matrix4d pose = inPlace ? volume.matrix() : m_volume->matrix(0);

  ProgressSteps task(progress(), slices, "Extracting slices");
  std::vector<std::shared_ptr<SharedImage>> frames;
  try {
    for (int k = 0; k < slices; ++k) {
      // The pixels can start undefined because the copy below fills the whole slice.
      std::unique_ptr<MemImage> slice = MemImage::create(layout, MemImage::Initial::Undefined);
      std::memcpy(slice->data(), static_cast<const std::byte*>(pixels.data()) + static_cast<size_t>(k) * sliceBytes,
                  sliceBytes);
      auto frame = std::make_shared<SharedImage>(std::move(slice));
      // Multiplied on the right of the pose, the shift runs along the volume's own z axis. Four
      // slices with spacing 2 get shifts of -3, -1, 1 and 3.
      const Eigen::Affine3d shift(Eigen::Translation3d(0, 0, (k - (slices - 1) / 2.0) * spacingZ));
      frame->setMatrix(pose * shift.matrix());
      frames.push_back(std::move(frame));
      task.step();
    }
  } catch (const std::bad_alloc&) {
    // The frames are still local here, so running out of memory in the loop leaves the input set
    // as it was.
    setStatus(OutOfMemoryHost);
    Log::error(kExtractImagesCategory, fmt::format("Not enough memory for {} slices of {} bytes", slices, sliceBytes));
    return;
  }

  if (inPlace) {
    // Adding the slices before removing the volume keeps the volume at index 0, and the set does
    // not become empty in between.
    for (auto& frame : frames)
      m_volume->add(std::move(frame));
    m_volume->remove(0);
  } else {
    m_output = std::make_unique<SharedImageSet>();
    m_output->setName(m_volume->name());
    m_output->setModality(m_volume->modality());
    m_output->properties() = m_volume->properties();
    m_output->components() = m_volume->components();
    for (auto& frame : frames)
      m_output->add(std::move(frame));
  }
  setStatus(Success);
}

OwningDataList ExtractImagesFromVolumeAlgorithm::takeOutput() {
  OwningDataList out;
  // The move empties m_output, so each computed set is handed over once.
  out.add(std::move(m_output));
  return out;
}

std::string ExtractImagesFromVolumeAlgorithm::dataHandedOut() const {
  return inPlace ? "" : "the slices of the volume as a new image set";
}

}  // namespace Velkaron
