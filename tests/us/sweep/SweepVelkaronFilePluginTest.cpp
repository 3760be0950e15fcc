/*
 * Checks that ultrasound sweeps survive being saved and loaded, and that files laid out as older
 * writers made them still yield the right frame geometry. Most tests build a small synthetic
 * sweep, save it to a memory buffer through whichever plug-ins are registered, sometimes patch the
 * bytes, then load it and compare. The fixture registers the sweep plug-in and the component types
 * process-wide and must undo that after each test, because the last test depends on which plug-in
 * is registered. Old layouts come from a writer subclass that fills the legacy header and may
 * replace the component block. A few tests call the plug-in directly, without the fixture, to
 * reach return codes and a load stopped halfway.
 */
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/VelkaronFile.h"
#include "sdk/lib/SharedImage.h"
#include "us/geometry/FrameGeometryCircular.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryConvexSteered.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/sweep/SweepVelkaronFilePlugin.h"
#include "us/sweep/UltrasoundMetadata.h"

#include "tests/us/sweep/SyntheticSweep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace Velkaron::US {
namespace {

using Testing::makeSyntheticSweep;
using Testing::SyntheticSweepSpec;
using Header = TrackedImageSetVelkaronFilePlugin::LegacyGeometryHeader;

// The first block starts right after the file header. The tests read its 32-bit type at this
// offset, and patch its two 64-bit size fields 16 and 24 bytes further on.
constexpr size_t kFirstBlock = VelkaronFile::kFileHeaderSize;

/// Writes sweeps as older writers did: with a legacy geometry header and, when given, a
/// custom property block of its own in place of the sweep's components.
class OldStyleWriter : public SweepVelkaronFilePlugin {
public:
  // Set this before saving; each save copies it into the plug-in state again, so one writer can be
  // reused with another header.
  Header header;
  // Left empty, the sweep's own components are written. A function that returns null is different:
  // the null is passed on, so the legacy header is the only place a geometry can come from.
  std::function<std::unique_ptr<Properties>()> custom;

  // Returns 0 whenever writing did not throw, so callers learn of a failure only through an
  // exception. The data has to be a SharedImageSet, since the cast result is passed on unchecked.
  int save(Data* d, std::ostream& out, Progress* progress) override {
    // The header has to be in place before the next call, which writes the block that contains it.
    m_legacyGeometry = header;
    saveTrackingSequencesAndMeta(dynamic_cast<SharedImageSet*>(d), out, progress);
    return 0;
  }
  std::unique_ptr<Properties> customPropertiesToSave(Data* d) override {
    // Calling an empty std::function would throw, hence the test before the call.
    return custom ? custom() : SweepVelkaronFilePlugin::customPropertiesToSave(d);
  }
  /// Older writers refused nothing.
  void requireStorable(const Data*) const override {}
};

uint32_t u32At(const ByteBuffer& b, size_t offset) {
  // Copied with memcpy because a block field need not be aligned for its type. The offset is not
  // checked, so the buffer must hold at least four bytes from there.
  uint32_t v = 0;
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// Overwrites eight bytes in place in host byte order and leaves the buffer's length alone, which
// is how the damaged files below get sizes that contradict their content.
void putU64At(ByteBuffer& b, size_t offset, uint64_t v) { std::memcpy(b.data() + offset, &v, 8); }

uint64_t u64At(const ByteBuffer& b, size_t offset) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + offset, 8);
  return v;
}

/// Geometry code of the first legacy header in an uncompressed file.
int32_t legacyCodeIn(const ByteBuffer& b) {
  // The view is given an explicit length, so zero bytes in the binary data do not end the search
  // early.
  const std::string_view bytes(reinterpret_cast<const char*>(b.data()), b.size());
  const size_t at = bytes.find("LGEO");
  EXPECT_NE(at, std::string_view::npos);
  int32_t code = 0;
  // The code is the first value after the section header, so skipping that header from the marker
  // lands on it.
  std::memcpy(&code, b.data() + at + VelkaronFilePlugin::kSectionHeaderSize, 4);
  return code;
}

/// 100 x 80 frames at 0.5 x 0.25 mm (unequal, so that angles in pixels and in millimetres
/// differ), three frames with tracking.
std::unique_ptr<UltrasoundSweep> sweepWithFrames(int frames = 3) {
  SyntheticSweepSpec spec;
  // The number of frames follows from the number of poses. Frame i sits at (1, 2i, 3), so three
  // frames lie at y = 0, 2 and 4 and a mix-up of their matrices shows.
  spec.spacing = {0.5, 0.25};
  for (int i = 0; i < frames; ++i)
    spec.poses.push_back(Testing::pose(Testing::uprightRotation(), Eigen::Vector3d(1.0, 2.0 * i, 3.0)));
  return makeSyntheticSweep(std::move(spec));
}

