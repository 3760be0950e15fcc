/*
 * Checks which panel the US controller factory creates for which algorithm, and that the plug-in
 * keeps this factory registered for as long as it lives. The expectations form a table: a ChainRow
 * holds a function that makes an algorithm, the panel type expected for it and, where wanted, two
 * flags of that panel. The parameterised test runs once per row, makes the algorithm, asks the
 * factory and compares. The sweeps and image sets behind the algorithms are created on first use
 * and mostly shared between rows, so a row must not leave them changed for the others.
 */
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/IoController.h"
#include "sdk/gui/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SettingsDialog.h"
#include "tests/support/TemporarySettings.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/compounding/SweepCompoundingController.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/compounding/VolumeReslicingAlgorithm.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/FrameGeometryPropertiesController.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/FreehandUSFolderIoAlgorithm.h"
#include "us/scanconversion/ScanConversion.h"
#include "us/scanconversion/SweepCroppingAlgorithm.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/scanconversion/GeometryDetectionAlgorithm.h"
#include "us/scanconversion/GeometryDetectionController.h"
#include "us/plugin/USPlugin.h"
#include "us/display/USPluginSettings.h"
#include "us/processing/ConvertToSweep.h"
#include "us/processing/ExtractDoppler.h"
#include "us/processing/FrameGrabbingConfigEditorAlgorithm.h"
#include "us/processing/FrameGrabbingConfigEditorController.h"
#include "us/processing/FrameGrabbingPresets.h"
#include "us/processing/MergeSweepsAlgorithm.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/processing/SweepProcessingController.h"
#include "us/processing/SweepToMeshAlgorithm.h"
#include "us/processing/SweepWireframeAlgorithm.h"
#include "us/processing/SweepWireframeController.h"
#include "us/processing/SweepProperties.h"
#include "us/processing/SweepPropertiesAlgorithm.h"
#include "us/sweep/SweepTrackingProperties.h"

#include "tests/support/gui/GuiTest.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

namespace Velkaron::US {
namespace {

// An algorithm of no listed class (as those of other plug-ins are).
class ForeignAlgorithm : public Algorithm {
public:
  void compute() override {}
};

// Classes derived from listed ones get the panel of the first listed base.
class DerivedFileImport : public FreehandUSFileIoAlgorithm {};
class DerivedTrackingProperties : public TrackedSharedImageSetPropertiesAlgorithm {
public:
  using TrackedSharedImageSetPropertiesAlgorithm::TrackedSharedImageSetPropertiesAlgorithm;
};

// One frame of 8 x 6 pixels is enough, as the chain test itself makes algorithms and panels but
// does not call compute.
std::unique_ptr<UltrasoundSweep> smallSweep() {
  Testing::SyntheticSweepSpec spec;
  spec.width = 8;
  spec.height = 6;
  spec.poses = {Eigen::Matrix4d::Identity()};
  return Testing::makeSyntheticSweep(std::move(spec));
}

// Has images and tracking but is no UltrasoundSweep. Rows depend on that difference: the tracking
// properties of this set get no panel, while those of a sweep do.
std::unique_ptr<TrackedSharedImageSet> plainTrackedSet() {
  auto set = std::make_unique<TrackedSharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(8, 6)));
  set->addTracking(std::make_unique<TrackingSequence>("plain"));
  return set;
}

struct PanelFlags {
  bool closeAfterCompute;
  bool hideInputs;
};

// One row of the chain as the tests see it: what the algorithm is and what panel it gets.
struct ChainRow {
  std::string name;
  // A function rather than a finished algorithm: rows are built when the tests are registered, but
  // the algorithm is made inside the test body, after the fixture is set up. It also keeps the row
  // copyable, which a unique_ptr member would prevent.
  std::function<std::unique_ptr<Algorithm>()> algorithm;
  std::optional<std::type_index> panel;  // empty: no panel
  std::optional<PanelFlags> flags;       // for the generic and the IO panel
};

// Found by googletest through argument-dependent lookup, so it must stay in the namespace of
// ChainRow. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const ChainRow& row, std::ostream* out) {
  *out << row.name;
}

// The data the rows' algorithms edit; made once, kept for the whole run.
UltrasoundSweep* sharedSweep() {
  // Built by the first call, so filling the table creates no image data. The algorithms receive a
  // plain pointer or reference; the static keeps the sweep alive beyond each of them.
  static const std::unique_ptr<UltrasoundSweep> sweep = smallSweep();
  return sweep.get();
}
// The sweep motion adds a tracking stream to its sweep: it gets one of its own.
UltrasoundSweep* motionSweep() {
  static const std::unique_ptr<UltrasoundSweep> sweep = smallSweep();
  return sweep.get();
}
TrackedSharedImageSet* sharedPlainSet() {
  static const std::unique_ptr<TrackedSharedImageSet> set = plainTrackedSet();
  return set.get();
}
SharedImageSet* sharedGrabbingConfiguration() {
  static const std::unique_ptr<SharedImageSet> set = FrameGrabbingPresets().toSis();
  return set.get();
}

