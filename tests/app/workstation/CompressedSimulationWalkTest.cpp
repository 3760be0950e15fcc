#include "sdk/gui/AlgorithmController.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/app/workstation/WorkstationWalkTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"

#include <QAction>
#include <QCheckBox>
#include <QPushButton>
#include <QSlider>

namespace Velkaron::Testing {
namespace {

/// A user's way from the demo data to a volume compounded from ultrasound simulated out of a
/// compressed CT, in the workstation: the demo sweep and its CT phantom opened from their files,
/// the probe compression switched on in its panel, a whole sweep simulated through it in the
/// simulation panel, compounded and saved.
class CompressedSimulationWalkTest : public WorkstationWalkTest {};

TEST_F(CompressedSimulationWalkTest, CompressSimulateCompoundAndSave) {
  const std::string sweepFile = settings.folder() + "/demo.vkf";
  const auto made =
      Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' '" + sweepFile + "' 12 --ct");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  QString error;
  ASSERT_TRUE(window->openFile(QString::fromStdString(sweepFile), &error)) << error.toStdString();
  ASSERT_TRUE(window->openFile(QString::fromStdString(settings.folder() + "/demo-ct.mha"), &error)) << error.toStdString();
  auto* sweep = window->data().getFirst<TrackedSharedImageSet>();
  SharedImageSet* ct = nullptr;
  for (SharedImageSet* set : window->data().getAll<SharedImageSet>())
    if (set->modality() == Data::Modality::CT)
      ct = set;
  ASSERT_NE(sweep, nullptr);
  ASSERT_NE(ct, nullptr) << "the phantom opens as a CT volume";

  // The compression, switched on in its panel.
  window->setSelectedData({ct, sweep});
  Controller* compression = openFromMenu("Probe Deformation", "US.ProbeDeformation");
  ASSERT_NE(compression, nullptr);
  auto* enable = compression->findChild<QCheckBox*>();
  ASSERT_NE(enable, nullptr);
  enable->setChecked(true);
  ASSERT_NE(ct->deformation(-1), nullptr) << "enabling deforms the volume";
  const QList<QSlider*> sliders = compression->findChildren<QSlider*>();
  ASSERT_GE(sliders.size(), 1);
  sliders[0]->setValue(12);

  // A whole sweep simulated through the compressed phantom.
  window->setSelectedData({ct, sweep});
  Controller* simulation = openFromMenu("Ultrasound Simulation", "US.UltrasoundSimulation");
  ASSERT_NE(simulation, nullptr);
  const size_t sweepsBefore = window->data().getAll<TrackedSharedImageSet>().size();
  auto* simulate = simulation->findChild<QPushButton*>("pushButtonSweep");
  ASSERT_NE(simulate, nullptr);
  simulate->click();
  const std::vector<TrackedSharedImageSet*> sweeps = window->data().getAll<TrackedSharedImageSet>();
  ASSERT_EQ(sweeps.size(), sweepsBefore + 1);
  TrackedSharedImageSet* simulated = sweeps.back();
  ASSERT_EQ(simulated->size(), sweep->size());
  double echo = 0;
  const MemImage& middle = *simulated->mem(6);
  for (int y = 0; y < middle.height(); y += 4)
    for (int x = 0; x < middle.width(); x += 4)
      echo += middle.valueAsDouble(x, y);
  EXPECT_GT(echo, 0) << "the simulated frames hold echoes";

  // It compounds like a recorded sweep, and saves.
  window->setSelectedData({simulated});
  AlgorithmController* compounding = window->openAlgorithm("US.GlSweepCompounding");
  ASSERT_NE(compounding, nullptr);
  ASSERT_EQ(compounding->runAlgorithm(), 0);
  ASSERT_FALSE(compounding->lastOutput().empty());
  const std::string output = settings.folder() + "/simulated.vkf";
  window->setSelectedData({simulated});
  ASSERT_TRUE(window->saveSelection(QString::fromStdString(output), &error)) << error.toStdString();
  ASSERT_TRUE(window->openFile(QString::fromStdString(output), &error)) << error.toStdString();
  EXPECT_EQ(window->data().getAll<TrackedSharedImageSet>().back()->size(), sweep->size());
}

}  // namespace
}  // namespace Velkaron::Testing
