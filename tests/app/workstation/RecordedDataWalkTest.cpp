/*
 * Imports recorded freehand ultrasound through the menu and takes it through the features a user
 * would open next. One test compounds a sweep with three methods and saves a volume and the sweep;
 * the other detects the fan geometry of a single image, crops to it and saves the result. Both
 * open the saved files in the same window and compare them with the data still in memory. They
 * rely on newly opened data going to the end of the window's list, and they select the data again
 * before the steps that work on the selection.
 */
#include "sdk/gui/AlgorithmController.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/ImageView3D.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/IoAlgorithm.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/app/workstation/WorkstationWalkTest.h"
#include "tests/support/TestHelpers.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/DataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <QAction>
#include <QComboBox>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace Velkaron::Testing {
namespace {

/// A user's way through the workstation with the recorded tracked freehand files: imported
/// from the IO menu, looked at, compounded by every method the panel offers, saved and opened
/// again.
class RecordedDataWalkTest : public WorkstationWalkTest {
protected:
  // The recording is looked for before the base class does its own set-up, so that work is not
  // started when there is nothing to import.
  void SetUp() override {
    if (Velkaron::Test::recordedFile("NwirePhantomFreehandCropped.igs.mha").empty())
      VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::kNoRecordings;
    WorkstationWalkTest::SetUp();
  }