class ChainTest : public Velkaron::Testing::GuiTest, public testing::WithParamInterface<ChainRow> {};

TEST_P(ChainTest, AlgorithmGetsItsPanel) {
  const ChainRow& row = GetParam();
  const USAlgorithmControllerFactory factory;
  EXPECT_EQ(factory.name(), "US");
  const std::unique_ptr<Algorithm> algorithm = row.algorithm();
  // The unique_ptr takes over the raw pointer that create returns. The panel is declared after the
  // algorithm it refers to and is therefore destroyed first.
  const std::unique_ptr<AlgorithmController> panel(factory.create(algorithm.get()));
  // An empty panel type means that the factory must decline: this holds for the foreign algorithm,
  // the null pointer, the plain tracked set and ExtractDoppler.
  if (!row.panel) {
    EXPECT_EQ(panel, nullptr);
    return;
  }
  ASSERT_NE(panel, nullptr);
  // The dynamic type must match exactly, so a panel of a derived class would fail here. The cast
  // further down is looser: the IoController rows pass it as a class derived from the generic
  // controller.
  EXPECT_EQ(std::type_index(typeid(*panel)), *row.panel);
  EXPECT_EQ(panel->algorithm(), algorithm.get());
  if (row.flags) {
    auto* generic = dynamic_cast<DefaultAlgorithmController*>(panel.get());
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->closeAfterCompute(), row.flags->closeAfterCompute);
    EXPECT_EQ(generic->hideInputs(), row.flags->hideInputs);
  }
}

