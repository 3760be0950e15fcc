#pragma once

#include "sdk/dicom/DicomExport.h"
#include "sdk/dicom/Element.h"
#include "sdk/dicom/Module.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class ImageInfoDataComponent;
}

namespace Velkaron::Dicom {

/// The general information of a data set that every image carries (patient, study, series,
/// equipment, SOP common): one text element per key of ImageInfoDataComponent.
class VELKARON_DICOM_EXPORT CommonModule : public Module {
public:
  CommonModule(ModuleList& list, int type);
  ~CommonModule() override;

  /// The element behind each key of ImageInfoDataComponent::keys(), in that order.
  static const std::vector<std::pair<std::string, Tag>>& keyTags();

  /// Sets every key whose element can be read as text; the others keep their value.
  void load(ImageInfoDataComponent& info) const;

private:
  std::vector<std::pair<std::string, std::unique_ptr<Element<std::string>>>> m_elements;
};

}  // namespace Velkaron::Dicom
