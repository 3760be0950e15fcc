#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/lib/DataComponent.h"

#include <memory>
#include <vector>

class DcmDataset;

namespace Velkaron::Dicom {

/// The DICOM tags an image set was loaded from, kept with it for readers and writers that need
/// more than the image: copies of the data sets without their pixel data. Copies of the
/// component share the (unchanging) data sets. The tags live in memory only: written to a file,
/// the component records how many data sets and elements it holds, and reading it back gives
/// an empty store.
class VELKARON_DICOM_EXPORT TagStoreDataComponent : public DataComponent {
public:
  TagStoreDataComponent() = default;
  /// Copies each data set, leaving out (7FE0,0010) Pixel Data.
  explicit TagStoreDataComponent(const std::vector<std::shared_ptr<DcmDataset>>& datasets);
  /// Copies the one data set, leaving out (7FE0,0010) Pixel Data. Several sets loaded from
  /// one data set share its copy through clone().
  explicit TagStoreDataComponent(DcmDataset& dataset);
  ~TagStoreDataComponent() override;

  /// Keeps `dataset` itself instead of a copy, for a loader that holds the only reference to
  /// it and removes its pixel data once every frame is read: a copy of a data set with a
  /// hundred thousand per-frame items doubles what its load costs.
  static std::unique_ptr<TagStoreDataComponent> keeping(std::shared_ptr<const DcmDataset> dataset);

  std::string id() const override { return "TagStoreDataComponent"; }
  std::unique_ptr<DataComponent> clone() const override;
  void configuration(Properties* p) const override;

  const std::vector<std::shared_ptr<const DcmDataset>>& datasets() const { return m_datasets; }

private:
  std::vector<std::shared_ptr<const DcmDataset>> m_datasets;
};

}  // namespace Velkaron::Dicom
