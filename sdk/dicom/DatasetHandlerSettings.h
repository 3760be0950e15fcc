#pragma once

#include "sdk/dicom/DicomExport.h"

#include <string>

namespace Velkaron::Dicom {

class DatasetHandler;

/// The options of the dataset handlers as the user sets them. Each handler's options live in
/// the global settings in a block named after its display name, and the settings dialog shows
/// them on its "DICOM" page, one group per handler, so that every host (the command line and
/// the workstation) loads DICOM files the same way. IOD_Registry calls these: a handler's
/// group appears when it is registered and goes when it is unregistered, and every handler it
/// creates starts from the stored options.
class VELKARON_DICOM_EXPORT DatasetHandlerSettings {
public:
  DatasetHandlerSettings() = delete;

  /// The name of the settings dialog page (its schema block).
  static constexpr const char* kPageName = "DICOM";

  /// Sets the handler's options from its stored block; options the block lacks keep their
  /// current value.
  static void load(DatasetHandler& handler);
  /// Adds (or refreshes) the handler's group on the "DICOM" page, with its options' current
  /// values and labels. A handler without options gets no group.
  static void addToSettingsDialog(const DatasetHandler& handler);
  /// Removes the group named `displayName`, and the page once it holds no group.
  static void removeFromSettingsDialog(const std::string& displayName);
};

}  // namespace Velkaron::Dicom