// Puts the sweep plug-in and both component types into the process-wide registries for one test
// and takes them out again. A plug-in left behind would also write the sweeps of later tests, and
// the factory test at the end expects the plain tracked-image block type while no sweep plug-in is
// registered.
class SweepFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto plugin = std::make_unique<SweepVelkaronFilePlugin>();
    // Taken before the move: ownership goes to VelkaronFile, and this pointer is later used to
    // name the plug-in to remove.
    m_plugin = plugin.get();
    VelkaronFile::addPlugin(std::move(plugin));
    auto& factory = DataComponentFactory::instance();
    // Only ids that were newly registered are remembered, so TearDown does not remove a
    // registration that someone else made earlier.
    if (factory.registerComponent<UltrasoundMetadata>("UltrasoundMetadata"))
      m_registered.push_back("UltrasoundMetadata");
    if (factory.registerComponent<FrameGeometryMetadata>("FrameGeometryMetadata"))
      m_registered.push_back("FrameGeometryMetadata");
  }
  void TearDown() override {
    VelkaronFile::removePlugin(m_plugin);
    for (const auto& id : m_registered)
      DataComponentFactory::instance().unregisterComponent(id);
  }

  // Goes through the registered plug-ins, so the block type and layout depend on what is
  // registered at the time of the call. Exceptions from the writer reach the caller, which the
  // test of refused geometries relies on.
  static ByteBuffer save(UltrasoundSweep& sweep) {
    ByteBuffer buffer;
    VelkaronFile(buffer).save(DataList{&sweep});
    return buffer;
  }
  /// Saves with an old-style writer, registered only for the save.
  static ByteBuffer saveOld(UltrasoundSweep& sweep, const Header& header,
                            std::function<std::unique_ptr<Properties>()> custom = {}) {
    auto writer = std::make_unique<OldStyleWriter>();
    writer->header = header;
    writer->custom = std::move(custom);
    // Needed for the removal below, since the writer itself is moved into the plug-in list.
    const VelkaronFilePlugin* raw = writer.get();
    // The fixture's plug-in stays registered meanwhile, so the tests rely on the plug-in added
    // last being the one that writes.
    VelkaronFile::addPlugin(std::move(writer));
    ByteBuffer buffer;
    try {
      VelkaronFile(buffer).save(DataList{&sweep});
    } catch (...) {
      // Without this removal a failed save would leave the old-style writer registered, and it
      // would write the sweeps of later saves.
      VelkaronFile::removePlugin(raw);
      throw;
    }
    VelkaronFile::removePlugin(raw);
    return buffer;
  }
  // Expects exactly one item and passes its ownership to the caller. If the item is not an
  // ultrasound sweep the result is null and the item is destroyed here, so callers assert on the
  // result before using it.
  static std::unique_ptr<UltrasoundSweep> load(const ByteBuffer& buffer) {
    OwningDataList items = VelkaronFile::load(ByteBufferView(buffer.data(), buffer.size()));
    EXPECT_EQ(items.size(), 1u);
    std::unique_ptr<Data> item = items.take(0);
    auto* sweep = dynamic_cast<UltrasoundSweep*>(item.get());
    EXPECT_NE(sweep, nullptr);
    if (!sweep)
      return nullptr;
    // Released only once the type is known. Doing it earlier would leak an item of another type,
    // and not doing it would leave two owners.
    item.release();
    return std::unique_ptr<UltrasoundSweep>(sweep);
  }

  // Not owned; valid between SetUp and TearDown.
  SweepVelkaronFilePlugin* m_plugin = nullptr;
  // Ids this fixture registered itself, and so has to unregister.
  std::vector<std::string> m_registered;
};

// One geometry of each of five kinds in image coordinates plus a convex one in pixels. Their
// numbers differ from each other so that a swapped or dropped parameter breaks the equality check
// after loading.
std::vector<std::unique_ptr<FrameGeometry>> geometriesOfEveryKind(const ImageDescriptor& desc) {
  using namespace FrameGeometryUtils;
  std::vector<std::unique_ptr<FrameGeometry>> out;
  out.push_back(createLinear(CoordinateSystem::Image, desc, {1.0, 2.0}, 30.0, 15.0, 5.0, false));
  out.push_back(createConvex(CoordinateSystem::Image, desc, {0.0, 1.0}, 25.0, 10.0, 18.0, true));
  out.push_back(createSector(CoordinateSystem::Image, desc, {-1.0, 0.5}, 35.0, 2.0, 18.0, 0.5, false));
  out.push_back(createCircular(CoordinateSystem::Image, desc, {0.5, 0.5}, 3.0, 9.0, true));
  auto steered = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Image);
  steered->setShortRadius(9);
  steered->setLongRadius(19);
  steered->setOpeningAngle(29);
  steered->setSteeringAngle(7);
  steered->setOffset({0.0, 2.0});
  steered->setImgDesc(desc);
  out.push_back(std::move(steered));
  // One in pixels, to see that the coordinate system is kept.
  out.push_back(createConvex(CoordinateSystem::Pixels, desc, {50.0, 4.0}, 30.0, 20.0, 70.0, true));
  return out;
}

