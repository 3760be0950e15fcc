#pragma once

#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/LibExport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class SharedImageSet;

/// Reads the image files of a folder (the parameter "location") into one image set, through
/// Qt's image reader.
///
/// The files are those directly in the folder whose extension names a format Qt reads
/// ("png", "jpg", "bmp", ...; without regard to case), taken in the order of their names
/// (QtHelpers::filesInFolder); other files are passed over. A grey image becomes one
/// channel (8-bit, or 16-bit for 16-bit grey), a colour image 8-bit RGB, or RGBA when it has
/// alpha. Every frame must have the size and channels of the first. Spacing 1, no times;
/// the set is named after the folder.
///
/// Every file's header is read before any image is decoded: a file that is no regular file
/// (FIFO, device, folder), an image beyond kMaxImageBytes or images beyond kMaxFolderBytes
/// together are refused.
///
/// Status: 0 with the set; 1 when the folder holds no image file or a file cannot be read
/// or does not match the first (logged at level 4 naming the file; nothing is handed out).
class VELKARON_LIB_EXPORT ImageSetIoAlgorithm : public IoAlgorithm {
public:
  /// The most one image or all images of a folder may take decoded, counted at 4 bytes per
  /// pixel (256 MiB, e.g. 8192 x 8192; 2 GiB): images compress so well that a small file
  /// can describe far more.
  static constexpr uint64_t kMaxImageBytes = uint64_t(256) << 20;
  static constexpr uint64_t kMaxFolderBytes = uint64_t(2) << 30;

  ImageSetIoAlgorithm();
  ~ImageSetIoAlgorithm() override;

  /// Compatible only with no data (a reader).
  static bool createCompatible(const DataList& data, Algorithm** out);

  void compute() override;
  /// The files of `folder` that compute() reads, in the order it reads them.
  static std::vector<std::string> imageFilesIn(const std::string& folder);
  /// The image set of the last compute (then forgotten); empty when there is none.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

private:
  std::unique_ptr<SharedImageSet> m_read;
};

}  // namespace Velkaron
