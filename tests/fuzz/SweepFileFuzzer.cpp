// Feeds arbitrary bytes, as a native data file (".vkf") held in memory, to the container reader
// with the plug-in initialised as the host initialises it (USPlugin::init): the plug-in's sweep
// blocks and the components it restores (frame geometry, ultrasound metadata, raw data, the
// frame-grabbing configuration, acoustic parameters, display options) are read as from a saved
// sweep or preset file. Damaged or hostile input may only end in std::runtime_error. Of a sweep
// that reads, the bounds of its fans are asked, as every view and the compounding ask them; a
// file that reads is saved again (a refusal with std::runtime_error is allowed) and what was
// saved must read back with as many items. Any other exception, a crash or a sanitizer report
// is a finding.
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Log.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/plugin/USPlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include "tests/fuzz/FuzzScratchFolder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

using namespace Velkaron;

namespace {

/// The plug-in, initialised with its settings in the scratch folder (its settings page and the
/// migration of old settings store there, not in the user's files).
std::unique_ptr<US::USPlugin> initialisedPlugin() {
  const std::filesystem::path folder = Fuzz::fuzzScratchFolder();
  ::setenv("VELKARON_SETTINGS_FILE", (folder / "settings.xml").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  Log::setConsoleEnabled(false);
  auto plugin = std::make_unique<US::USPlugin>();
  if (plugin->init() != 0)
    std::abort();
  return plugin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made after the registries it registers with, so destroyed before them at exit, as the host
  // unloads its plug-ins before it ends.
  static const std::unique_ptr<US::USPlugin> plugin = initialisedPlugin();
  OwningDataList items;
  try {
    items = VelkaronFile::load(ByteBufferView(data, size));
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (size_t i = 0; i < items.size(); ++i)
    if (const auto* sweep = dynamic_cast<const US::UltrasoundSweep*>(items[i]))
      (void)sweep->bounds();

  ByteBuffer saved;
  try {
    VelkaronFile(saved).save(items.asDataList());
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (VelkaronFile::load(ByteBufferView(saved.data(), saved.size())).size() != items.size())
    __builtin_trap();
  return 0;
}
