/*
 * Stores the origin texts of an image set as key and text pairs and moves them to and from
 * Properties. setValue() is the gate for changes: it accepts only names listed in keys(), keeps at
 * most one entry per key and stores no empty text. Reading and writing both walk keys(), so a key
 * added there is carried by both without further code.
 */
#include "sdk/dicom/ImageInfoDataComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

#include <algorithm>
#include <stdexcept>

namespace Velkaron {

namespace {

// Registered with the SDK, so that data files bring the component back.
const bool imageInfoDataComponentRegistered =
  DataComponentFactory::instance().registerComponent<ImageInfoDataComponent>("ImageInfoDataComponent");

}  // namespace

const std::vector<std::string>& ImageInfoDataComponent::keys() {
  static const std::vector<std::string> list = {
    "patientName",       "patientId",    "patientBirthDate",  "patientSex",     "studyInstanceUid",
    "studyDate",         "studyTime",    "studyDescription",  "seriesInstanceUid", "seriesNumber",
    "seriesDescription", "modality",     "manufacturer",      "modelName",      "institutionName",
    "sopClassUid",       "sopInstanceUid",
  };
  return list;
}

ImageInfoDataComponent::~ImageInfoDataComponent() = default;

std::unique_ptr<DataComponent> ImageInfoDataComponent::clone() const {
  auto copy = std::make_unique<ImageInfoDataComponent>();
  copy->m_values = m_values;
  return copy;
}

void ImageInfoDataComponent::configure(const Properties* p) {
  if (!p)
    return;
  // A key missing from the properties keeps its present text, while one present with an empty text
  // is removed by setValue().
  for (const std::string& key : keys())
    if (const auto text = p->paramText(key))
      setValue(key, *text);
}

void ImageInfoDataComponent::configuration(Properties* p) const {
  if (!p)
    return;
  // Walking keys() rather than m_values keeps the written order fixed, whatever order the texts
  // were set in.
  for (const std::string& key : keys())
    if (const std::string text = value(key); !text.empty())
      p->setParam(key, text);
}

std::string ImageInfoDataComponent::value(const std::string& key) const {
  const auto it = std::find_if(m_values.begin(), m_values.end(), [&](const auto& entry) { return entry.first == key; });
  return it == m_values.end() ? std::string() : it->second;
}

void ImageInfoDataComponent::setValue(const std::string& key, std::string text) {
  if (std::find(keys().begin(), keys().end(), key) == keys().end())
    throw std::invalid_argument("ImageInfoDataComponent: unknown key '" + key + "'");
  // Erasing before appending keeps keys unique: setting "modality" to "CT" and then to "" leaves
  // no entry, and value() returns an empty string.
  std::erase_if(m_values, [&](const auto& entry) { return entry.first == key; });
  if (!text.empty())
    m_values.emplace_back(key, std::move(text));
}

}  // namespace Velkaron
