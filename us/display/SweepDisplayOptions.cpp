/*
 * Builds, copies and compares the display options of a sweep. The constructor taking a sweep
 * delegates to the default one, so old keys found on the sweep override both the declared defaults
 * and the user's setting. Copy construction, clone() and assign() go through operator=, and
 * equals() through operator==, so a new parameter has to be added to both operators.
 */
#include "us/display/SweepDisplayOptions.h"

#include "sdk/core/Properties.h"
#include "us/display/USPluginSettings.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Velkaron::US {

SweepDisplayOptions::SweepDisplayOptions() {
  // A short-lived settings object: it loads the user's choice and stores it back unchanged.
  const USPluginSettings settings;
  renderMode3d.setValue(settings.sweep3dRenderMode.value());
}

SweepDisplayOptions::SweepDisplayOptions(const UltrasoundSweep& sweep) : SweepDisplayOptions() {
  // Sweeps saved before this component existed carry their display choices as plain keys.
  const Properties& legacy = sweep.properties();
  // Reused for each key; it is read only after getParam() reports success, so a missing key leaves
  // the default in place.
  bool value = false;
  if (legacy.getParam("linkMPR", value))
    linkMPR.setValue(value);
  if (legacy.getParam("hide3D", value)) {
    // One old flag sets two parameters with the opposite sense: hide3D = true gives showInMPR =
    // false and showIn3d = false.
    showInMPR.setValue(!value);
    showIn3d.setValue(!value);
  }
  if (legacy.getParam("rulerVisible", value))
    rulerVisible.setValue(value);
}

SweepDisplayOptions::SweepDisplayOptions(const SweepDisplayOptions& other) : DataComponent(other) { *this = other; }

SweepDisplayOptions& SweepDisplayOptions::operator=(const SweepDisplayOptions& other) {
  linkMPR.setValue(other.linkMPR.value());
  showInMPR.setValue(other.showInMPR.value());
  showIn3d.setValue(other.showIn3d.value());
  renderMode3d.setValue(other.renderMode3d.value());
  rulerVisible.setValue(other.rulerVisible.value());
  return *this;
}

SweepDisplayOptions::~SweepDisplayOptions() = default;

bool SweepDisplayOptions::operator==(const SweepDisplayOptions& other) const {
  return linkMPR.value() == other.linkMPR.value() && showInMPR.value() == other.showInMPR.value() &&
         showIn3d.value() == other.showIn3d.value() && renderMode3d.value() == other.renderMode3d.value() &&
         rulerVisible.value() == other.rulerVisible.value();
}

std::unique_ptr<DataComponent> SweepDisplayOptions::clone() const {
  return std::make_unique<SweepDisplayOptions>(*this);
}

void SweepDisplayOptions::assign(const DataComponent& other) {
  if (const auto* options = dynamic_cast<const SweepDisplayOptions*>(&other))
    *this = *options;
}

bool SweepDisplayOptions::equals(const DataComponent& other) const {
  const auto* options = dynamic_cast<const SweepDisplayOptions*>(&other);
  // The typeid test asks for exactly this class, so an object of a derived class is unequal even
  // when all five values match.
  return options && typeid(*options) == typeid(SweepDisplayOptions) && *this == *options;
}

}  // namespace Velkaron::US
