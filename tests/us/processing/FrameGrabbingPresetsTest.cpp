// Presets of a grabbed scanner screen: names, depths and fans per setting, matching of screens
// against reference images, depth estimates, and the configuration file with its component.
#include "us/processing/FrameGrabbingPresets.h"

#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/processing/ProcessingTestSupport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/processing/FrameGrabbingConfigComponent.h"
#include "us/processing/FrameGrabbingConfigEditorAlgorithm.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;
using namespace Velkaron::US::Testing;

namespace {

/// Fans in pixels of the 64 x 48 screens below.
const ImageDescriptor kScreenDescriptor(PixelType::UByte, 64, 48);

// For linear fans the tests compare depths through the width, so most of them vary only that and
// leave the depth in pixels at its default.
std::unique_ptr<FrameGeometry> linearFan(double width, double depth = 300.0) {
  auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
  fan->setImgDesc(kScreenDescriptor);
  fan->setWidth(width);
  fan->setDepth(depth);
  fan->setOffset(Eigen::Vector2d(320, 40));
  return fan;
}

// Convex and sector fans are described by the same two radii, so one template serves both. The
// long radius is the short one plus the depth: (50, 200) reaches from 50 to 250 pixels.
template <class Fan>
std::unique_ptr<FrameGeometry> presetCurvedFan(double shortRadius, double depth) {
  auto fan = std::make_unique<Fan>(CoordinateSystem::Pixels);
  fan->setImgDesc(kScreenDescriptor);
  fan->setShortRadius(shortRadius);
  fan->setLongRadius(shortRadius + depth);
  return fan;
}

std::unique_ptr<FrameGeometry> convexFan(double shortRadius, double depth) {
  return presetCurvedFan<FrameGeometryConvex>(shortRadius, depth);
}

std::unique_ptr<FrameGeometry> sectorFan(double shortRadius, double depth) {
  return presetCurvedFan<FrameGeometrySector>(shortRadius, depth);
}

/// A 64 x 48 screen: a ramp, and a block whose brightness tells the settings apart.
std::unique_ptr<Frame8> screen(unsigned char mark) {
  auto image = std::make_unique<Frame8>(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      image->at(x, y) = static_cast<unsigned char>(x + 2 * y + (x >= 50 && y < 20 ? mark : 0));
  return image;
}

std::unique_ptr<ImageTemplate> screenTemplate(unsigned char mark) {
  auto t = std::make_unique<ImageTemplate>(screen(mark), ImageTemplate::CrossCorrelation, 0.2);
  // The region takes in the whole block, x from 50 and y up to 19, together with a strip of plain
  // ramp around it. The contrast between the two is what makes the score depend on the mark.
  t->addRegion({"", {48, 0}, {64, 24}});
  return t;
}

/// Records the presets' signals as text.
struct SignalLog : SignalReceiver {
  // The lambdas capture `this`, so the log must stay where it was built: a copy would leave the
  // connections writing to the first object. Only events after construction are recorded.
  explicit SignalLog(FrameGrabbingPresets& presets) {
    presets.presetAdded.connect(this, [this](int i) { events.push_back("added " + std::to_string(i)); });
    presets.presetsRemoved.connect(
      this, [this](int a, int b) { events.push_back("removed " + std::to_string(a) + "-" + std::to_string(b)); });
    presets.presetModified.connect(this, [this](int i) { events.push_back("modified " + std::to_string(i)); });
    presets.currentPresetChanged.connect(this, [this](int i) { events.push_back("current " + std::to_string(i)); });
    presets.presetsLoaded.connect(this, [this] { events.push_back("loaded"); });
  }
  std::vector<std::string> events;
};

class FrameGrabbingPresetsTest : public ::testing::Test {
protected:
  /// Two presets with reference screens (marks 0 and 80) and one without.
  void fill(FrameGrabbingPresets& presets) {
    // Indices are 0, 1 and 2, with the names "Depth 40mm", "Depth 60mm" and "Convex". There are
    // fewer templates than presets, so code that takes the two counts as equal shows up in the
    // tests using this.
    presets.addTemplate(screenTemplate(0), linearFan(200), 40.0);
    presets.addTemplate(screenTemplate(80), linearFan(300), 60.0);
    presets.addPreset({"Convex", 80.0, convexFan(50, 200)});
  }
  std::string path(const std::string& name) const { return settings.folder() + "/" + name; }

  Velkaron::Test::TemporarySettings settings;
  USAlgorithmFactory factory;  // registers the configuration component for files
};

}  // namespace

// Without presets the getters answer with fixed values (-1, an empty name, a null geometry)
// instead of failing, so callers can query an empty object.
TEST_F(FrameGrabbingPresetsTest, NewPresetsAndNames) {
  FrameGrabbingPresets presets;
  EXPECT_EQ(presets.size(), 0);
  EXPECT_EQ(presets.currentPreset(), -1);
  EXPECT_EQ(presets.depth(), -1.0);
  EXPECT_EQ(presets.name(), "");
  EXPECT_EQ(presets.geometry(), nullptr);
  EXPECT_EQ(presets.speedOfSound(), 1540.0);
  EXPECT_EQ(presets.match(screen(0).get()), -1);

  SignalLog signals(presets);
  EXPECT_EQ(presets.addTemplate(screenTemplate(0), linearFan(100), 60.0), 0);
  EXPECT_EQ(presets.addTemplate(screenTemplate(1), linearFan(100), 62.5), 1);
  // The names are made from the depth, with decimals only where they are needed: 60.0 gives "60mm"
  // and 62.5 gives "62.5mm".
  EXPECT_EQ(presets.presetNames(), (std::vector<std::string>{"Depth 60mm", "Depth 62.5mm"}));
  EXPECT_TRUE(presets.setCurrentPreset("Depth 62.5mm"));
  EXPECT_FALSE(presets.setCurrentPreset("Depth 70mm"));
  EXPECT_EQ(presets.depth(), 62.5);
  // A null geometry means "keep the one there is". Depth and generated name still change, and
  // since preset 1 is the current one, the change is announced twice: as modified and as current.
  presets.setPreset(1, nullptr, 55.5);
  EXPECT_EQ(presets.name(1), "Depth 55.5mm");
  EXPECT_NE(presets.geometry(1), nullptr);
  presets.setPreset(5, linearFan(1), 1.0);  // no such preset: nothing
  // Adding the first preset does not make it current, and neither the unknown name nor the index 5
  // leaves an event behind.
  EXPECT_EQ(signals.events, (std::vector<std::string>{"added 0", "added 1", "current 1", "modified 1", "current 1"}));
}

TEST_F(FrameGrabbingPresetsTest, RemovingAndClearing) {
  FrameGrabbingPresets presets;
  presets.addTemplate(screenTemplate(0), linearFan(100), 40.0);
  presets.addTemplate(screenTemplate(80), linearFan(100), 50.0);
  presets.setCurrentPreset(1);
  SignalLog signals(presets);
  // Removing a preset also removes its template, so both counts drop to 1. The current index is
  // not moved along and is now past the end, which callers have to correct themselves.
  EXPECT_TRUE(presets.removePreset(0, false));
  EXPECT_EQ(presets.size(), 1);
  EXPECT_EQ(presets.templateCount(), 1);
  EXPECT_EQ(presets.currentPreset(), 1);  // the index stays as it was
  EXPECT_FALSE(presets.removePreset(3, false));
  // This preset went with the removal by index above, so its name is no longer found.
  EXPECT_FALSE(presets.removePreset("Depth 40mm", false));
  EXPECT_TRUE(presets.removePreset("Depth 50mm", true));
  fill(presets);
  // The removals and additions so far have left events too; they are dropped so that the list
  // shows what clear() alone announces.
  signals.events.clear();
  presets.clear();
  EXPECT_EQ(signals.events, (std::vector<std::string>{"removed 0-4"}));
  EXPECT_EQ(presets.templateCount(), 0);
}

TEST_F(FrameGrabbingPresetsTest, SpeedOfSoundRescalesDepths) {
  for (bool rescale : {true, false}) {
    FrameGrabbingPresets presets;
    presets.addPreset({"near", 40.0, nullptr});
    presets.addPreset({"far", 80.0, nullptr});
    // An echo's depth is its travel time multiplied by the speed of sound, so depths scale with
    // the new speed over the old: 40 * 1480 / 1540 = 38.44 and 80 * 1480 / 1540 = 76.88. Without
    // rescaling only the speed changes.
    presets.setSpeedOfSound(1480.0, rescale);
    EXPECT_EQ(presets.speedOfSound(), 1480.0);
    EXPECT_NEAR(presets.depth(0), rescale ? 38.44 : 40.0, 0.005);
    EXPECT_NEAR(presets.depth(1), rescale ? 76.88 : 80.0, 0.005);
  }
}

// The linear estimate is 40 * given width / 100. Curved fans take their scale from the short
// radius: 25 against 50 pixels means each pixel covers twice the length, so 150 pixels give 40 *
// 150 / 200 * 2 = 60 mm.
TEST_F(FrameGrabbingPresetsTest, DepthEstimates) {
  // Reference: the second-to-last preset, 40 mm for a linear fan 100 pixels wide or a convex
  // or sector fan of short radius 50 and depth 200 pixels.
  struct Case {
    const char* name;
    std::unique_ptr<FrameGeometry> reference;
    std::unique_ptr<FrameGeometry> given;
    double expected;
    // Set for pairs that give no scale, either because the kinds of fan differ or because a zero
    // or missing size would end up in the ratio. They give 50.0 with one warning.
    bool warns;
  };
  Case cases[] = {
    {"twice as wide", linearFan(100), linearFan(200), 80.0, false},
    {"78.6 mm to whole millimetres", linearFan(100), linearFan(196.5), 79.0, false},
    {"83 mm to five millimetres", linearFan(100), linearFan(207.5), 85.0, false},
    {"convex at half the scale", convexFan(50, 200), convexFan(25, 150), 60.0, false},
    {"sector at half the scale", sectorFan(50, 200), sectorFan(25, 150), 60.0, false},
    {"sector against a convex reference", convexFan(50, 200), sectorFan(25, 150), 50.0, true},
    {"given sector of zero depth", sectorFan(50, 200), sectorFan(25, 0), 50.0, true},
    {"reference without geometry", nullptr, linearFan(200), 50.0, true},
    {"reference of another kind", convexFan(50, 200), linearFan(200), 50.0, true},
    {"reference of zero width", linearFan(0), linearFan(200), 50.0, true},
    {"given fan of zero radius", convexFan(50, 200), convexFan(0, 100), 50.0, true},
  };
  // Taken by reference and not const, because the reference geometry is moved out of the case into
  // the presets; each case can be used only once.
  for (Case& c : cases) {
    FrameGrabbingPresets presets;
    presets.addPreset({"reference", 40.0, std::move(c.reference)});
    // This preset must not serve as the reference while there is one before it. If it did, the 200
    // pixel fan would give 120 * 200 / 999, about 24 mm, instead of 80.
    presets.addPreset({"last", 120.0, linearFan(999)});
    Log::Capture log;
    EXPECT_EQ(presets.estimateDepth(c.given.get()), c.expected) << c.name;
    EXPECT_EQ(log.count(Log::Warning, "FrameGrabbingPresets"), c.warns ? 1u : 0u) << c.name;
    EXPECT_EQ(log.count(Log::Debug, "FrameGrabbingPresets", "Estimated depth: "), 1u) << c.name;
  }
  FrameGrabbingPresets none;
  EXPECT_EQ(none.estimateDepth(linearFan(10).get()), 0.0);
  FrameGrabbingPresets single;
  // With a single preset there is no second-to-last one, so the only preset is the reference: 40 *
  // 150 / 100 = 60. With none at all the estimate is 0.
  single.addPreset({"only", 40.0, linearFan(100)});
  EXPECT_EQ(single.estimateDepth(linearFan(150).get()), 60.0);
}

TEST_F(FrameGrabbingPresetsTest, ScreensMatchTheBestTemplateAboveTheThreshold) {
  FrameGrabbingPresets presets;
  presets.addTemplate(screenTemplate(0), linearFan(100), 40.0);
  presets.addTemplate(screenTemplate(80), linearFan(100), 50.0);
  EXPECT_EQ(presets.match(screen(80).get()), 1);  // exactly the second screen
  EXPECT_EQ(presets.match(nullptr), -1);

  // A screen between the two: both score below 1; the better one wins above the threshold.
  auto between = screen(60);
  const double first = presets.imageTemplate(0)->match(*between);
  const double second = presets.imageTemplate(1)->match(*between);
  ASSERT_LT(first, second);
  ASSERT_LT(second, 1.0);
  // Just below the weaker score both templates pass the threshold, so the result shows that the
  // better one is chosen and not the first that passes. Just above the stronger score neither is
  // left, and the result is -1.
  EXPECT_EQ(presets.match(between.get(), first - 1e-6), 1);
  EXPECT_EQ(presets.match(between.get(), second + 1e-6), -1);

  // Two equal references: the current preset is kept when it matches perfectly.
  presets.addTemplate(screenTemplate(80), linearFan(100), 60.0);
  // Presets 1 and 2 now score the same. With no current preset the lower index wins; once 2 is
  // current it is kept, which stops the selection from jumping between equal screens.
  EXPECT_EQ(presets.match(screen(80).get()), 1);
  presets.setCurrentPreset(2);
  EXPECT_EQ(presets.match(screen(80).get()), 2);
}

TEST_F(FrameGrabbingPresetsTest, ConfigurationFileRoundTrip) {
  FrameGrabbingPresets original;
  fill(original);
  original.setRoi({{10, 2}, {60, 30}});
  // Stored without rescaling, so the depths remain 40, 60 and 80 and the generated names still
  // agree with them after loading.
  original.setSpeedOfSound(1500.0, false);
  ASSERT_TRUE(original.save(path("config.vkf")));

  FrameGrabbingPresets loaded;
  SignalLog signals(loaded);
  ASSERT_TRUE(loaded.load(path("config.vkf")));
  EXPECT_EQ(signals.events.back(), "loaded");
  EXPECT_EQ(loaded.path(), path("config.vkf"));
  ASSERT_EQ(loaded.size(), 3);
  EXPECT_EQ(loaded.presetNames(), original.presetNames());
  EXPECT_EQ(loaded.depth(2), 80.0);
  EXPECT_EQ(loaded.speedOfSound(), 1500.0);
  // Geometries are compared by value, as the loaded presets own objects of their own. Preset 2 is
  // included: it has no template but must come back with its convex fan.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(*loaded.geometry(i) == *original.geometry(i)) << "preset " << i;
  ASSERT_EQ(loaded.templateCount(), 2);
  EXPECT_TRUE(*loaded.imageTemplate(1) == *original.imageTemplate(1));
  EXPECT_EQ(loaded.roi(), (FrameGrabbingPresets::ROI{{10, 2}, {60, 30}}));

  // Its configuration names the file and holds only a preset added beyond the file's; the
  // file's preset without template is not repeated. Configuring from it gives the same presets.
  loaded.addPreset({"Added", 90.0, linearFan(400)});
  // The written settings depend on the file staying in place, since they carry only the path and
  // what was added after loading. A preset that came from the file is found there again.
  Properties written;
  loaded.configuration(&written);
  EXPECT_EQ(written.param<std::string>("file"), path("config.vkf"));
  ASSERT_EQ(written.allSubProperties().size(), 1u);
  EXPECT_EQ(written.allSubProperties()[0]->name(), "Added");
  FrameGrabbingPresets again;
  again.configure(&written);
  EXPECT_TRUE(again == loaded);
  // With the added preset gone, the two differ only in the match threshold set next. It takes part
  // in the comparison and in clone(), so 0.5 makes them unequal and 0.99, the value `loaded` still
  // has, makes them equal again.
  loaded.removePreset("Added");
  original.setMatchThreshold(0.5);
  EXPECT_FALSE(*original.clone() == *loaded.clone());
  original.setMatchThreshold(0.99);
  EXPECT_TRUE(*original.clone() == *loaded.clone());
}

TEST_F(FrameGrabbingPresetsTest, DamagedConfigurationFilesFailClearly) {
  FrameGrabbingPresets original;
  fill(original);
  ASSERT_TRUE(original.save(path("config.vkf")));
  const std::string bytes = Velkaron::Test::readTextFile(path("config.vkf"));
  // Half a file begins correctly and breaks off in the middle, so the loader starts reading before
  // it notices the damage.
  Velkaron::Test::writeTextFile(path("cut.vkf"), bytes.substr(0, bytes.size() / 2));

  FrameGrabbingPresets presets;
  // Loading must not touch the present contents until the file has proved readable: after the
  // failure this preset is still there and is the only one.
  presets.addPreset({"kept", 30.0, nullptr});
  Log::Capture log;
  EXPECT_FALSE(presets.load(path("cut.vkf")));
  EXPECT_EQ(log.count(Log::Error, "FrameGrabbingController", "Error in loading '" + path("cut.vkf") + "'"), 1u);
  EXPECT_EQ(log.count(Log::Error, "VelkaronFileIoAlgorithm", "cut.vkf"), 1u);  // says what is wrong
  EXPECT_EQ(presets.presetNames(), (std::vector<std::string>{"kept"}));

  // Saving where no file can be written.
  EXPECT_FALSE(original.save(path("no/such/folder/config.vkf")));
  EXPECT_EQ(log.count(Log::Error, "FrameGrabbingPresets", "Error in saving to '" + path("no/such/folder/config.vkf")),
            1u);
}

// Images belong to presets by their order, so a third image beside two presets leaves the pairing
// open. The templates are then skipped as a whole, while the presets still load and the call
// returns true; callers must check templateCount().
TEST_F(FrameGrabbingPresetsTest, SetsWithMoreImagesThanPresetsLoadNoTemplates) {
  FrameGrabbingPresets two;
  two.addTemplate(screenTemplate(0), linearFan(100), 40.0);
  two.addTemplate(screenTemplate(80), linearFan(100), 50.0);
  std::unique_ptr<SharedImageSet> set = two.toSis();
  set->add(std::make_shared<SharedImage>(screen(5)));
  FrameGrabbingPresets loaded;
  Log::Capture log;
  EXPECT_TRUE(loaded.load(set.get()));
  EXPECT_EQ(log.count(Log::Error, "FrameGrabbingPresets",
                      "SharedImageSet contains more images than presets, skipping the loading of templates"),
            1u);
  EXPECT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded.templateCount(), 0);

