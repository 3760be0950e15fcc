#pragma once

#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/OwningDataList.h"

namespace Velkaron {

/// Reads a native container file (".vkf", VelkaronFile) at the parameter "location": every
/// item it holds becomes the output.
///
/// Status: 0 with the items; 1 when the file cannot be read (missing, damaged, truncated, or
/// holding a block no plug-in reads): the error is logged at level 4 (category
/// "VelkaronFileIoAlgorithm") naming the file and the problem, and nothing is handed out.
class VELKARON_LIB_EXPORT VelkaronFileIoAlgorithm : public IoAlgorithm {
public:
  VelkaronFileIoAlgorithm();
  ~VelkaronFileIoAlgorithm() override;

  /// Compatible only with no data (a reader).
  static bool createCompatible(const DataList& data, Algorithm** out);

  std::vector<std::string> supportedFileExtensions() const override { return {"vkf"}; }

  void compute() override;
  /// The items of the last compute (then forgotten); empty when there are none.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

private:
  OwningDataList m_read;
};

}  // namespace Velkaron
