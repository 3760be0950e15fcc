#pragma once

// Hybrid simulations in tests build noise volumes of 32^3 voxels rather than 256^3: the
// speckle then repeats every 32 mm at texture scale 1, which no test phantom shows, and a
// construction costs milliseconds instead of seconds.

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "tests/support/TemporarySettings.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"

#include <string>

namespace Velkaron::Test {

constexpr int kSmallNoiseVolume = 32;

/// The global-settings block that asks for small noise volumes.
inline Properties smallNoiseBlock() {
  Properties block(GlobalSettings::settingsName<US::UltrasoundSimulationHybrid>());
  block.setParam("noiseVolumeSize", kSmallNoiseVolume);
  return block;
}

/// Writes a settings file holding only that block (for a `velkaron` process started on it).
inline void writeSmallNoiseSettings(const std::string& settingsFile) {
  Properties root("GlobalSettings");
  root.addSubProperties(std::make_unique<Properties>(smallNoiseBlock()));
  PropertiesXml::saveFile(root, settingsFile);
}

/// While it lives, hybrid simulations made in this process through the factory (panels,
/// createCompatible) use small noise volumes; the user's settings are left alone.
class SmallNoiseVolumes {
public:
  SmallNoiseVolumes() { GlobalSettings::setBlock(smallNoiseBlock()); }

private:
  TemporarySettings m_settings;
};

}  // namespace Velkaron::Test
