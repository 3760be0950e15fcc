#pragma once

#include "sdk/lib/VelkaronLibPlugin.h"
#include "us/UsExport.h"

#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {

class Repository_VelkaronUS;
class Repository_VelkaronUSModels;

/// The plug-in object of Velkaron.US. init() brings up the registries, the settings and the
/// resources; the destructor removes the two resource repositories again, the model
/// repository first.
class VELKARON_US_EXPORT USPlugin : public VelkaronLibPlugin {
public:
  USPlugin();
  ~USPlugin() override;

  std::string author() const override;
  std::string description() const override;
  std::vector<std::string> dependencies() const override;
  int init() override;

  /// "Velkaron.US"; the same pointer as velkaronPluginId() returns.
  static const char* id();

private:
  /// Carries the old Qt settings group "Ultrasound" over into the global settings once;
  /// true when a migration took place.
  static bool migrateSettings();
  /// Adds the page "Ultrasound" to the settings dialog unless it is there already.
  static void addSettingsPage();

  std::unique_ptr<Repository_VelkaronUS> m_shaderRepository;
  std::unique_ptr<Repository_VelkaronUSModels> m_modelRepository;
  /// Data-component ids this plug-in registered, taken back on destruction.
  std::vector<std::string> m_componentIds;
  std::vector<std::string> m_operationNames;
  /// DICOM registry entries of this plug-in, taken back on destruction.
  std::vector<int> m_dicomRegistrations;
  /// The sweep slice renderer's registration (0: none) and whether the sweep display handler
  /// was registered by this plug-in; both taken back on destruction.
  int m_sliceRendererRegistration = 0;
  bool m_displayHandlerRegistered = false;
};

}  // namespace Velkaron::US

extern "C" {
VELKARON_US_EXPORT Velkaron::PluginBase* velkaronCreatePlugin();
VELKARON_US_EXPORT const char* velkaronPluginId();
}
