#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "tests/app/workstation/WorkstationWalkTest.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TestHelpers.h"

#include <QAction>
#include <QPushButton>

namespace Velkaron::Testing {
namespace {

// Splines along the phantom's vessel and bone, looking down from its skin (the phantom is a
// 60 mm cube about the origin, its skin 24 mm above the centre); few lines and samples, small
// noise volumes, so that the walk takes seconds.
constexpr const char* kSplinesAndSmallTrace = R"(<block name="">
  <param name="linesCount" value="48"/>
  <param name="axialSamplePoints" value="128"/>
  <param name="elevationRayCount" value="2"/>
  <param name="convolutionParallelRuns" value="1"/>
  <param name="noiseSizeScale" value="1"/>
  <block name="SyntheticUltrasoundSweepAlgorithm">
    <param name="frameCount" value="8"/>
    <param name="depth" value="45"/>
    <param name="probeWidth" value="30"/>
    <block name="transducerSpline"><param name="points" value="-12 -24 0 0 -24.5 2 12 -24 0"/></block>
    <block name="directionSpline"><param name="points" value="0 60 0"/></block>
  </block>
</block>)";

/// A user's way from a label map to a compounded volume of simulated ultrasound, in the
/// workstation: the label phantom opened from its file, "Hybrid Ultrasound Simulation" opened on
/// it with its splines and trace settings pasted in, "Simulate Sweep", the simulated sweep
/// compounded, shown, saved with its volume and opened again.
class HybridSimulationWalkTest : public WorkstationWalkTest {
protected:
  void SetUp() override {
    WorkstationWalkTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
    Properties smallNoise("Velkaron::US::UltrasoundSimulationHybrid");
    smallNoise.setParam("noiseVolumeSize", 32);
    GlobalSettings::setBlock(smallNoise);
  }

  static double sum(const MemImage& image) {
    double total = 0;
    for (int z = 0; z < image.slices(); ++z)
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          total += image.valueAsDouble(x, y, z);
    return total;
  }
};

TEST_F(HybridSimulationWalkTest, SimulateFromLabelsCompoundShowSaveAndReopen) {
  const std::string labelsFile = settings.folder() + "/labels.vkf";
  const auto made = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE") + "' '" +
                                               labelsFile + "' --labels");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  QString error;
  ASSERT_TRUE(window->openFile(QString::fromStdString(labelsFile), &error)) << error.toStdString();
  SharedImageSet* labels = window->data().getFirst<SharedImageSet>();
  ASSERT_NE(labels, nullptr);
  ASSERT_EQ(labels->modality(), Data::Modality::Label);

  // The menu entry on the label map; the configuration pasted in, as "Paste configuration" does.
  window->setSelectedData({labels});
  QAction* entry = menuEntry("Ultrasound", "Hybrid Ultrasound Simulation");
  ASSERT_NE(entry, nullptr);
  ASSERT_TRUE(entry->isEnabled()) << "offered for a label map";
  entry->trigger();
  auto* panel = dynamic_cast<AlgorithmController*>(window->controller("US.UltrasoundSimulationHybrid"));
  ASSERT_NE(panel, nullptr);
  panel->algorithm()->configure(PropertiesXml::fromXml(kSplinesAndSmallTrace).get());
  panel->onAlgorithmParametersChanged();

  auto* simulate = panel->findChild<QPushButton*>("pushButtonSimulateSweep");
  ASSERT_NE(simulate, nullptr);
  simulate->click();
  ASSERT_EQ(panel->algorithm()->status(), 0);
  const std::vector<TrackedSharedImageSet*> sweeps = window->data().getAll<TrackedSharedImageSet>();
  ASSERT_EQ(sweeps.size(), 1u) << "the simulated sweep joins the data";
  TrackedSharedImageSet* simulated = sweeps.front();
  ASSERT_EQ(simulated->size(), 8);
  EXPECT_EQ(simulated->mem(0)->width(), 48);
  EXPECT_EQ(simulated->mem(0)->height(), 128);
  EXPECT_GT(sum(*simulated->mem(4)), 48.0 * 128 * 10) << "the frames hold echoes";

  // It compounds like a recorded sweep, and the volume shows in the views.
  window->setSelectedData({simulated});
  AlgorithmController* compounding = window->openAlgorithm("US.GlSweepCompounding");
  ASSERT_NE(compounding, nullptr);
  ASSERT_EQ(compounding->runAlgorithm(), 0);
  ASSERT_FALSE(compounding->lastOutput().empty());
  auto* volume = dynamic_cast<SharedImageSet*>(compounding->lastOutput().front());
  ASSERT_NE(volume, nullptr);
  const double volumeSum = sum(*volume->mem(-1));
  EXPECT_GT(volumeSum, 0) << "the volume holds the echoes";
  window->setSelectedData({volume});
  window->updateDisplay();
  EXPECT_FALSE(window->display()->dataViews(volume).empty()) << "the volume is shown";

  // Saved with its sweep and opened again: the same frames and voxels.
  const std::string output = settings.folder() + "/simulated.vkf";
  window->setSelectedData({simulated, volume});
  ASSERT_TRUE(window->saveSelection(QString::fromStdString(output), &error)) << error.toStdString();
  const size_t before = window->data().size();
  ASSERT_TRUE(window->openFile(QString::fromStdString(output), &error)) << error.toStdString();
  ASSERT_EQ(window->data().size(), before + 2);
  auto* reopenedSweep = dynamic_cast<TrackedSharedImageSet*>(window->data()[before]);
  auto* reopenedVolume = dynamic_cast<SharedImageSet*>(window->data()[before + 1]);
  ASSERT_NE(reopenedSweep, nullptr);
  ASSERT_NE(reopenedVolume, nullptr);
  ASSERT_EQ(reopenedSweep->size(), 8);
  EXPECT_EQ(sum(*reopenedSweep->mem(4)), sum(*simulated->mem(4)));
  EXPECT_TRUE(reopenedSweep->matrixToWorld(4).isApprox(simulated->matrixToWorld(4)));
  EXPECT_EQ(reopenedVolume->mem(-1)->descriptor().dimensions(), volume->mem(-1)->descriptor().dimensions());
  EXPECT_EQ(sum(*reopenedVolume->mem(-1)), volumeSum);
}

}  // namespace
}  // namespace Velkaron::Testing
