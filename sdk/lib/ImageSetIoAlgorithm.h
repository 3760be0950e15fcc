#pragma once

#include "sdk/lib/IoAlgorithm.h"

#include <memory>
#include <string>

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
/// Status: 0 with the set; 1 when the folder holds no image file or a file cannot be read
/// or does not match the first (logged at level 4 naming the file; nothing is handed out).
class ImageSetIoAlgorithm : public IoAlgorithm {
public:
  ImageSetIoAlgorithm();
  ~ImageSetIoAlgorithm() override;

  /// Compatible only with no data (a reader).
  static bool createCompatible(const DataList& data, Algorithm** out);

  void compute() override;
  /// The image set of the last compute (then forgotten); empty when there is none.
  OwningDataList takeOutput() override;

private:
  std::unique_ptr<SharedImageSet> m_read;
};

}  // namespace Velkaron
