/*
 * Recognises Artemis data sets and gives their frames the positions in space that the loader
 * needs. canLoad() accepts a data set only with a usable private spacing; sortAndGroupFrames()
 * then settles on one spacing for the whole stack and writes it into the pixel spacing and the
 * pose of each frame, taking the incoming order as the order in space.
 */
#include "us/dicom/DicomEigenArtemisIOD.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <fmt/format.h>

#include <cmath>

namespace Velkaron::US {

namespace {

const Dicom::Tag kArtemisSpacingTag{0x1129, 0x1016};
const Dicom::Tag kManufacturerTag{0x0008, 0x0070};
const Dicom::Tag kModelNameTag{0x0008, 0x1090};

/// Image x along world -z, image y along world +x, normal along world -y.
Eigen::Matrix4d artemisFramePose(double offsetAlongY) {
  Eigen::Matrix4d pose;
  // The values are filled in row by row, so the columns show where the frame's axes point: the
  // first, (0, 0, -1), is image x.
  pose << 0, 1, 0, 0,  //
    0, 0, -1, offsetAlongY,  //
    -1, 0, 0, 0,  //
    0, 0, 0, 1;
  return pose;
}

}  // namespace

Dicom::IOD* DicomEigenArtemisIOD::canLoad(DcmDataset& dataset, const std::string& path) {
  if (Dicom::Element<std::string>(dataset, kManufacturerTag, Dicom::Required, false).value("") != "Eigen")
    return nullptr;
  if (Dicom::Element<std::string>(dataset, kModelNameTag, Dicom::Required, false).value("") != "Artemis")
    return nullptr;
  const double spacing = Dicom::Element<double>(dataset, kArtemisSpacingTag, Dicom::Required, false).value(0.0);
  // Zero, the fallback for a missing element, fails the comparison, and so does NaN; infinity
  // passes it and is caught by isfinite().
  if (!(spacing > 0.0) || !std::isfinite(spacing))
    return nullptr;
  return new DicomEigenArtemisIOD(dataset, path);
}

DicomEigenArtemisIOD::DicomEigenArtemisIOD(DcmDataset& dataset, const std::string& path)
  : MultiFrameImageIOD(dataset, path), m_privateSpacing(*this, kArtemisSpacingTag, Dicom::Optional, true) {}

DicomEigenArtemisIOD::~DicomEigenArtemisIOD() = default;

std::vector<std::vector<Dicom::FrameDescriptor>> DicomEigenArtemisIOD::sortAndGroupFrames(
  std::vector<Dicom::FrameDescriptor> frames) {
  if (frames.empty())
    return {};
  double spacing = m_privateSpacing.value(0.0);
  if (frames[0].spacingValid) {
    const double planeSpacing = frames[0].imageDescriptor.spacing().x();
    if (planeSpacing != spacing)
      Log::warning("", fmt::format("Contradicting spacing, {} in image plane, {} in private tag",
                                   NumberText::forPerson(planeSpacing), NumberText::forPerson(spacing)));
    spacing = planeSpacing;
  }
  // Five frames have centre 2 and at 0.5 mm lie at -1, -0.5, 0, 0.5 and 1; four have centre 1.5
  // and run from -0.75 to 0.75.
  const double centre = (static_cast<double>(frames.size()) - 1.0) / 2.0;
  for (size_t i = 0; i < frames.size(); ++i) {
    Dicom::FrameDescriptor& frame = frames[i];
    // The third spacing stays 1 for a single plane; the distance between frames is carried by the
    // poses alone.
    frame.imageDescriptor.setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
    frame.spacingValid = true;
    frame.pose = artemisFramePose(spacing * (static_cast<double>(i) - centre));
    frame.poseValid = true;
  }
  return {std::move(frames)};
}

}  // namespace Velkaron::US