// Runs twelve round trips, six geometries each with and without timestamps, with a fresh sweep
// every time so that nothing carries over from one case to the next.
TEST_F(SweepFileTest, RoundTripKeepsFramesTrackingGeometryAndMetadataWithAndWithoutTimestamps) {
  for (const bool timestamps : {false, true}) {
    SCOPED_TRACE(timestamps ? "with timestamps" : "without timestamps");
    for (auto& geometry : geometriesOfEveryKind(sweepWithFrames(1)->descriptor(0))) {
      auto sweep = sweepWithFrames();
      if (timestamps)
        for (int i = 0; i < sweep->size(); ++i)
          sweep->setTimestamp(100.0 + 40.0 * i, i);
      // The pointer refers to the component held by the sweep, so the values set here are the ones
      // written, and they are compared again after loading.
      auto* metadata = sweep->components().getOrCreate<UltrasoundMetadata>();
      metadata->probe = "L12-5";
      metadata->frequency = 7.5;
      metadata->endDepth = 40.0;
      sweep->setFrameGeometry(*geometry);

      const ByteBuffer buffer = save(*sweep);
      // Timestamps add 256 to the block type: 28 + 256 = 284.
      EXPECT_EQ(u32At(buffer, kFirstBlock), timestamps ? 284u : 28u);
      // The current writer puts 255 in the legacy header, a code the reader takes as no geometry
      // (see the table in the next test). The geometry compared below must therefore come from the
      // stored component.
      EXPECT_EQ(legacyCodeIn(buffer), 255);

      auto loaded = load(buffer);
      ASSERT_TRUE(loaded);
      ASSERT_EQ(loaded->size(), 3);
      EXPECT_EQ(loaded->hasTimestamps(), timestamps);
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(loaded->descriptor(i), sweep->descriptor(i));
        EXPECT_EQ(std::memcmp(loaded->mem(i)->data(), sweep->mem(i)->data(), sweep->mem(i)->byteSize()), 0);
        EXPECT_TRUE(loaded->matrix(i).isApprox(sweep->matrix(i)));
        if (timestamps) {
          EXPECT_DOUBLE_EQ(loaded->timestamp(i), 100.0 + 40.0 * i);
        }
      }
      ASSERT_EQ(loaded->numTracking(), 1);
      EXPECT_EQ(loaded->tracking(0)->size(), 3);
      EXPECT_EQ(loaded->frameGeometry(), sweep->frameGeometry());
      EXPECT_EQ(loaded->frameGeometry().coordinateSystem(), geometry->coordinateSystem());
      const auto* loadedMetadata = loaded->components().get<UltrasoundMetadata>();
      ASSERT_NE(loadedMetadata, nullptr);
      EXPECT_EQ(*loadedMetadata, *metadata);
      // One geometry component, at set level.
      EXPECT_EQ(loaded->components().erase<FrameGeometryMetadata>(), 1u);
    }
  }
}

