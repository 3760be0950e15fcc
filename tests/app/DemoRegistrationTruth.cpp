/*
 * Measures how far a registration left a sweep from the truth by loading both files, re-expressing
 * each sweep's frame poses relative to its CT and comparing the two lists, with the sweep plugin
 * registered throughout.
 */
#include "tests/app/DemoRegistrationTruth.h"

#include "sdk/lib/DataCodes.h"
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/sweep/SweepVelkaronFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace Velkaron::Test {

namespace {

/// Sweeps load as sweeps while it lives.
class SweepFiles {
public:
  SweepFiles() {
    auto plugin = std::make_unique<US::SweepVelkaronFilePlugin>();
    // Taken before the move below, which empties the unique_ptr; the destructor needs this address
    // to remove the plugin.
    m_plugin = plugin.get();
    VelkaronFile::addPlugin(std::move(plugin));
  }
  ~SweepFiles() { VelkaronFile::removePlugin(m_plugin); }
  // A copy would remove the same plugin a second time.
  SweepFiles(const SweepFiles&) = delete;
  SweepFiles& operator=(const SweepFiles&) = delete;

private:
  const VelkaronFilePlugin* m_plugin;
};

/// The frames of the file's sweep in the coordinates of its CT (`ct` unless the file holds one).
std::vector<Eigen::Matrix4d> framesOnCt(const std::string& path, const Eigen::Matrix4d& ct) {
  const OwningDataList items = VelkaronFile(path).load();
  const US::UltrasoundSweep* sweep = nullptr;
  Eigen::Matrix4d ctToWorld = ct;
  // If the file holds several sweeps or CTs, the last of each wins.
  for (size_t i = 0; i < items.size(); ++i) {
    if (const auto* s = dynamic_cast<const US::UltrasoundSweep*>(items[i]))
      sweep = s;
    else if (const auto* set = dynamic_cast<const SharedImageSet*>(items[i]); set && set->modality() == Data::Modality::CT)
      ctToWorld = set->matrixToWorld();
  }
  if (!sweep)
    throw std::runtime_error(path + " holds no sweep");
  std::vector<Eigen::Matrix4d> frames = RegistrationReport::framePoses(*sweep);
  // Makes moving the CT count like moving the sweep: with pure shifts along x, a frame at 10 mm
  // and a CT at 8 mm give 2 mm, as do 2 mm and 0.
  const Eigen::Matrix4d worldToCt = ctToWorld.inverse();
  for (Eigen::Matrix4d& frame : frames)
    frame = worldToCt * frame;
  return frames;
}

}  // namespace

RegistrationReport::Movement demoRegistrationError(const std::string& folder, const std::string& result,
                                                   const std::string& stem) {
  // Declared first so that the plugin is registered before either .vkf is loaded.
  const SweepFiles sweeps;
  const Eigen::Matrix4d ct = MetaImageReader::load(folder + "/" + stem + "-ct.mha")->matrixToWorld();
  return RegistrationReport::movement(framesOnCt(folder + "/" + stem + ".vkf", ct),
                                      framesOnCt(folder + "/" + result, ct));
}

}  // namespace Velkaron::Test
