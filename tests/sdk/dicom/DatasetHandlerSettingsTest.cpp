/*
 * Checks that registering a default data set handler gives its options a labelled group on a
 * shared settings page, and that handlers created later start from the values stored under the
 * handler's display name. Both tests register a factory for the same small handler and work on
 * static state, the settings schema and the registry, so each takes its registration back by id at
 * the end.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Parameter.h"
#include "sdk/dicom/DatasetHandler.h"
#include "sdk/dicom/DatasetHandlerSettings.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/lib/SettingsDialog.h"
#include "tests/support/TemporarySettings.h"

#include <gtest/gtest.h>

namespace Velkaron::Dicom {
namespace {

/// A handler with one option that takes no data set.
class OptionHandler : public DatasetHandler {
public:
  Parameter<bool> loadExtra{"loadExtra", false, this};
  OptionHandler() { loadExtra.setLabel("Load Extra"); }
  std::pair<Datasets, Datasets> selectDatasets(const Datasets& datasets) const override { return {datasets, {}}; }
  OwningDataList loadFromDataset(DcmDataset&, ErrorRecorder*, Progress*) const override { return {}; }
  std::string displayName() const override { return "Option handler"; }
};

Properties* dicomPage() {
  return SettingsDialog::m_customSettingsSchema.subProperties(DatasetHandlerSettings::kPageName);
}

TEST(DatasetHandlerSettings, RegisteredHandlersShowOnTheDicomPageAndGoWithTheirRegistration) {
  const Velkaron::Test::TemporarySettings settings;
  const auto id = IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<OptionHandler>(); });
  ASSERT_NE(dicomPage(), nullptr);
  EXPECT_EQ(dicomPage()->attribute("label"), "DICOM");
  const Properties* group = dicomPage()->subProperties("Option handler");
  ASSERT_NE(group, nullptr);
  // The second argument is the opposite of the option's default, so a reading that merely handed
  // it back would fail here.
  EXPECT_EQ(group->param<bool>("loadExtra", true), false);
  EXPECT_EQ(group->paramAttribute("loadExtra", "label"), "Load Extra");

  IOD_Registry::unregister(id);
  EXPECT_EQ(dicomPage(), nullptr) << "the page goes with its last group";
}

TEST(DatasetHandlerSettings, CreatedHandlersStartFromTheStoredOptions) {
  const Velkaron::Test::TemporarySettings settings;
  const auto id = IOD_Registry::registerDefaultDatasetHandler([] { return std::make_unique<OptionHandler>(); });
  // Each call creates the handlers anew and picks this test's by type, as the registry may create
  // others too.
  const auto optionOf = [] {
    for (const auto& handler : IOD_Registry::createDatasetHandlers())
      if (auto* mine = dynamic_cast<OptionHandler*>(handler.get()))
        return mine->loadExtra.value();
    ADD_FAILURE() << "handler not created";
    return false;
  };
  // Read before anything is stored, so the later true can only come from the stored value.
  EXPECT_FALSE(optionOf());
  OptionHandler stored;
  stored.loadExtra = true;
  GlobalSettings::store("Option handler", stored);
  EXPECT_TRUE(optionOf());
  IOD_Registry::unregister(id);
}

}  // namespace
}  // namespace Velkaron::Dicom