// Saves one sweep per row with only the header describing the geometry, then checks which kind it
// becomes and whether its angle was read in pixels or in millimetres.
TEST_F(SweepFileTest, LegacyGeometryCodesBecomeGeometries) {
  struct Case {
    int32_t code;
    double angle;
    const char* kind;  // expected kind; "default" = none from the header
    bool angleInMillimetres;
  };
  // The two rows with code 101 differ only in the sign of the angle: -30 gives 30 degrees measured
  // in pixels, +30 gives 30 degrees measured in millimetres. The convex rows show the same
  // pairing. Codes 255 and 104 yield no geometry even though the other header values are filled
  // in.
  const Case cases[] = {
    {101, -30.0, "sector", false}, {101, 30.0, "sector", true}, {0, 30.0, "convex", true},
    {-4, -20.0, "convex", false},  {50, 0.0, "linear", false},  {100, 0.0, "linear", false},
    {255, 30.0, "default", false}, {104, 30.0, "default", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << " angle " << c.angle);
    auto sweep = sweepWithFrames();
    Header h;
    h.geometry = c.code;
    h.centerX = 50.0;
    h.centerY = 80.0;  // the top row, counted from the bottom
    h.length1 = 10.0;
    h.length2 = 60.0;
    h.angle = c.angle;
    // The null block means no stored component can supply a geometry and hide what the header
    // produced.
    auto loaded = load(saveOld(*sweep, h, [] { return nullptr; }));
    ASSERT_TRUE(loaded);
    const FrameGeometry& g = loaded->frameGeometry();
    const std::string kind(c.kind);
    if (kind == "default") {
      // No legacy geometry: the sweep's own default, the whole frame.
      ASSERT_TRUE(g.isLinear());
      // 100 is the frame width in pixels; the same width in millimetres would be 50.
      EXPECT_EQ(g.asLinear()->width(), 100.0);
      continue;
    }
    ASSERT_EQ(g.coordinateSystem(), CoordinateSystem::Pixels);
    if (kind == "linear") {
      ASSERT_TRUE(g.isLinear());
      EXPECT_EQ(g.asLinear()->width(), 10.0);
      continue;
    }
    ASSERT_TRUE(kind == "sector" ? g.isSector() : g.isConvex());
    EXPECT_EQ(g.isSector(), kind == "sector");
    const auto pixelAngle = [](const FrameGeometry& f) {
      return f.isSector() ? f.asSector()->openingAngle() : f.asConvex()->openingAngle();
    };
    const double inMillimetres = pixelAngle(*g.convertTo(CoordinateSystem::Image));
    const double expected = std::abs(c.angle);
    if (c.angleInMillimetres) {
      EXPECT_NEAR(inMillimetres, expected, 1e-9);
      // The pixel angle has to be clearly different as well, otherwise a reader that ignored the
      // units could pass on the check above.
      EXPECT_GT(std::abs(pixelAngle(g) - expected), 1.0);
    } else {
      EXPECT_NEAR(pixelAngle(g), expected, 1e-9);
    }
  }
}

// The set becomes top-down only if the header's reference equals its centre row: with centerY at
// 80, a reference of 80 sets the property and 79 leaves it false.
TEST_F(SweepFileTest, LegacyLinearAtTheReferenceRowMarksTheSetTopDown) {
  for (const double reference : {80.0, 79.0}) {
    auto sweep = sweepWithFrames();
    // Stored as false first, so a true after loading can only come from the header.
    sweep->properties().setParam("topDown", false);
    Header h;
    h.geometry = 50;
    h.reference = reference;
    h.centerX = 50.0;
    h.centerY = 80.0;
    h.length1 = 10.0;
    h.length2 = 20.0;
    auto loaded = load(saveOld(*sweep, h, [] { return nullptr; }));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->properties().param<bool>("topDown", false), reference == 80.0);
  }
}

