#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/dicom/DicomExport.h"
#include "sdk/lib/OwningDataList.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcmDataset;

namespace Velkaron {
class Progress;
}

namespace Velkaron::Dicom {

class ErrorRecorder;

/// Loads data sets of a kind the image readers do not understand (scan-line volumes in private
/// elements, for example) in place of the default pipeline. The loader offers each handler the
/// data sets not yet taken, in registration order; what a handler takes, it loads itself.
class VELKARON_DICOM_EXPORT DatasetHandler : public Configurable {
public:
  using Datasets = std::vector<std::shared_ptr<DcmDataset>>;

  ~DatasetHandler() override;

  /// (data sets left to others, data sets this handler loads); together exactly the input.
  virtual std::pair<Datasets, Datasets> selectDatasets(const Datasets& datasets) const = 0;
  /// The data items made from one selected data set. May throw std::runtime_error, which ends
  /// the loading of the file.
  virtual OwningDataList loadFromDataset(DcmDataset& dataset, ErrorRecorder* errors, Progress* progress) const = 0;
  /// The handler's name for users.
  virtual std::string displayName() const = 0;
};

}  // namespace Velkaron::Dicom
