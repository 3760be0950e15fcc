#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/LibExport.h"

#include <memory>

namespace Velkaron {

class SharedImageSet;

/// Simple per-frame operations on an image set, chosen by code ("operation"; the codes are
/// fixed, docs/sdk.md). The operation works on a copy of the set handed out by takeOutput
/// ("createNew", the default), or on the set itself.
///
/// Operation 7 (ConvertToGrayscale) makes every frame one-channel: colour channels are
/// averaged, alpha is left out (ImageProcessing::createGrayscale); value type, size, spacing,
/// poses and components stay. A code the algorithm does not provide ends compute with status
/// 2 (InvalidInput) and a log line, and nothing changes.
class VELKARON_LIB_EXPORT BasicImageProcessing : public Algorithm {
public:
  enum Operation : int {
    ConvertToGrayscale = 7,
  };

  /// The set is not owned and must outlive the algorithm.
  explicit BasicImageProcessing(SharedImageSet& set);
  ~BasicImageProcessing() override;

  /// One image set.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void setOperation(int code) { operation = code; }
  void setCreateNew(bool copy) { createNew = copy; }

  void compute() override;
  /// The processed copy with "createNew"; nothing when working in place.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  Parameter<int> operation{"operation", ConvertToGrayscale, this};
  Parameter<bool> createNew{"createNew", true, this};

private:
  SharedImageSet& m_set;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Velkaron