  // A set without the configuration component has no presets to read at all, so here load() does
  // return false.
  SharedImageSet plain;
  EXPECT_FALSE(loaded.load(&plain));
  EXPECT_EQ(log.count(Log::Error, "FrameGrabbingPresets", "SharedImageSet doesn't have FrameGrabbingConfigComponent"),
            1u);
}

TEST_F(FrameGrabbingPresetsTest, AFileNamingItselfIsReadOnce) {
  FrameGrabbingPresets presets;
  presets.addTemplate(screenTemplate(0), linearFan(100), 40.0);
  std::unique_ptr<SharedImageSet> set = presets.toSis();
  auto* component = set->components().get<FrameGrabbingConfigComponent>();
  // The tree is copied, changed and handed back to the component, which takes ownership of the new
  // one.
  auto tree = std::make_unique<Properties>(*component->properties());
  // Settings with a "file" entry make the presets load that file. Here it is the very file that
  // holds the settings, so following the entry without a guard would never end, or would add the
  // preset a second time.
  tree->setParam("file", path("self.vkf"));
  component->setProperties(std::move(tree));
  VelkaronFile(path("self.vkf")).save(DataList{set.get()});

  FrameGrabbingPresets loaded;
  ASSERT_TRUE(loaded.load(path("self.vkf")));
  EXPECT_EQ(loaded.size(), 1);
}

