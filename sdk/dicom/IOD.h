#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/FrameDescriptor.h"
#include "sdk/dicom/ModuleList.h"

#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Velkaron {
class MemImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::Dicom {

/// How one kind of data set (a DICOM information object definition) is read and written: its
/// frames, how they group into image sets and how each frame's pixels are read. The IOD is a
/// module list over the data set, so readers declare elements on it.
///
/// Reading: loadFrames(), then sortAndGroupFrames(), then loadFrameData() for every frame of
/// every group. Any of them may throw std::runtime_error (the loader reports it with the
/// file's name and keeps nothing of the data set); element problems that do not stop the
/// reading are recorded instead.
class VELKARON_DICOM_EXPORT IOD : public ModuleList {
public:
  IOD(DcmDataset& dataset, std::string path);
  ~IOD() override;

  DcmDataset& dataset() const { return *m_dataset; }
  /// The file the data set was read from (may be empty).
  const std::string& path() const { return m_path; }

  /// Every frame of the data set, in the data set's order.
  virtual std::vector<FrameDescriptor> loadFrames() = 0;
  /// The frames grouped into image sets (one set per group). By default one group of all.
  virtual std::vector<std::vector<FrameDescriptor>> sortAndGroupFrames(std::vector<FrameDescriptor> frames);
  /// Reads one frame's pixels into an image of the frame's layout; `index` is the frame's
  /// position within its group. False when the frame cannot be read (the reason recorded).
  virtual bool loadFrameData(const FrameDescriptor& frame, MemImage& image, int index) = 0;
  /// The module list of one of its frames that carries none itself (FrameDescriptor::
  /// modules()), made when asked for; null by default.
  virtual std::shared_ptr<ModuleList> frameModules(const FrameDescriptor& frame);
  /// Whether each group of frames is one volume: the loader then stacks a group of parallel,
  /// evenly spaced 2D frames of one layout into one 3D image. By default every frame stays an
  /// image of its own.
  virtual bool groupsAreVolumes() const { return false; }
  /// Writes the pixels of every frame of the set into the data set. By default refused
  /// (std::logic_error): the IOD only reads.
  virtual void savePixelData(const SharedImageSet& set);

private:
  DcmDataset* m_dataset;
  std::string m_path;
};

}  // namespace Velkaron::Dicom
