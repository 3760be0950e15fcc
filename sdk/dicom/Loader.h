#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/ErrorRecorder.h"
#include "sdk/lib/OwningDataList.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class DcmDataset;

namespace Velkaron {
class Progress;
}

namespace Velkaron::Dicom {

/// Reads DICOM files into image sets through what IOD_Registry holds:
/// 1. the file's data sets are offered to the dataset handlers, in registration order;
/// 2. every data set no handler took is read by a loader IOD that claims it, else by the
///    default reader; its frames are described, grouped, and each group becomes one image set
///    (the first container factory that claims the data set makes it, else a plain image set)
///    with the frames' pixels, spacing, times and poses (a tracked set gets one tracking
///    sequence of the poses, another set gives each frame its pose), the general image
///    information (ImageInfoDataComponent), the data set's tags (TagStoreDataComponent) and per
///    frame its source (SourceInfoComponent); when the IOD says its groups are volumes, a
///    group of parallel, evenly spaced 2D frames of one layout becomes one 3D image instead
///    (slices ordered along the image normal, the distance between frames as z spacing, placed
///    where the frames lie; a group that is no such stack stays frames, with a warning);
/// 3. the extensions run on every frame of every set, in registration order.
///
/// Problems that do not stop the reading (an element that cannot be read) are recorded and
/// logged as warnings naming the file (category "DICOM"). Everything else (a file that is not
/// DICOM or is damaged, sizes that do not fit, a frame that cannot be decoded, an exception of
/// an IOD, handler or extension) throws std::runtime_error "cannot load DICOM file '<path>':
/// <reason>", and nothing of the file is returned.
class VELKARON_DICOM_EXPORT Loader {
public:
  explicit Loader(Progress* progress = nullptr);
  ~Loader();

  OwningDataList load(const std::string& path);
  /// The same for data sets already in memory (the path only names them in messages).
  OwningDataList loadDatasets(std::vector<std::shared_ptr<DcmDataset>> datasets, const std::string& path);

  /// Reads a DICOM file (with or without the file meta header). Throws std::runtime_error
  /// naming the file when it cannot.
  static std::shared_ptr<DcmDataset> readFile(const std::string& path);
  /// Reads a data set from bytes (a file's content) as readFile reads a file, through a
  /// temporary file (removed again); throws like readFile, naming `name`.
  static std::shared_ptr<DcmDataset> readBytes(const void* bytes, size_t size, const std::string& name);

  /// What the last load recorded.
  const ErrorRecorder& errors() const { return m_errors; }

private:
  /// loadDatasets; `ownDatasets`: nobody else holds the data sets, so that each becomes the
  /// tag store of its sets itself (its pixel data removed once its frames are read).
  OwningDataList loadDatasets(std::vector<std::shared_ptr<DcmDataset>> datasets, const std::string& path,
                              bool ownDatasets);
  void loadDataset(const std::shared_ptr<DcmDataset>& dataset, const std::string& path, OwningDataList& out,
                   bool ownDataset);

  Progress* m_progress;
  ErrorRecorder m_errors;
};

}  // namespace Velkaron::Dicom
