/*
 * Maps string keys to DICOM tags and uses that one table both to build a module's elements and,
 * through the keys stored with them, to copy their values into an ImageInfoDataComponent.
 */
#include "sdk/dicom/CommonModule.h"

#include "sdk/dicom/ImageInfoDataComponent.h"

namespace Velkaron::Dicom {

const std::vector<std::pair<std::string, Tag>>& CommonModule::keyTags() {
  // Built on the first call and kept until the program ends, so the returned reference stays good.
  // A new row is enough to have its tag held and copied by load().
  static const std::vector<std::pair<std::string, Tag>> table = {
  {"patientName", {0x0010, 0x0010}},       {"patientId", {0x0010, 0x0020}},
  {"patientBirthDate", {0x0010, 0x0030}},  {"patientSex", {0x0010, 0x0040}},
  {"studyInstanceUid", {0x0020, 0x000D}},  {"studyDate", {0x0008, 0x0020}},
  {"studyTime", {0x0008, 0x0030}},         {"studyDescription", {0x0008, 0x1030}},
  {"seriesInstanceUid", {0x0020, 0x000E}}, {"seriesNumber", {0x0020, 0x0011}},
  {"seriesDescription", {0x0008, 0x103E}}, {"modality", {0x0008, 0x0060}},
  {"manufacturer", {0x0008, 0x0070}},      {"modelName", {0x0008, 0x1090}},
  {"institutionName", {0x0008, 0x0080}},   {"sopClassUid", {0x0008, 0x0016}},
  {"sopInstanceUid", {0x0008, 0x0018}},
  };
  return table;
}

CommonModule::CommonModule(ModuleList& list, int type) : Module(list, type) {
  for (const auto& [key, tag] : keyTags())
    m_elements.emplace_back(key, std::make_unique<Element<std::string>>(*this, tag, Optional, false));
}

CommonModule::~CommonModule() = default;

void CommonModule::load(ImageInfoDataComponent& info) const {
  for (const auto& [key, element] : m_elements)
    if (element->isValid())
      info.setValue(key, element->value());
}

}  // namespace Velkaron::Dicom
