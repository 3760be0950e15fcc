/*
 * Ties a handler's options to the global settings, which load() reads, and to the settings
 * dialog's schema, which the other two functions edit, with displayName() as the key in both.
 */
#include "sdk/dicom/DatasetHandlerSettings.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/dicom/DatasetHandler.h"
#include "sdk/lib/SettingsDialog.h"

#include <memory>

namespace Velkaron::Dicom {

namespace {

Properties* dicomSettingsPage() {
  return SettingsDialog::m_customSettingsSchema.subProperties(DatasetHandlerSettings::kPageName);
}

}  // namespace

void DatasetHandlerSettings::load(DatasetHandler& handler) {
  GlobalSettings::load(handler.displayName(), handler);
}

void DatasetHandlerSettings::addToSettingsDialog(const DatasetHandler& handler) {
  if (handler.parameters().empty())
    return;
  const std::string name = handler.displayName();
  // Dropping the old group first keeps a repeated call from adding a second one.
  removeFromSettingsDialog(name);
  Properties* page = dicomSettingsPage();
  if (!page) {
    auto block = std::make_unique<Properties>(kPageName);
    block->setAttribute("label", kPageName);
    SettingsDialog::addCustomSettings(std::move(block));
    // The block was moved away, so the page is looked up again in the schema.
    page = dicomSettingsPage();
  }
  handler.configuration(page->addSubProperties(name));
}

void DatasetHandlerSettings::removeFromSettingsDialog(const std::string& displayName) {
  Properties* page = dicomSettingsPage();
  if (!page)
    return;
  // Looks the name up again after each removal, until no such group remains.
  while (const Properties* group = page->subProperties(displayName))
    page->removeSubProperties(group);
  if (page->allSubProperties().empty())
    SettingsDialog::m_customSettingsSchema.removeSubProperties(page);
}

}  // namespace Velkaron::Dicom
