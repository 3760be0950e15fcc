#pragma once

#include "sdk/dicom/Element.h"
#include "sdk/dicom/IOD.h"
#include "sdk/dicom/Sequence.h"
#include "sdk/dicom/SequenceItem.h"
#include "us/UsExport.h"

#include <string>
#include <vector>

class DcmDataset;
class DcmElement;

namespace Velkaron::US {

/// Reads data sets that keep a series of 3D volumes in the private volume-group block of group
/// 7FE1 (creator "GEMS_Ultrasound_VolumeGroup_001" in (7FE1,0020)) instead of in pixel data:
/// each item of (7FE1,2050) is one volume of 8-bit voxels (7FE1,2053) with the dimensions
/// (7FE1,2003) and the spacing in metres (7FE1,2004) of the group. Each volume becomes one
/// image set of one 3D image, its spacing in millimetres. Read only.
///
/// Checked before anything is allocated: the dimensions (three positive values) and, per
/// volume, that its voxel element holds exactly x * y * z bytes. A volume that fails is
/// recorded ("Cannot find element (...)." or "Invalid size of pixel data."), logged "Failed to
/// retrieve pixel data" and left out; the others load.
class VELKARON_US_EXPORT DicomGeVividE9IOD : public Dicom::IOD {
public:
  /// One volume of the group.
  class VividVolumeGroupItem : public Dicom::SequenceItem {
  public:
    explicit VividVolumeGroupItem(DcmItem& item);
    ~VividVolumeGroupItem() override;

    /// Copies the voxels into `image` (8-bit, x * y * z voxels); false, with the reason
    /// recorded on the item, when the element is missing or of another size.
    bool getPixelData(MemImage& image) const;
    /// Whether the item's voxel element holds `bytes` bytes; records the reason when not.
    bool checkPixelData(size_t bytes) const;

    /// (7FE1,2051): declared by the layout, not needed for loading.
    Dicom::Element<double> volumeTime;

  private:
    /// The voxel element when it holds `bytes` bytes; else null, the reason recorded.
    DcmElement* voxelElement(size_t bytes) const;
  };

  /// The loader factory: a new IOD (owned by the caller) when (7FE1,0020) reads
  /// "GEMS_Ultrasound_VolumeGroup_001" exactly, else null.
  static Dicom::IOD* canLoad(DcmDataset& dataset, const std::string& path);

  DicomGeVividE9IOD(DcmDataset& dataset, const std::string& path);
  ~DicomGeVividE9IOD() override;

  /// One 3D frame per volume item (8-bit, the group's dimensions, spacing 1 until read); the
  /// frame's first position index is the volume's index in the group. Throws
  /// std::runtime_error when the dimensions are not three positive values.
  std::vector<Dicom::FrameDescriptor> loadFrames() override;
  /// One group per volume whose voxels can be read, each holding that volume's frame.
  std::vector<std::vector<Dicom::FrameDescriptor>> sortAndGroupFrames(std::vector<Dicom::FrameDescriptor> frames) override;
  /// Fills the volume of the frame (on the call for index 0; later indices change nothing) and
  /// sets its spacing in millimetres. False, the reason recorded, for a volume index outside
  /// the group or voxels that cannot be read.
  bool loadFrameData(const Dicom::FrameDescriptor& frame, MemImage& image, int index) override;
  /// Throws std::logic_error "The method or operation is not implemented.".
  void savePixelData(const SharedImageSet& set) override;

private:
  Eigen::Vector3i dimensions() const;
  /// Records a warning when the spacing element is there but holds no three values.
  void reportUnusableSpacing();

  Dicom::Element<std::vector<int>> m_dimensions;
  Dicom::Element<std::vector<double>> m_spacing;
  Dicom::Sequence<VividVolumeGroupItem> m_volumes;
};

}  // namespace Velkaron::US