// Each case supplies a component block in an old layout and a check for the loaded sweep. Whatever
// the layout, exactly one geometry component must remain at set level.
TEST_F(SweepFileTest, OldComponentBlocksMigrateToOneSetLevelGeometry) {
  // Held by value, because the one-frame sweep it is taken from is gone after this statement.
  const ImageDescriptor desc = sweepWithFrames(1)->descriptor(0);
  // Two lambdas in the table refer to this geometry, one to store it and one to compare with it,
  // so it has to outlive the table.
  auto perFrame = FrameGeometryUtils::createLinear(CoordinateSystem::Image, desc, {2.0, 5.0}, 20.0, 10.0, 0.0, true);

  struct Case {
    const char* name;
    std::function<std::unique_ptr<Properties>()> block;
    std::function<void(const UltrasoundSweep&)> check;
  };
  const Case cases[] = {
    {"UltrasoundMetadata only, legacy keys",
     [] {
       auto p = std::make_unique<Properties>("DataComponentList");
       Properties* m = p->addSubProperties("UltrasoundMetadata");
       // In these blocks 0 stands for linear, whereas code 0 in the legacy header gives a convex
       // geometry. The two numberings must not be mixed.
       m->setParam("geometry", 0);
       m->setParam("imageWidth", 30.0);
       // This one value ends up in two places: as the depth of the geometry and as endDepth of the
       // metadata.
       m->setParam("depth", 16.0);
       m->setParam("probe", std::string("L7"));
       return p;
     },
     [](const UltrasoundSweep& s) {
       const FrameGeometry& g = s.frameGeometry();
       ASSERT_TRUE(g.isLinear());
       EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Image);
       EXPECT_DOUBLE_EQ(g.asLinear()->width(), 30.0);
       EXPECT_DOUBLE_EQ(g.depth(), 16.0);
       ASSERT_NE(s.components().get<UltrasoundMetadata>(), nullptr);
       EXPECT_EQ(s.components().get<UltrasoundMetadata>()->probe, "L7");
       EXPECT_DOUBLE_EQ(s.components().get<UltrasoundMetadata>()->endDepth, 16.0);
     }},
    {"vendor block",
     [] {
       auto p = std::make_unique<Properties>("DataComponentList");
       Properties* m = p->addSubProperties("CephasonicsMetadata");
       // Here 2 gives a convex geometry. The frequency moves into the general ultrasound metadata,
       // so nothing that reads the sweep needs to know the vendor's block.
       m->setParam("geometry", 2);
       m->setParam("convexRadius", 20.0);
       m->setParam("angle", 30.0);
       m->setParam("depth", 15.0);
       m->setParam("frequency", 3.5);
       return p;
     },
     [](const UltrasoundSweep& s) {
       const FrameGeometry& g = s.frameGeometry();
       ASSERT_TRUE(g.isConvex());
       EXPECT_DOUBLE_EQ(g.asConvex()->openingAngle(), 15.0);  // old blocks give the whole angle
       EXPECT_DOUBLE_EQ(g.asConvex()->shortRadius(), 20.0);
       ASSERT_NE(s.components().get<UltrasoundMetadata>(), nullptr);
       EXPECT_DOUBLE_EQ(s.components().get<UltrasoundMetadata>()->frequency, 3.5);
     }},
    {"width-0 linear means the whole image",
     [] {
       auto p = std::make_unique<Properties>("DataComponentList");
       Properties* m = p->addSubProperties("UltrasoundMetadata");
       // With no imageWidth given the linear geometry covers the whole frame, and the depth of 16
       // below gives way to the frame's own 20 mm.
       m->setParam("geometry", 0);
       m->setParam("depth", 16.0);
       m->setParam("indicatorPosition", 1);
       return p;
     },
     [](const UltrasoundSweep& s) {
       const FrameGeometry& g = s.frameGeometry();
       ASSERT_TRUE(g.isLinear());
       EXPECT_EQ(g.coordinateSystem(), CoordinateSystem::Image);
       EXPECT_DOUBLE_EQ(g.asLinear()->width(), 50.0);  // 100 px at 0.5 mm
       EXPECT_DOUBLE_EQ(g.depth(), 20.0);              // 80 px at 0.25 mm
       EXPECT_EQ(g.indicatorPos(), FrameGeometry::OrientationIndicatorPosition::Right);
     }},
    {"geometry stored per frame",
     [&perFrame] {
       auto p = std::make_unique<Properties>("DataComponentList");
       Properties* list = p->addSubProperties("ElementwiseDataComponentList");
       // Writes one entry per frame, but only the first holds a geometry; the other two components
       // are empty. Loading has to lift that one to the set and drop all three per-frame
       // components.
       for (int i = 0; i < 3; ++i) {
         FrameGeometryMetadata m;
         if (i == 0)
           m.setFrameGeometry(*perFrame);
         m.configuration(list->addSubProperties("Frame")->addSubProperties("FrameGeometryMetadata"));
       }
       return p;
     },
     [&perFrame](const UltrasoundSweep& s) {
       EXPECT_EQ(s.frameGeometry(), *perFrame);
       for (int i = 0; i < s.size(); ++i)
         EXPECT_EQ(s.elementwiseComponents(i).get<FrameGeometryMetadata>(), nullptr) << "frame " << i;
     }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sweep = sweepWithFrames();
    // The legacy header holds another geometry: the components win.
    Header h;
    // On its own this header would give a sector, which none of the checks accepts, so a reader
    // that preferred the header would fail every case.
    h.geometry = 101;
    h.centerX = 50.0;
    h.centerY = 80.0;
    h.length1 = 10.0;
    h.length2 = 60.0;
    h.angle = 20.0;
    auto loaded = load(saveOld(*sweep, h, c.block));
    ASSERT_TRUE(loaded);
    c.check(*loaded);
    // The erase call returns how many components it removed, so 1 rules out both a lost geometry
    // and a duplicate.
    EXPECT_EQ(loaded->components().erase<FrameGeometryMetadata>(), 1u);
  }
}