TEST_F(FrameGrabbingPresetsTest, ConfigurationComponent) {
  FrameGrabbingConfigComponent defaults;
  Properties onlySpeed;
  onlySpeed.setParam("speedOfSound", 1480.0);
  // Settings that name only the speed leave the region empty and the preset tree null, so a
  // partial configuration is accepted.
  defaults.configure(&onlySpeed);
  EXPECT_EQ(defaults.speedOfSound(), 1480.0);
  EXPECT_TRUE(defaults.depthRoi().isEmpty());
  EXPECT_EQ(defaults.properties(), nullptr);
  Properties written;
  defaults.configuration(&written);
  ASSERT_NE(written.subProperties("templates"), nullptr);
  EXPECT_TRUE(written.subProperties("templates")->empty());
  defaults.configure(&written);
  const Properties noSpeed;
  // A missing speed resets the value to 1540 and does not keep the 1480 set before. Configuring
  // replaces the speed; it does not merge.
  defaults.configure(&noSpeed);
  EXPECT_EQ(defaults.speedOfSound(), 1540.0);

  FrameGrabbingConfigComponent a, b;
  a.setDepthRoi({{1, 2}, {3, 4}});
  auto tree = std::make_unique<Properties>();
  tree->addSubProperties("Depth 40mm")->setParam("depth", 40.0);
  a.setProperties(std::move(tree));
  b = a;
  b.setSpeedOfSound(1480.0);
  EXPECT_TRUE(a == b);  // the speed of sound does not take part
  // The clone owns a tree of its own, as the differing pointers show, so changing one component's
  // presets leaves the other alone. The speed is copied although the comparison ignores it, which
  // is why it is checked separately.
  const std::unique_ptr<DataComponent> copy = b.clone();
  const auto& typed = static_cast<const FrameGrabbingConfigComponent&>(*copy);
  EXPECT_EQ(typed.speedOfSound(), 1480.0);
  EXPECT_TRUE(typed == a);
  EXPECT_NE(typed.properties(), b.properties());
  b.setDepthRoi({});
  EXPECT_FALSE(a == b);

  // The fixture's factory has registered the type. The longer name is accepted for creation, but
  // the object reports the current id.
  const std::unique_ptr<DataComponent> byAlias =
    DataComponentFactory::instance().create("UltrasoundFrameGrabbingConfigComponent");
  ASSERT_TRUE(byAlias);
  EXPECT_EQ(byAlias->id(), "FrameGrabbingConfigComponent");
}

