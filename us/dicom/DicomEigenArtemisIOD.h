#pragma once

#include "sdk/dicom/Element.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "us/UsExport.h"

#include <string>
#include <vector>

class DcmDataset;

namespace Velkaron::US {

/// Reads multi-frame images of one 3D ultrasound system (Manufacturer "Eigen", model
/// "Artemis"), which store a stack of parallel 2D frames without a frame geometry; the spacing
/// is in the private element (1129,1016) (DS, millimetres), both between frames and within
/// them. The frames are grouped as one evenly spaced stack, which the loader makes one volume.
///
/// Frame i of N is placed with image x along world -z, image y along world +x and the normal
/// along world -y, translated by d * (i - (N - 1) / 2) along world y, so the stack is centred
/// on the origin. A first frame with its own pixel spacing wins over the private element; when
/// the two differ, "Contradicting spacing, <image plane> in image plane, <private> in private
/// tag" is logged (warning, empty category).
class VELKARON_US_EXPORT DicomEigenArtemisIOD : public Dicom::MultiFrameImageIOD {
public:
  /// A new IOD (owned by the caller) for a data set whose Manufacturer is exactly "Eigen", whose
  /// model name is exactly "Artemis" and whose private spacing is a finite number above 0;
  /// else null, and nothing is logged. The path is handed on to the base.
  static Dicom::IOD* canLoad(DcmDataset& dataset, const std::string& path);

  DicomEigenArtemisIOD(DcmDataset& dataset, const std::string& path);
  ~DicomEigenArtemisIOD() override;

  /// One group of all frames, in the given order, with spacing (d, d, 1) and the stack poses.
  std::vector<std::vector<Dicom::FrameDescriptor>> sortAndGroupFrames(
    std::vector<Dicom::FrameDescriptor> frames) override;
  bool groupsAreVolumes() const override { return true; }

private:
  Dicom::Element<double> m_privateSpacing;
};

}  // namespace Velkaron::US
