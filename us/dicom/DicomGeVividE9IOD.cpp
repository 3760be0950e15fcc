/*
 * Loads a group of 8-bit volumes from private elements, one image set per volume. loadFrames()
 * describes a frame for each sequence item, sortAndGroupFrames() drops those whose voxel element
 * does not fit the dimensions, and loadFrameData() copies the voxels and sets the spacing. The
 * three steps are tied together by positionIndices[0], the volume's index in the sequence, which
 * has to survive unchanged from the first step to the last. Problems with a single volume are
 * recorded and logged, while bad dimensions, which concern the whole group, throw.
 */
#include "us/dicom/DicomGeVividE9IOD.h"

#include "sdk/core/Log.h"
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/lib/MemImage.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <cstring>
#include <stdexcept>

namespace Velkaron::US {

namespace {

constexpr const char* kVolumeGroupCreator = "GEMS_Ultrasound_VolumeGroup_001";
const Dicom::Tag kVolumeGroupCreatorTag{0x7FE1, 0x0020};
const Dicom::Tag kVolumeDimensionsTag{0x7FE1, 0x2003};
const Dicom::Tag kVolumeSpacingTag{0x7FE1, 0x2004};
const Dicom::Tag kVolumeGroupTag{0x7FE1, 0x2050};
const Dicom::Tag kVolumeTimeTag{0x7FE1, 0x2051};
const Dicom::Tag kVolumeVoxelsTag{0x7FE1, 0x2053};

// Serves as the validity condition of both the dimensions and the spacing, so an element with two
// or four values counts as invalid although it exists.
bool holdsThreeValues(const auto& values) {
  return values.size() == 3;
}

/// x * y * z, or 0 when it does not fit a size_t.
size_t voxelCount(const Eigen::Vector3i& dims) {
  // Expects dimensions of at least 1, as dimensions() ensures: a negative value would turn into a
  // huge size_t in the cast. With such input the product can be 0 only through the overflow
  // return, so 0 works as the failure mark. 200 x 100 x 50 gives 1000000, which is also the byte
  // count, as a voxel takes one byte.
  size_t count = 1;
  for (int i = 0; i < 3; ++i)
    if (__builtin_mul_overflow(count, static_cast<size_t>(dims[i]), &count))
      return 0;
  return count;
}

}  // namespace

// -- VividVolumeGroupItem ----------------------------------------------------------------------

DicomGeVividE9IOD::VividVolumeGroupItem::VividVolumeGroupItem(DcmItem& item)
  : SequenceItem(item), volumeTime(*this, kVolumeTimeTag, Dicom::Optional, false) {}

DicomGeVividE9IOD::VividVolumeGroupItem::~VividVolumeGroupItem() = default;

// Shared by the check before allocation and by the copy, so both apply the same rule and record
// the same errors. It looks only at the element's length and does not touch the voxels.
DcmElement* DicomGeVividE9IOD::VividVolumeGroupItem::voxelElement(size_t bytes) const {
  DcmElement* element = nullptr;
  const OFCondition found =
    dataset().findAndGetElement(DcmTagKey(kVolumeVoxelsTag.group, kVolumeVoxelsTag.element), element, false, false);
  auto* self = const_cast<VividVolumeGroupItem*>(this);  // recording an error is not a change of the volume
  if (found.bad() || !element) {
    self->registerError(Dicom::Error(Dicom::Error::ElementMissing, Dicom::Error::Failure,
                                     std::string("Cannot find element (") + found.text() + ").", kVolumeVoxelsTag));
    return nullptr;
  }
  // The length has to match exactly, because getPixelData() copies image.byteSize() bytes out of
  // this element without another bounds check.
  if (element->getLength() != bytes) {
    self->registerError(Dicom::Error(Dicom::Error::Inconsistent, Dicom::Error::Failure, "Invalid size of pixel data.",
                                     kVolumeVoxelsTag));
    return nullptr;
  }
  return element;
}

bool DicomGeVividE9IOD::VividVolumeGroupItem::checkPixelData(size_t bytes) const {
  return voxelElement(bytes) != nullptr;
}

bool DicomGeVividE9IOD::VividVolumeGroupItem::getPixelData(MemImage& image) const {
  // An image of another pixel type or channel count is refused without an error being recorded on
  // the item. Past this line, byteSize() is the number of voxels.
  if (image.pixelType() != PixelType::UByte || image.channels() != 1)
    return false;
  DcmElement* element = voxelElement(image.byteSize());
  if (!element)
    return false;
  Uint8* bytes = nullptr;
  // DCMTK returns a pointer into the element's own buffer, not a copy; the element keeps
  // ownership, so the voxels are copied into the image below and the pointer is not freed.
  const OFCondition read = element->getUint8Array(bytes);
  if (read.bad() || !bytes) {
    const_cast<VividVolumeGroupItem*>(this)->registerError(
      Dicom::Error(Dicom::Error::PixelData, Dicom::Error::Failure,
                   std::string("Cannot load pixel data (") + read.text() + ").", kVolumeVoxelsTag));
    return false;
  }
  std::memcpy(image.data(), bytes, image.byteSize());
  return true;
}

// -- DicomGeVividE9IOD -------------------------------------------------------------------------

Dicom::IOD* DicomGeVividE9IOD::canLoad(DcmDataset& dataset, const std::string& path) {
  const Dicom::Element<std::string> creator(dataset, kVolumeGroupCreatorTag, Dicom::Required, false);
  // The value is read only once the element is known to exist and to be valid, so a data set
  // without this creator just yields null.
  if (creator.exists() && creator.isValid() && creator.value() == kVolumeGroupCreator)
    return new DicomGeVividE9IOD(dataset, path);
  return nullptr;
}

DicomGeVividE9IOD::DicomGeVividE9IOD(DcmDataset& dataset, const std::string& path)
  : IOD(dataset, path),
    m_dimensions(*this, kVolumeDimensionsTag, Dicom::Optional, false),
    m_spacing(*this, kVolumeSpacingTag, Dicom::Optional, false),
    m_volumes(*this, kVolumeGroupTag, Dicom::Optional, false) {
  // Set here, before any value is read: dimensions() indexes three values and relies on this
  // condition, and loadFrameData() does the same with the spacing.
  m_dimensions.setCondition(holdsThreeValues<std::vector<int>>);
  m_spacing.setCondition(holdsThreeValues<std::vector<double>>);
}

DicomGeVividE9IOD::~DicomGeVividE9IOD() = default;

Eigen::Vector3i DicomGeVividE9IOD::dimensions() const {
  const std::vector<int> values = m_dimensions.value();
  const Eigen::Vector3i dims(values[0], values[1], values[2]);
  // One value below 1 is enough to reject the group: 0 x 100 x 50 throws. voxelCount() and the
  // image descriptors build on this.
  if ((dims.array() < 1).any())
    throw std::runtime_error("the volume group's dimensions (7FE1,2003) must be positive, not " +
                             std::to_string(dims.x()) + " x " + std::to_string(dims.y()) + " x " +
                             std::to_string(dims.z()));
  return dims;
}

void DicomGeVividE9IOD::reportUnusableSpacing() {
  // A spacing of another value count fails the element's condition; it is said once for the
  // whole group, as every volume then keeps a spacing of 1.
  if (!m_spacing.exists() || m_spacing.isValid())
    return;
  const DcmElement* element = m_spacing.dcmElement();
  // getVM() is not const in DCMTK, hence the cast; it only counts the values for the message.
  const unsigned long count = element ? const_cast<DcmElement*>(element)->getVM() : 0;
  registerError(Dicom::Error(Dicom::Error::ValueCount, Dicom::Error::Warning,
                             "The voxel spacing holds " + std::to_string(count) +
                               " values instead of 3, the volumes keep a spacing of 1.",
                             kVolumeSpacingTag));
}

std::vector<Dicom::FrameDescriptor> DicomGeVividE9IOD::loadFrames() {
  std::vector<Dicom::FrameDescriptor> frames;
  // An empty group returns before the dimensions are read, so it gives no frames instead of an
  // exception.
  if (m_volumes.size() == 0)
    return frames;
  const Eigen::Vector3i dims = dimensions();
  reportUnusableSpacing();
  // Built once and shared by the frames, since they all come from the same data set.
  const auto modules = std::make_shared<Dicom::DatasetModuleList>(dataset(), this);
  for (size_t i = 0; i < m_volumes.size(); ++i) {
    Dicom::FrameDescriptor frame;
    frame.iod = this;
    frame.frameNumber = static_cast<int>(i);
    frame.imageDescriptor = ImageDescriptor(PixelType::UByte, dims, 1);
    frame.moduleList = modules;
    // Volume i of the group; only volume 0 counts as the data set's first frame.
    frame.positionIndices[0] = static_cast<int>(i);
    frame.positionIndices[1] = 0;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::vector<std::vector<Dicom::FrameDescriptor>> DicomGeVividE9IOD::sortAndGroupFrames(
  std::vector<Dicom::FrameDescriptor> frames) {
  // Each volume is one 3D image of its own set. A volume whose voxels cannot be read is left
  // out before its image is allocated.
  std::vector<std::vector<Dicom::FrameDescriptor>> groups;
  for (Dicom::FrameDescriptor& frame : frames) {
    const int volume = frame.positionIndices[0];
    const size_t bytes = voxelCount(frame.imageDescriptor.dimensions());
    // The order matters: the index is tested before it is used on m_volumes, and a size that
    // overflowed is dropped before it is compared with an element's length. If the second of three
    // volumes fails, two groups remain, and their frames still carry the indices 0 and 2, so
    // loadFrameData() finds the right items.
    if (volume < 0 || static_cast<size_t>(volume) >= m_volumes.size() || bytes == 0 ||
        !m_volumes[volume].checkPixelData(bytes)) {
      Log::error("", "Failed to retrieve pixel data");
      continue;
    }
    groups.push_back({std::move(frame)});
  }
  return groups;
}

bool DicomGeVividE9IOD::loadFrameData(const Dicom::FrameDescriptor& frame, MemImage& image, int index) {
  if (index >= 1)
    return true;  // the call for index 0 filled the whole volume
  const int volume = frame.positionIndices[0];
  // Tested again because the frame comes from the caller and its index selects the sequence item
  // below.
  if (volume < 0 || static_cast<size_t>(volume) >= m_volumes.size()) {
    registerError(Dicom::Error(Dicom::Error::Inconsistent, Dicom::Error::Failure,
                               "Volume " + std::to_string(volume) + " is not in the volume group of " +
                                 std::to_string(m_volumes.size()) + " volumes.",
                               kVolumeGroupTag));
    return false;
  }
  if (!m_volumes[volume].getPixelData(image)) {
    Log::error("", "Failed to retrieve pixel data");
    return false;
  }
  // Runs after the voxels are in place and cannot fail the load: a missing spacing is passed over,
  // one that is not finite and positive on all three axes gives a warning, and the result is true
  // either way. A stored 0.0005 becomes 0.5 mm.
  if (m_spacing.isValid()) {
    const std::vector<double> metres = m_spacing.value();
    const Eigen::Vector3d millimetres = Eigen::Vector3d(metres[0], metres[1], metres[2]) * 1000.0;
    if (millimetres.allFinite() && (millimetres.array() > 0).all())
      image.setSpacing(millimetres, true);
    else
      registerError(Dicom::Error(Dicom::Error::InvalidValue, Dicom::Error::Warning,
                                 "The voxel spacing is not positive, the volume keeps a spacing of 1.",
                                 kVolumeSpacingTag));
  }
  return true;
}

void DicomGeVividE9IOD::savePixelData(const SharedImageSet&) {
  throw std::logic_error("The method or operation is not implemented.");
}

}  // namespace Velkaron::US