TEST_F(FrameGrabbingPresetsTest, EditorAlgorithmHoldsThePresetsOfItsSet) {
  FrameGrabbingPresets presets;
  fill(presets);
  // The algorithm refers to this set without copying it. The set is declared before `owned` and so
  // is destroyed after it, which keeps the reference valid to the end.
  std::unique_ptr<SharedImageSet> config = presets.toSis();
  SharedImageSet plain;
  plain.add(std::make_shared<SharedImage>(screen(0)));
  EXPECT_FALSE(FrameGrabbingConfigEditorAlgorithm::createCompatible(DataList{&plain}, nullptr));
  EXPECT_FALSE(FrameGrabbingConfigEditorAlgorithm::createCompatible(DataList{config.get(), &plain}, nullptr));
  Algorithm* made = nullptr;
  // With a pointer to fill, a successful call also creates the algorithm, and the caller owns it.
  // The two refusals above passed null and only asked.
  ASSERT_TRUE(FrameGrabbingConfigEditorAlgorithm::createCompatible(DataList{config.get()}, &made));
  std::unique_ptr<Algorithm> owned(made);
  auto& editor = static_cast<FrameGrabbingConfigEditorAlgorithm&>(*made);
  EXPECT_EQ(&editor.imageSet(), config.get());
  EXPECT_EQ(editor.presets().presetNames(), presets.presetNames());
  EXPECT_EQ(editor.presets().templateCount(), 2);
  editor.compute();
  EXPECT_EQ(editor.status(), Algorithm::Success);
}
