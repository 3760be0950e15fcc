/*
 * Decides whether a DICOM data set is a tracked ultrasound sweep and wires the sweep code into the
 * registry. The cheap tests on single header values run first, so that most unsuitable files never
 * reach the walk over the per-frame items. sweepContainer() relies on that answer to hand the
 * loader an empty sweep, and sweepSopClass() does the matching choice on the writing side.
 * registerAll() ties both to the registry and collects the ids.
 */
#include "us/dicom/SweepDicomRegistration.h"

#include "sdk/dicom/Element.h"
#include "sdk/dicom/EnhancedMultiFrameImageIOD.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/PerFrameGroups.h"
#include "us/dicom/DicomEigenArtemisIOD.h"
#include "us/dicom/DicomGeVividE9IOD.h"
#include "us/dicom/GeVividScanlineVolumeDatasetHandler.h"
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"
#include "us/dicom/UltrasoundGEExtension.h"
#include "us/dicom/UltrasoundROIExtension.h"
#include "us/sweep/UltrasoundSweep.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

namespace Velkaron::US::SweepDicomRegistration {

using Dicom::Element;
using FunctionalGroupMacro = Dicom::EnhancedMultiFrameImageIOD::FunctionalGroupMacro;

bool isSweepDataset(DcmDataset& dataset) {
  if (Element<DataModality>(dataset, {0x0008, 0x0060}, 0, false).value(DataModality::None) != DataModality::Ultrasound)
    return false;
  if (Element<int>(dataset, {0x0028, 0x0008}, 1, false).value(0) < 2)
    return false;
  // The fallback of 0 works differently in the two tests: a missing Bits Allocated fails, a
  // missing Pixel Representation passes as unsigned.
  if (Element<int>(dataset, {0x0028, 0x0100}, 0, false).value(0) != 8 ||
      Element<int>(dataset, {0x0028, 0x0103}, 0, false).value(0) != 0)
    return false;
  const Dicom::PerFrameGroups perFrame(dataset);
  if (perFrame.size() < 1)
    return false;
  // One item at a time: a long sequence would otherwise build an object per frame.
  std::vector<double> first;
  // Frames are compared with the first one, not with their neighbour. With a single item this
  // stays false, so one frame is never a sweep.
  bool moves = false;
  for (size_t i = 0; i < perFrame.size(); ++i) {
    const std::shared_ptr<DcmItem> dcmItem = perFrame.item(i);
    const FunctionalGroupMacro item(*dcmItem);
    // The loop does not stop once movement is found, because an invalid element in a later item
    // must still reject the data set.
    if (item.firstInvalidElement())
      return false;
    const std::vector<double> position = item.comparedMember().value(std::vector<double>());
    if (i == 0)
      first = position;
    else
      moves = moves || position != first;
  }
  return moves;
}

std::unique_ptr<SharedImageSet> sweepContainer(DcmDataset& dataset, const std::string&) {
  if (!isSweepDataset(dataset))
    return nullptr;
  return std::make_unique<UltrasoundSweep>();
}

/// Sweeps only: a sweep's frames are 2D, so it is an image set (the writer's declared kind).
std::string sweepSopClass(SharedImageSet& set) {
  if (!dynamic_cast<UltrasoundSweep*>(&set))
    return {};
  return set.descriptor(-1).typeSize() == 1 ? Dicom::EnhancedMultiFrameImageIOD::kGreyByteSecondaryCapture
                                            : Dicom::EnhancedMultiFrameImageIOD::kGreyWordSecondaryCapture;
}

std::vector<int> registerAll() {
  using Dicom::IOD_Registry;
  // A braced list is evaluated from left to right, so the entries register in the order written.
  // The GE extension must stay below the ROI one, whose result it reads.
  const int ids[] = {
    IOD_Registry::registerContainerFactory(&sweepContainer),
    IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<GeVividScanlineVolumeDatasetHandler>(); }),
    IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<PhilipsScanlineVolumeDatasetHandler>(); }),
    IOD_Registry::registerDefaultExtension(std::make_unique<Dicom::UltrasoundROIExtension>()),
    IOD_Registry::registerDefaultExtension(std::make_unique<Dicom::UltrasoundGEExtension>()),
    IOD_Registry::registerLoaderIOD(&DicomGeVividE9IOD::canLoad),
    IOD_Registry::registerLoaderIOD(&DicomEigenArtemisIOD::canLoad),
    IOD_Registry::registerWriterIOD<Dicom::EnhancedMultiFrameImageIOD>(kWriterName, &sweepSopClass, true,
                                                                       {DataKind::ImageSet}),
  };
  std::vector<int> registered;
  // An id of 0 marks a refused registration and is not passed on.
  for (int id : ids)
    if (id != 0)
      registered.push_back(id);
  return registered;
}

}  // namespace Velkaron::US::SweepDicomRegistration
