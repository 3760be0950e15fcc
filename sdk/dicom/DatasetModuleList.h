#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/ModuleList.h"

namespace Velkaron::Dicom {

/// The module list of a whole data set (or any single item): its elements are looked up in
/// that item only.
class VELKARON_DICOM_EXPORT DatasetModuleList : public ModuleList {
public:
  explicit DatasetModuleList(DcmItem& dataset, ErrorRecorder* parent = nullptr);
  ~DatasetModuleList() override;

  DcmItem& dataset() const { return *m_dataset; }

private:
  DcmItem* m_dataset;
};

}  // namespace Velkaron::Dicom