// Loading a set marked as stored upside down must mirror pixels and geometry together; mirroring
// only one would place the geometry over the wrong rows.
TEST_F(SweepFileTest, StoredUpsideDownFlipsFramesAndGeometry) {
  auto sweep = sweepWithFrames(1);
  auto* pixels = static_cast<unsigned char*>(sweep->mem(0)->data());
  // Fills each row with its own index, 100 one-byte pixels per row. After the flip row 0 holds 79
  // and row 79 holds 0.
  for (int y = 0; y < 80; ++y)
    std::memset(pixels + y * 100, y, 100);
  auto geometry =
    FrameGeometryUtils::createConvex(CoordinateSystem::Image, sweep->descriptor(0), {1.0, 3.0}, 30.0, 5.0, 15.0, false);
  sweep->setFrameGeometry(*geometry);
  sweep->properties().setParam(VelkaronFilePlugin::kStoredUpsideDownProperty, true);

  auto loaded = load(save(*sweep));
  ASSERT_TRUE(loaded);
  const auto* rows = static_cast<const unsigned char*>(loaded->mem(0)->data());
  EXPECT_EQ(rows[0], 79);
  EXPECT_EQ(rows[79 * 100], 0);
  const FrameGeometry& g = loaded->frameGeometry();
  ASSERT_TRUE(g.isConvex());
  EXPECT_TRUE(g.isTopDown());
  // Only the vertical part changes sign, from 3 to -3. The sideways offset and the opening angle
  // stay as they were.
  EXPECT_TRUE(g.offset().isApprox(Eigen::Vector2d(1.0, -3.0)));
  EXPECT_DOUBLE_EQ(g.asConvex()->openingAngle(), 30.0);
  // The mark has to go once the flip is done, or saving and loading the result would turn it over
  // again.
  EXPECT_FALSE(loaded->properties().hasParam(VelkaronFilePlugin::kStoredUpsideDownProperty));
}

// Frames in their prescan layout keep the fan's descriptor beside the prescan one.
TEST_F(SweepFileTest, PrescanSweepKeepsItsFanDescriptor) {
  auto sweep = sweepWithFrames(2);
  sweep->components().getOrCreate<UltrasoundMetadata>()->scanConverted = false;
  // Differs from the 100 x 80 frames in size and spacing, so mistaking one descriptor for the
  // other is noticed.
  ImageDescriptor fan(PixelType::UByte, 300, 250);
  fan.setSpacing({0.2, 0.2, 1.0}, true);
  sweep->setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Image, fan, {0.0, -20.0}, 30.0, 10.0,
                                                           45.0, true));
  auto loaded = load(save(*sweep));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->frameGeometry().imgDesc(), fan);
  EXPECT_EQ(loaded->frameGeometry().imgDescPrescan(), sweep->descriptor(0));
}

TEST_F(SweepFileTest, EmptySweepLoadsBack) {
  UltrasoundSweep sweep;
  sweep.setName("empty");
  auto loaded = load(save(sweep));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 0);
  EXPECT_EQ(loaded->name(), "empty");
}

// Accepted types are 28 with 64, 256 or both added: 92, 284 and 348. Other types, and type 28 with
// a second argument of 0, give no instance.
TEST(SweepVelkaronFilePlugin, BlockTypes) {
  SweepVelkaronFilePlugin plugin;
  EXPECT_EQ(plugin.loadInstance(29, 1), nullptr);
  EXPECT_EQ(plugin.loadInstance(28, 0), nullptr);
  EXPECT_EQ(plugin.loadInstance(24, 1), nullptr);
  for (unsigned int type : {28u, 92u, 284u, 348u}) {
    std::unique_ptr<Data> item = plugin.loadInstance(type, 1);
    ASSERT_NE(dynamic_cast<UltrasoundSweep*>(item.get()), nullptr) << type;
    EXPECT_FALSE(static_cast<UltrasoundSweep*>(item.get())->properties().hasParam("topDown"));
    // The plug-in remembers the type of the instance it created last, so this holds only right
    // after the matching loadInstance call.
    EXPECT_EQ(plugin.blockType(), type);
  }
  SharedImageSet plain;
  // A type of 0 means the plug-in does not take the data; both a plain image set and a null
  // pointer get that answer.
  EXPECT_EQ(plugin.saveType(&plain), 0u);
  EXPECT_EQ(plugin.saveType(nullptr), 0u);
}

// A target that is not an ultrasound sweep, null included, must give a non-zero result instead of
// a silent success. Saving a plain image set follows the same rule.
TEST(SweepVelkaronFilePlugin, FailedReadIsNotReportedAsLoaded) {
  SweepVelkaronFilePlugin plugin;
  std::istringstream in("whatever");
  SharedImageSet plain;
  EXPECT_NE(plugin.load(28, &plain, in, nullptr), 0);
  EXPECT_NE(plugin.load(28, nullptr, in, nullptr), 0);
  std::ostringstream out;
  EXPECT_NE(plugin.save(&plain, out, nullptr), 0);
}

