#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/lib/DataComponent.h"

#include <string>
#include <utility>
#include <vector>

namespace Velkaron {

/// General information about where an image set came from (patient, study, series, device,
/// DICOM instance), as texts under fixed keys. Filled from DICOM by Dicom::CommonModule;
/// written into files with the set. Keys without a text are left out.
class VELKARON_DICOM_EXPORT ImageInfoDataComponent : public DataComponent {
public:
  /// The keys, in the order they are written: "patientName", "patientId", "patientBirthDate",
  /// "patientSex", "studyInstanceUid", "studyDate", "studyTime", "studyDescription",
  /// "seriesInstanceUid", "seriesNumber", "seriesDescription", "modality", "manufacturer",
  /// "modelName", "institutionName", "sopClassUid", "sopInstanceUid".
  static const std::vector<std::string>& keys();

  ImageInfoDataComponent() = default;
  ~ImageInfoDataComponent() override;

  std::string id() const override { return "ImageInfoDataComponent"; }
  std::unique_ptr<DataComponent> clone() const override;
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;

  /// The text of a key; empty when unset.
  std::string value(const std::string& key) const;
  /// Sets a key's text; an empty text removes it. Throws std::invalid_argument for a key that
  /// is not one of keys().
  void setValue(const std::string& key, std::string text);

private:
  std::vector<std::pair<std::string, std::string>> m_values;
};

}  // namespace Velkaron