std::vector<ChainRow> chainRows() {
  using Alg = std::unique_ptr<Algorithm>;
  // Turns a function returning a set into a row's algorithm maker; the set is fetched only when
  // the test runs. A function pointer's return type must match exactly, which is why
  // sharedPlainSet fits directly while sharedSweep, returning UltrasoundSweep*, is wrapped in a
  // lambda.
  auto trackingOf = [](TrackedSharedImageSet* (*set)()) {
    return [set]() -> Alg {
      return std::make_unique<TrackedSharedImageSetPropertiesAlgorithm>(std::vector<TrackedSharedImageSet*>{set()});
    };
  };
  // After the name and the maker come the panel and the flags. Without a panel both are empty; a
  // panel with empty flags is checked by type only. PanelFlags{false, true} follows the struct's
  // member order: not closed after compute, inputs hidden.
  return {
    // Conversion hides its input once converted; duplicate removal works in place.
    {"ConvertToSweep", [] { return Alg(std::make_unique<ConvertToSweep>(sharedPlainSet())); },
     typeid(DefaultAlgorithmController), PanelFlags{false, true}},
    {"ExtractDoppler", [] { return Alg(std::make_unique<ExtractDoppler>(*sharedSweep())); }, std::nullopt,
     std::nullopt},
    {"RemoveDuplicateFrames", [] { return Alg(std::make_unique<RemoveDuplicateFrames>(sharedSweep())); },
     typeid(DefaultAlgorithmController), PanelFlags{false, true}},
    {"FrameGrabbingConfigEditor",
     [] { return Alg(std::make_unique<FrameGrabbingConfigEditorAlgorithm>(*sharedGrabbingConfiguration())); },
     typeid(FrameGrabbingConfigEditorController), std::nullopt},
    {"FreehandUSFileIo", [] { return Alg(std::make_unique<FreehandUSFileIoAlgorithm>()); },
     typeid(IoController), PanelFlags{false, false}},
    {"DerivedFromFreehandUSFileIo", [] { return Alg(std::make_unique<DerivedFileImport>()); },
     typeid(IoController), PanelFlags{false, false}},
    {"FreehandUSFolderImport", [] { return Alg(std::make_unique<FreehandUSFolderIoAlgorithm>()); },
     typeid(IoController), PanelFlags{false, false}},
    {"FreehandUSFolderExport", [] { return Alg(std::make_unique<FreehandUSFolderIoAlgorithm>(sharedSweep())); },
     typeid(IoController), PanelFlags{false, false}},
    {"SweepCompounding", [] { return Alg(std::make_unique<GlSweepCompounding>(*sharedSweep())); },
     typeid(SweepCompoundingController), std::nullopt},
    {"MergeSweeps",
     [] { return Alg(std::make_unique<MergeSweepsAlgorithm>(std::vector<TrackedSharedImageSet*>{sharedSweep()})); },
     typeid(DefaultAlgorithmController), PanelFlags{false, false}},
    {"ScanConversion", [] { return Alg(std::make_unique<ScanConversion>(sharedSweep())); },
     typeid(DefaultAlgorithmController), PanelFlags{false, false}},
    {"SweepCropping", [] { return Alg(std::make_unique<SweepCroppingAlgorithm>(*sharedSweep())); },
     typeid(DefaultAlgorithmController), PanelFlags{false, true}},
    // The detection's panel keeps itself open after a run (it draws the result and assigns it).
    {"GeometryDetection", [] { return Alg(std::make_unique<GeometryDetectionAlgorithm>(sharedSweep())); },
     typeid(GeometryDetectionController), PanelFlags{false, false}},
    {"SweepProcessing", [] { return Alg(std::make_unique<SweepProcessingAlgorithm>(*sharedSweep())); },
     typeid(SweepProcessingController), std::nullopt},
    // The wireframe's panel stays open: its compute button is hidden.
    {"SweepWireframe", [] { return Alg(std::make_unique<SweepWireframeAlgorithm>(sharedSweep())); },
     typeid(SweepWireframeController), PanelFlags{true, false}},
    {"SweepToMesh", [] { return Alg(std::make_unique<SweepToMeshAlgorithm>(sharedSweep())); },
     typeid(DefaultAlgorithmController), PanelFlags{false, false}},
    {"VolumeReslicing", [] { return Alg(std::make_unique<VolumeReslicingAlgorithm>(nullptr, sharedSweep())); },
     typeid(DefaultAlgorithmController), PanelFlags{false, false}},
    {"FrameGeometryProperties",
     [] {
       return Alg(std::make_unique<FrameGeometryPropertiesAlgorithm>(std::vector<SharedImageSet*>{sharedSweep()}));
     },
     typeid(FrameGeometryPropertiesController), std::nullopt},
    {"TrackingPropertiesOfSweep", trackingOf([]() -> TrackedSharedImageSet* { return sharedSweep(); }),
     typeid(SweepTrackingProperties), std::nullopt},
    {"DerivedTrackingPropertiesOfSweep",
     [] {
       return Alg(std::make_unique<DerivedTrackingProperties>(std::vector<TrackedSharedImageSet*>{sharedSweep()}));
     },
     typeid(SweepTrackingProperties), std::nullopt},
    // The legacy dialog, although its algorithm is also a tracking-properties algorithm.
    {"SweepProperties",
     [] { return Alg(std::make_unique<SweepPropertiesAlgorithm>(std::vector<UltrasoundSweep*>{sharedSweep()})); },
     typeid(SweepProperties), std::nullopt},
    {"SweepMotion", [] { return Alg(std::make_unique<SweepMotion>(*motionSweep())); },
     typeid(SweepMotionController), std::nullopt},
    {"TrackingPropertiesOfPlainSet", trackingOf(&sharedPlainSet), std::nullopt, std::nullopt},
    {"ForeignAlgorithm", [] { return Alg(std::make_unique<ForeignAlgorithm>()); }, std::nullopt, std::nullopt},
    {"Null", [] { return Alg(); }, std::nullopt, std::nullopt},
  };
}

// The cases are named by position, as in Table/ChainTest.AlgorithmGetsItsPanel/0, so inserting a
// row renumbers those after it; the row's own name appears as the printed parameter.
INSTANTIATE_TEST_SUITE_P(Table, ChainTest, testing::ValuesIn(chainRows()));

TEST(USAlgorithmControllerFactoryTest, RegisteredByThePluginForItsLifetime) {
  Velkaron::Test::TemporarySettings settings;
  auto count = [] {
    int n = 0;
    // The cast's outcome is added as 0 or 1, so factories of other types are passed over and a
    // double registration would give 2.
    for (AlgorithmControllerFactory* f : FactoryRegistry::instance().controllerFactories())
      n += dynamic_cast<USAlgorithmControllerFactory*>(f) != nullptr;
    return n;
  };
  {
    USPlugin plugin;
    ASSERT_EQ(plugin.init(), 0);
    EXPECT_EQ(count(), 1);
  }
  // The plug-in was destroyed at the closing brace above, and its factory must have left the
  // registry with it.
  EXPECT_EQ(count(), 0);
  // The schema is static and would keep the plug-in's settings page for later tests in this
  // process. The loop asks again after each removal, so it ends only when no page of that name is
  // left.
  while (const Properties* page = SettingsDialog::m_customSettingsSchema.subProperties(USPluginSettings::settingsName()))
    SettingsDialog::m_customSettingsSchema.removeSubProperties(page);
}

}  // namespace
}  // namespace Velkaron::US