TEST_F(SweepFileTest, DamagedFilesGiveClearErrors) {
  const ByteBuffer good = save(*sweepWithFrames());
  // Passes only if loading throws a runtime_error whose message holds both the name of the source,
  // "<memory>" for a buffer, and the expected text. An exception of another type is not caught
  // here and fails the test.
  const auto loadFails = [](const ByteBuffer& b, const std::string& expected) {
    try {
      VelkaronFile::load(ByteBufferView(b.data(), b.size()));
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("<memory>"), std::string::npos) << message;
      EXPECT_NE(message.find(expected), std::string::npos) << message;
    }
  };

  ByteBuffer truncated(ByteBufferView(good.data(), good.size() - 100));
  loadFails(truncated, "the file is cut off or damaged");

  // A block that says it is longer than the file.
  ByteBuffer longer(ByteBufferView(good.data(), good.size()));
  // Both size fields grow by the same 64 bytes, so they still agree with each other and only the
  // end of the file contradicts them.
  putU64At(longer, kFirstBlock + 16, u64At(good, kFirstBlock + 16) + 64);
  putU64At(longer, kFirstBlock + 24, u64At(good, kFirstBlock + 24) + 64);
  loadFails(longer, "the file is cut off or damaged");

  // A block that says it is shorter: its content is cut off inside.
  ByteBuffer shorter(ByteBufferView(good.data(), good.size()));
  // Now the file is long enough but the block ends 64 bytes too soon, so the reader runs out
  // inside the content and reports a different error than for a short file.
  putU64At(shorter, kFirstBlock + 16, u64At(good, kFirstBlock + 16) - 64);
  putU64At(shorter, kFirstBlock + 24, u64At(good, kFirstBlock + 24) - 64);
  loadFails(shorter, "are left");
}

// A fan geometry holding a number that is not finite places no pixel (the simulation along it
// gave black frames, the compounding a volume of no size): the reader refuses it, as it refuses
// tracking that is not finite, naming the key and where the geometry is stored; the sweep's
// writer refuses it in the same words, so only a writer without that rule makes such a file.
TEST_F(SweepFileTest, FanGeometriesThatAreNotFiniteAreRefusedNamingKeyAndFrame) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  // Turns a change to a valid convex geometry into a function that builds the spoiled one. The
  // inner lambda copies the change, because the reference parameter is gone by the time the table
  // is used.
  const auto convexWith = [](const std::function<void(FrameGeometryConvex&)>& spoil) {
    return [spoil](const ImageDescriptor& desc) {
      auto convex = FrameGeometryUtils::createConvex(CoordinateSystem::Image, desc, {0.0, 1.0}, 25.0, 10.0, 18.0, true);
      spoil(*convex);
      return std::unique_ptr<FrameGeometry>(std::move(convex));
    };
  };
  const struct {
    const char* name;
    std::function<std::unique_ptr<FrameGeometry>(const ImageDescriptor&)> geometry;
    int frame;  // -1: stored for the whole sweep
    const char* error;
  } cases[] = {
    {"long radius", convexWith([&](FrameGeometryConvex& g) { g.setLongRadius(nan); }), -1,
     "data component 'FrameGeometryMetadata' of the image set: the frame geometry is refused: the longRadius is not "
     "finite (nan)"},
    {"opening angle", convexWith([&](FrameGeometryConvex& g) { g.setOpeningAngle(infinity); }), -1,
     "the openingAngle is not finite (inf)"},
    {"offset", convexWith([&](FrameGeometryConvex& g) { g.setOffset({0.0, -infinity}); }), -1,
     "the offset is not finite (0 -inf)"},
    {"depth of a frame's own geometry",
     [&](const ImageDescriptor& desc) {
       auto linear = FrameGeometryUtils::createLinear(CoordinateSystem::Image, desc, {1.0, 2.0}, 30.0, 15.0, 5.0, false);
       linear->setDepth(nan);
       return std::unique_ptr<FrameGeometry>(std::move(linear));
     },
     2, "data component 'FrameGeometryMetadata' of frame 2: the frame geometry is refused: the depth is not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sweep = sweepWithFrames();
    FrameGeometryMetadata component;
    component.setFrameGeometry(c.geometry(sweep->descriptor(0)));
    if (c.frame < 0)
      sweep->setFrameGeometry(c.geometry(sweep->descriptor(0)));
    else
      sweep->elementwiseComponents(c.frame).add(component.clone());
    // The regular writer must refuse the sweep with the same text that the reader gives for the
    // old-style file below.
    EXPECT_THAT([&] { save(*sweep); }, ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(c.error)));

    // The component stored where the sweep keeps it: for the whole sweep, or in its frame's block.
    const auto stored = [&] {
      auto block = std::make_unique<Properties>("DataComponentList");
      Properties* owner = block.get();
      if (c.frame >= 0) {
        Properties* frames = block->addSubProperties(TrackedImageSetVelkaronFilePlugin::kElementwiseComponentsName);
        // A frame is identified by the position of its entry, so the entries before it are needed
        // even though they stay empty. For frame 2 this adds three, and the owner ends up as the
        // third.
        for (int f = 0; f <= c.frame; ++f)
          owner = frames->addSubProperties("Frame");
      }
      component.configuration(owner->addSubProperties(component.id()));
      return block;
    };
    // The old-style writer skips the storability check, which is what lets the bad number get into
    // a file at all.
    const ByteBuffer buffer = saveOld(*sweep, Header(), stored);
    EXPECT_THAT([&] { VelkaronFile::load(ByteBufferView(buffer.data(), buffer.size())); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(c.error)));
  }

  // The oldest files keep their fan in the block's header.
  auto sweep = sweepWithFrames();
  Header h;
  h.geometry = 0;
  h.centerX = 50.0;
  h.centerY = 80.0;
  h.length1 = 10.0;
  // For this convex header the second length becomes the long radius, the name the error reports.
  h.length2 = nan;
  h.angle = 30.0;
  const ByteBuffer old = saveOld(*sweep, h, [] { return nullptr; });
  EXPECT_THAT([&] { VelkaronFile::load(ByteBufferView(old.data(), old.size())); },
              ::testing::ThrowsMessage<std::runtime_error>(
                ::testing::HasSubstr("the geometry of the image-set header is refused: the longRadius is not finite")));
}