  /// IO > Ultrasound > Freehand Ultrasound File, the file named, "Compute": the imported sweep.
  TrackedSharedImageSet* import(const std::string& name) {
    window->setSelectedData({});
    QAction* entry = menuEntry("IO", "Freehand Ultrasound File");
    EXPECT_NE(entry, nullptr);
    // An EXPECT only records the failure and carries on, and an ASSERT cannot be used in a
    // function that returns a value. The explicit return keeps the null entry from being
    // dereferenced; callers assert on the returned pointer.
    if (!entry || !entry->isEnabled())
      return nullptr;
    entry->trigger();
    auto* panel = dynamic_cast<AlgorithmController*>(window->controller("US.FreehandUSFileIo"));
    EXPECT_NE(panel, nullptr);
    if (!panel)
      return nullptr;
    auto* io = dynamic_cast<IoAlgorithm*>(panel->algorithm());
    // The location is set directly on the algorithm, in place of picking a file, and must be known
    // before the run.
    io->setLocation(Velkaron::Test::recordedFile(name));
    EXPECT_EQ(panel->runAlgorithm(), 0);
    const std::vector<TrackedSharedImageSet*> sweeps = window->data().getAll<TrackedSharedImageSet>();
    return sweeps.empty() ? nullptr : sweeps.back();
  }

};

/// The settings of the component `id` of `set` as its configuration writes them.
std::string componentSettings(const SharedImageSet& set, const std::string& id) {
  // The first component with this id is written out as XML, so two sets can be compared by one
  // string comparison. A set without the component gives an empty string.
  for (const DataComponent* component : set.components().all())
    if (component->id() == id) {
      Properties settings;
      component->configuration(&settings);
      return PropertiesXml::toXml(settings);
    }
  return {};
}

/// Sum of all values of all images of `set` (first channel).
double valueSum(const SharedImageSet& set) {
  // The values are added in a fixed order, so equal voxels give exactly the same double. That is
  // why the tests can compare sums before and after saving with EXPECT_EQ and no tolerance.
  double sum = 0.0;
  for (int i = 0; i < set.size(); ++i) {
    const MemImage& image = *set.get(i)->mem();
    for (int z = 0; z < image.slices(); ++z)
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          sum += image.valueAsDouble(x, y, z);
  }
  return sum;
}

TEST_F(RecordedDataWalkTest, FreehandRecordingImportsCompoundsSavesAndReopens) {
  TrackedSharedImageSet* sweep = import("NwirePhantomFreehandCropped.igs.mha");
  ASSERT_NE(sweep, nullptr);
  ASSERT_EQ(sweep->size(), 20);
  // The 3D view looks at the recording, two metres from the tracker's origin.
  ImageView3D& view3D = *window->display()->viewGroups().front()->volumeViews().front();
  // The top right 3x1 block of a pose matrix is its translation. Frame 10 lies in the middle of
  // the 20 frames, so the scene centre is measured against the middle of the recording.
  EXPECT_LT((view3D.sceneCenter() - sweep->matrix(10).topRightCorner<3, 1>()).norm(), 150.0)
      << view3D.sceneCenter().transpose();

  window->setSelectedData({sweep});
  QAction* compound = menuEntry("Ultrasound", "Sweep Compounding");
  ASSERT_NE(compound, nullptr);
  ASSERT_TRUE(compound->isEnabled());
  std::vector<SharedImageSet*> volumes;
  for (int method = 0; method < 3; ++method) {
    // Selected anew in each round, so that each method starts from the sweep and not from what the
    // round before left selected.
    window->setSelectedData({sweep});
    compound->trigger();
    auto* panel = dynamic_cast<AlgorithmController*>(window->controller("US.GlSweepCompounding"));
    ASSERT_NE(panel, nullptr);
    auto* methods = panel->findChild<QComboBox*>("comboBoxMethod");
    ASSERT_NE(methods, nullptr);
    // Ties the loop's bound to the panel: a method added to or removed from the box fails here
    // instead of going untested.
    ASSERT_EQ(methods->count(), 3);
    SCOPED_TRACE(methods->itemText(method).toStdString());
    methods->setCurrentIndex(method);
    panel->findChild<QPushButton*>("pushButtonCompute")->click();
    // The output is read right after the click, so the computation has to be finished when the
    // click returns. Exactly one output also makes the call to front() below valid.
    ASSERT_EQ(panel->lastOutput().size(), 1u);
    auto* volume = dynamic_cast<SharedImageSet*>(panel->lastOutput().front());
    ASSERT_NE(volume, nullptr);
    EXPECT_GT(valueSum(*volume), 0.0) << "the wires' echoes are in the volume";
    volumes.push_back(volume);
  }

  // Saved as the native file and as MetaImage, each reads back the same.
  for (const char* name : {"volume.vkf", "volume.mha"}) {
    SCOPED_TRACE(name);
    const std::string path = settings.folder() + "/" + name;
    window->setSelectedData({volumes.front()});
    QString error;
    ASSERT_TRUE(window->saveSelection(QString::fromStdString(path), &error)) << error.toStdString();
    // The size before opening is also the index of the next item: with 5 items before, the size
    // must become 6 and the reread volume is at index 5.
    const size_t before = window->data().size();
    ASSERT_TRUE(window->openFile(QString::fromStdString(path), &error)) << error.toStdString();
    ASSERT_EQ(window->data().size(), before + 1);
    auto* reread = dynamic_cast<SharedImageSet*>(window->data()[before]);
    ASSERT_NE(reread, nullptr);
    EXPECT_TRUE(reread->matrix(-1).isApprox(volumes.front()->matrix(-1), 1e-9));
    EXPECT_EQ(reread->descriptor(-1).dimensions(), volumes.front()->descriptor(-1).dimensions());
    EXPECT_TRUE(reread->descriptor(-1).spacing().isApprox(volumes.front()->descriptor(-1).spacing()));
    EXPECT_EQ(valueSum(*reread), valueSum(*volumes.front()));
  }

  // The sweep saved and opened again: poses, geometry, calibration and spacing as they were.
  const std::string path = settings.folder() + "/sweep.vkf";
  window->setSelectedData({sweep});
  QString error;
  ASSERT_TRUE(window->saveSelection(QString::fromStdString(path), &error)) << error.toStdString();
  ASSERT_TRUE(window->openFile(QString::fromStdString(path), &error)) << error.toStdString();
  auto* reread = dynamic_cast<TrackedSharedImageSet*>(window->data().getAll<TrackedSharedImageSet>().back());
  // Without this check, a file that opened without adding a sweep could leave the original as the
  // last one, and it would then be compared with itself.
  ASSERT_NE(reread, sweep);
  ASSERT_EQ(reread->size(), sweep->size());
  // isApprox is relative to the size of the matrices: for a pose with a translation of length
  // 2000, a tolerance of 1e-9 allows a difference of about 2e-6.
  for (int i = 0; i < sweep->size(); ++i)
    EXPECT_TRUE(reread->matrix(i).isApprox(sweep->matrix(i), 1e-9)) << "frame " << i;
  EXPECT_TRUE(reread->tracking(-1)->calibration().isApprox(sweep->tracking(-1)->calibration(), 1e-12));
  EXPECT_TRUE(reread->descriptor(0).spacing().isApprox(sweep->descriptor(0).spacing()));
  EXPECT_EQ(componentSettings(*reread, "FrameGeometryMetadata"), componentSettings(*sweep, "FrameGeometryMetadata"));
  EXPECT_EQ(valueSum(*reread), valueSum(*sweep));
}

TEST_F(RecordedDataWalkTest, CurvedArrayFanIsDetectedCroppedSavedAndReopened) {
  TrackedSharedImageSet* sweep = import("BkCurvilinearScanConvertedData.igs.mha");
  ASSERT_NE(sweep, nullptr);
  ASSERT_EQ(sweep->size(), 1);

  window->setSelectedData({sweep});
  QAction* detect = menuEntry("Ultrasound", "Detect Geometry");
  ASSERT_NE(detect, nullptr);
  ASSERT_TRUE(detect->isEnabled());
  detect->trigger();
  auto* detection = dynamic_cast<AlgorithmController*>(window->controller("US.GeometryDetection"));
  ASSERT_NE(detection, nullptr);
  ASSERT_EQ(detection->runAlgorithm(), 0);
  auto* assign = detection->findChild<QPushButton*>("assignGeometryToSweep");
  ASSERT_NE(assign, nullptr);
  // The geometry is read from the sweep only after this click, which hands the detected result
  // over to it.
  assign->click();
  const std::string detected = componentSettings(*sweep, "FrameGeometryMetadata");
  // If the sweep had no geometry component, the settings would be an empty string and the search
  // would fail here as well.
  EXPECT_NE(detected.find("FrameGeometryConvex"), std::string::npos) << detected;

  window->setSelectedData({sweep});
  QAction* properties = menuEntry("Ultrasound", "Frame Geometry Properties");
  ASSERT_NE(properties, nullptr);
  properties->trigger();
  auto* panel = dynamic_cast<AlgorithmController*>(window->controller("US.FrameGeometryProperties"));
  ASSERT_NE(panel, nullptr);
  auto* crop = panel->findChild<QPushButton*>("pushButtonFanCrop");
  ASSERT_NE(crop, nullptr);
  crop->click();
  EXPECT_LT(sweep->descriptor(0).height(), 400) << "cropped to the fan " << sweep->descriptor(0).dimensions().transpose();

  const std::string path = settings.folder() + "/fan.vkf";
  window->setSelectedData({sweep});
  QString error;
  ASSERT_TRUE(window->saveSelection(QString::fromStdString(path), &error)) << error.toStdString();
  ASSERT_TRUE(window->openFile(QString::fromStdString(path), &error)) << error.toStdString();
  auto* reread = window->data().getAll<TrackedSharedImageSet>().back();
  ASSERT_NE(reread, sweep);
  // The sweep in memory is already cropped, so the file has to bring back the cropped size, and
  // with it the pose, calibration, geometry and pixel values that belong to the cropped image.
  EXPECT_EQ(reread->descriptor(0).dimensions(), sweep->descriptor(0).dimensions());
  EXPECT_TRUE(reread->matrix(0).isApprox(sweep->matrix(0), 1e-9));
  EXPECT_TRUE(reread->tracking(-1)->calibration().isApprox(sweep->tracking(-1)->calibration(), 1e-12));
  EXPECT_EQ(componentSettings(*reread, "FrameGeometryMetadata"), componentSettings(*sweep, "FrameGeometryMetadata"));
  EXPECT_EQ(valueSum(*reread), valueSum(*sweep));
}

}  // namespace
}  // namespace Velkaron::Testing
