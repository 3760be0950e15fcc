#include "us/plugin/USPlugin.h"

#include "sdk/core/Properties.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/core/SettingsMigration.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/gl/RendererFactory.h"
#include "sdk/gui/DataDisplayHandlerFactory.h"
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/DataAnnotationFactory.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/PluginAutoRegistrationGuard.h"
#include "sdk/lib/SettingsDialog.h"
#include "sdk/ml/OperationFactory.h"
#include "us/dicom/SweepDicomRegistration.h"
#include "us/display/GlSliceRendererSweep.h"
#include "us/display/SweepDisplayHandler.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/plugin/Repository_VelkaronUSModels.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/display/USPluginSettings.h"
#include "us/rawdata/RawDataComponent.h"
#include "us/segmentation/FrameFromVolumeOperation.h"
#include "us/segmentation/RandomFrameFromVolumeOperation.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <QVariant>

#include <optional>

// Identifies the library as a plug-in of this host version to tools that inspect the file;
// nothing reads it at run time, so `used` keeps the compiler and linker from dropping it.
extern "C" VELKARON_US_EXPORT __attribute__((used))
const char velkaronPluginMarker[] = "__VELKARON_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=|pluginversion=";

namespace Velkaron::US {

namespace {

const char pluginId[] = "Velkaron.US";

// Old INI files hold every value as text, so text is parsed strictly rather than taken as
// "true unless empty", which is what QVariant would do.
std::optional<bool> toBool(const QVariant& value) {
  if (!value.isValid())
    return std::nullopt;
  if (value.userType() == QMetaType::Bool)
    return value.toBool();
  if (!value.canConvert<QString>())
    return std::nullopt;
  return Detail::parseBool(value.toString().trimmed().toLower().toStdString());
}

const PluginAutoRegistrationGuard autoRegistration(&USPlugin::id);

}  // namespace

USPlugin::USPlugin() = default;

USPlugin::~USPlugin() {
  // The creators are code of this library, which the host unloads after this destructor.
  for (const int registration : m_dicomRegistrations)
    Dicom::IOD_Registry::unregister(registration);
  for (const std::string& componentId : m_componentIds)
    DataComponentFactory::instance().unregisterComponent(componentId);
  if (m_sliceRendererRegistration != 0)
    RendererFactory::unregisterRenderer(m_sliceRendererRegistration);
  if (m_displayHandlerRegistered)
    DataDisplayHandlerFactory::unregisterHandler("Velkaron.SweepDisplayHandler");
  for (const std::string& operation : m_operationNames)
    ML::OperationFactory::unregisterOperation(operation);
  // Each repository leaves the resource system when destroyed; models go first.
  m_modelRepository.reset();
  m_shaderRepository.reset();
}

const char* USPlugin::id() {
  return pluginId;
}

std::string USPlugin::author() const {
  return "The Velkaron developers";
}

std::string USPlugin::description() const {
  return "Plugin for working with 2D and 3D ultrasound images";
}

std::vector<std::string> USPlugin::dependencies() const {
  return {"Velkaron.Dicom", "Velkaron.Reg", "Velkaron.Seg", "Velkaron.ML"};
}

int USPlugin::init() {
  registerFactories(std::make_unique<USAlgorithmFactory>(), std::make_unique<USAlgorithmControllerFactory>(), nullptr);

  migrateSettings();
  addSettingsPage();

  m_displayHandlerRegistered = DataDisplayHandlerFactory::registerHandler(
      "Velkaron.SweepDisplayHandler", [] { return std::make_unique<SweepDisplayHandler>(); });

  m_shaderRepository = std::make_unique<Repository_VelkaronUS>();
  m_modelRepository = std::make_unique<Repository_VelkaronUSModels>();
  Resource::addRepository(m_shaderRepository.get());
  Resource::addRepository(m_modelRepository.get());

  // DICOM: the sweep container, the ultrasound regions extension and the sweep writer. The
  // vendor handlers, extensions and loader IODs, the slice renderer and the learning
  // operations are registered here together with their classes.
  m_dicomRegistrations = SweepDicomRegistration::registerAll();
  // Sweeps in slice views; the host asks with false for off-screen renderers, which get none.
  m_sliceRendererRegistration = RendererFactory::registerRenderer([](bool interactive) -> std::unique_ptr<GlSliceRenderer> {
    if (!interactive)
      return nullptr;
    return std::make_unique<GlSliceRendererSweep>();
  });
  // Data components, by the ids their classes store them under, so files load them back.
  // An id someone else registered stays theirs and is not taken back on destruction.
  auto& components = DataComponentFactory::instance();
  if (components.registerComponent<UltrasoundMetadata>(UltrasoundMetadata().id()))
    m_componentIds.push_back(UltrasoundMetadata().id());
  if (components.registerComponent<FrameGeometryMetadata>(FrameGeometryMetadata().id()))
    m_componentIds.push_back(FrameGeometryMetadata().id());
  if (components.registerComponent<FrameGeometry3D>(FrameGeometry3D().id()))
    m_componentIds.push_back(FrameGeometry3D().id());
  for (const char* rawDataId : {RawDataComponent::kId, RawDataComponent::kAliasId})
    if (components.registerComponent<RawDataComponent>(rawDataId))
      m_componentIds.push_back(rawDataId);
  if (components.registerComponent<SweepDisplayOptions>("SweepDisplayOptions"))
    m_componentIds.push_back("SweepDisplayOptions");
  // Learning operations that cut training frames out of volumes.
  ML::OperationFactory::registerOperation("FrameFromVolume",
                                          ML::OperationFactory::standardMaker<FrameFromVolumeOperation>());
  ML::OperationFactory::registerOperation("RandomFrameFromVolume",
                                          ML::OperationFactory::standardMaker<RandomFrameFromVolumeOperation>());
  m_operationNames = {"FrameFromVolume", "RandomFrameFromVolume"};
  return 0;
}

bool USPlugin::migrateSettings() {
  const std::string name = USPluginSettings::settingsName();
  if (SettingsMigration::version(name) > 0)
    return false;

  Properties schema(name);
  {
    USPluginSettings settings;
    settings.configuration(&schema);
  }
  if (!SettingsMigration::migrateQt("Ultrasound", name, schema))
    return false;

  // The old render mode and the old zero-pixel mask together become the new render mode.
  USPluginSettings settings;
  const QVariant oldMode = SettingsMigration::qtValue("Ultrasound/sweep3dRenderMode");
  const QVariant maskZeroPixels = SettingsMigration::qtValue("Ultrasound/maskZeroPixels");
  bool isInteger = false;
  const int mode = oldMode.isValid() ? oldMode.toInt(&isInteger) : 0;
  const std::optional<bool> mask = toBool(maskZeroPixels);
  if (isInteger && mask) {
    if (mode == 1)
      settings.sweep3dRenderMode = SweepDisplayOptions::RenderMode3d::TransferFunction;
    else if (mode == 0)
      settings.sweep3dRenderMode = *mask ? SweepDisplayOptions::RenderMode3d::MaskZeroImagePixels
                                         : SweepDisplayOptions::RenderMode3d::Original;
  }
  return true;
}

void USPlugin::addSettingsPage() {
  const std::string name = USPluginSettings::settingsName();
  if (SettingsDialog::m_customSettingsSchema.subProperties(name))
    return;
  auto page = std::make_unique<Properties>(name);
  {
    USPluginSettings settings;
    settings.configuration(page.get());
  }
  SettingsDialog::addCustomSettings(std::move(page));
}

}  // namespace Velkaron::US

extern "C" Velkaron::PluginBase* velkaronCreatePlugin() {
  return new Velkaron::US::USPlugin();
}

extern "C" const char* velkaronPluginId() {
  return Velkaron::US::USPlugin::id();
}
