/*
 * Supplies the defaults a reader inherits: one group of all frames, no per-frame list and no
 * writing.
 */
#include "sdk/dicom/IOD.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <stdexcept>

namespace Velkaron::Dicom {

// The data set is kept by pointer, so it must outlive the IOD.
IOD::IOD(DcmDataset& dataset, std::string path) : ModuleList({&dataset}), m_dataset(&dataset), m_path(std::move(path)) {}

IOD::~IOD() = default;

std::vector<std::vector<FrameDescriptor>> IOD::sortAndGroupFrames(std::vector<FrameDescriptor> frames) {
  std::vector<std::vector<FrameDescriptor>> groups;
  // No frames give no groups rather than one empty group.
  if (!frames.empty())
    groups.push_back(std::move(frames));
  return groups;
}

std::shared_ptr<ModuleList> IOD::frameModules(const FrameDescriptor&) {
  return nullptr;
}

void IOD::savePixelData(const SharedImageSet&) {
  throw std::logic_error("this kind of DICOM data set is read only");
}

}  // namespace Velkaron::Dicom