// What a block's legacy header said is kept by sweep address until its custom properties
// are loaded. A load that fails in between must not hand it to a later sweep that happens to
// get the same address.
TEST(SweepVelkaronFilePlugin, LegacyGeometryOfAnAbandonedLoadDoesNotReachTheNextSweep) {
  auto source = sweepWithFrames(1);
  OldStyleWriter oldWriter;
  oldWriter.header.geometry = 101;
  oldWriter.header.centerX = 50.0;
  oldWriter.header.centerY = 80.0;
  oldWriter.header.length1 = 10.0;
  oldWriter.header.length2 = 60.0;
  oldWriter.header.angle = 30.0;
  std::ostringstream legacyBlock;
  ASSERT_EQ(oldWriter.save(source.get(), legacyBlock, nullptr), 0);
  SweepVelkaronFilePlugin plugin;
  std::ostringstream plainBlock;
  ASSERT_EQ(plugin.save(source.get(), plainBlock, nullptr), 0);

  // Both sweeps are built in this one buffer, which guarantees them the same address. Two heap
  // objects might share an address or not, and the test would then prove nothing.
  alignas(UltrasoundSweep) unsigned char storage[sizeof(UltrasoundSweep)];
  auto* first = new (storage) UltrasoundSweep;
  std::istringstream legacyIn(legacyBlock.str());
  ASSERT_EQ(plugin.load(28, first, legacyIn, nullptr), 0);
  first->~UltrasoundSweep();  // abandoned before its custom properties

  auto* second = new (storage) UltrasoundSweep;
  std::istringstream plainIn(plainBlock.str());
  ASSERT_EQ(plugin.load(28, second, plainIn, nullptr), 0);
  // An empty list completes the second load without offering a geometry, so any leftover from the
  // first sweep would be applied here and show up as a sector.
  Properties none("DataComponentList");
  EXPECT_TRUE(plugin.loadCustomProperties(second, &none));
  EXPECT_TRUE(second->frameGeometry().isLinear());
  second->~UltrasoundSweep();
}

// Checks that the file plug-in is registered exactly as long as the factory lives. No fixture is
// used, since its own plug-in would give type 28 throughout.
TEST(SweepVelkaronFilePlugin, AlgorithmFactoryRegistersAndRemovesTheFilePlugin) {
  auto sweep = sweepWithFrames(1);
  // Saves the sweep again on every call, so the type returned reflects the plug-ins registered at
  // that moment.
  const auto savedType = [&] {
    ByteBuffer buffer;
    VelkaronFile(buffer).save(DataList{sweep.get()});
    return u32At(buffer, kFirstBlock);
  };
  EXPECT_EQ(savedType(), TrackedImageSetVelkaronFilePlugin::kTrackedImageSetBlockType);
  {
    // The inner scope matters: the factory's destructor has to run before the last check, which
    // expects the general block type again.
    USAlgorithmFactory factory;
    EXPECT_EQ(savedType(), 28u);
  }
  EXPECT_EQ(savedType(), TrackedImageSetVelkaronFilePlugin::kTrackedImageSetBlockType);
}

}  // namespace
}  // namespace Velkaron::US
