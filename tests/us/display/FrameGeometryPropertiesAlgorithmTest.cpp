#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/VelkaronFile.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/plugin/USPlugin.h"
#include "us/scanconversion/SweepCroppingAlgorithm.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;
using Mode = FrameGeometryPropertiesAlgorithm::FanMode;

namespace {

// Frames whose two float channels hold each pixel's own column and row (plus one), so a cropped
// frame tells which pixels it kept, and no pixel starts at 0.
std::unique_ptr<SharedImage> numberedFrame(int w, int h) {
  auto image = std::make_unique<TypedImage<float>>(w, h, 1, 2);
  image->setSpacing(Eigen::Vector3d(0.2, 0.3, 1.0), true);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      image->at(x, y, 0, 0) = static_cast<float>(x + 1);
      image->at(x, y, 0, 1) = static_cast<float>(y + 1);
    }
  return std::make_unique<SharedImage>(std::move(image));
}

std::unique_ptr<UltrasoundSweep> sweepWithFan(int w, int h, int frames, bool wholeImageFan) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (int f = 0; f < frames; ++f)
    sweep->add(numberedFrame(w, h));
  const ImageDescriptor& desc = sweep->descriptor(0);
  if (wholeImageFan)
    sweep->setFrameGeometry(FrameGeometryUtils::entireImage(desc));
  else
    sweep->setFrameGeometry(
        FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, desc, {w / 2.0 + 1.5, 3.0}, 40, 10, 0.8 * h, true));
  return sweep;
}

float pixelValue(const SharedImage& frame, int x, int y, int channel = 0) {
  return static_cast<const TypedImage<float>&>(*frame.mem()).at(x, y, 0, channel);
}

}  // namespace

TEST(FrameGeometryPropertiesAlgorithm, RefusesListsItCannotWorkOn) {
  const auto sweep = sweepWithFan(20, 10, 1, true);
  SharedImageSet plain;
  plain.add(numberedFrame(20, 10));
  EXPECT_EQ(Velkaron::Test::runtimeErrorMessage([] { FrameGeometryPropertiesAlgorithm a({}); }),
            "List of images for frame geometry properties is empty");
  EXPECT_EQ(Velkaron::Test::runtimeErrorMessage([&] { FrameGeometryPropertiesAlgorithm a({sweep.get(), &plain}); }),
            "Input image for FrameGeometryPropertiesAlgorithm has no frame geometry");
  EXPECT_FALSE(FrameGeometryPropertiesAlgorithm::createCompatible(DataList(), nullptr));
  EXPECT_FALSE(FrameGeometryPropertiesAlgorithm::createCompatible(DataList({sweep.get(), &plain}), nullptr));
  Algorithm* created = nullptr;
  ASSERT_TRUE(FrameGeometryPropertiesAlgorithm::createCompatible(DataList({sweep.get()}), &created));
  const std::unique_ptr<Algorithm> owned(created);
  EXPECT_EQ(static_cast<FrameGeometryPropertiesAlgorithm*>(created)->images().front(), sweep.get());
}

// Mode 1 toggles on frame 0: one mask object shared by every frame, and off again.
TEST(FrameGeometryPropertiesAlgorithm, MaskFanTogglesOneSharedMask) {
  const auto sweep = sweepWithFan(30, 20, 3, false);
  FrameGeometryPropertiesAlgorithm algorithm({sweep.get()});
  algorithm.applyFan(Mode::MaskFan);
  ASSERT_NE(sweep->mask(0), nullptr);
  EXPECT_NE(dynamic_cast<const FanMask*>(sweep->mask(0)), nullptr);
  EXPECT_EQ(sweep->mask(1), sweep->mask(0));
  EXPECT_EQ(sweep->mask(2), sweep->mask(0));
  EXPECT_EQ(algorithm.fanMode.value(), Mode::MaskFan);

  algorithm.compute();  // the stored mode again: off
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sweep->mask(i), nullptr) << "frame " << i;

  // Only frame 0 masked: the toggle removes, it does not add.
  sweep->setMask(std::make_shared<const FanMask>(sweep->frameGeometry()), 0);
  algorithm.applyFan(Mode::MaskFan);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(sweep->mask(i), nullptr) << "frame " << i;
}

// Cropping to the fan keeps every pixel whose centre the fan holds, crops nothing of a fan that
// fills the frame, and a second crop changes nothing.
TEST(FrameGeometryPropertiesAlgorithm, CropFanKeepsEveryFanPixelAndCropsOnlyOnce) {
  const auto filled = sweepWithFan(40, 30, 2, true);
  FrameGeometryPropertiesAlgorithm({filled.get()}).applyFan(Mode::CropFan);
  EXPECT_EQ(filled->get(0)->width(), 40);
  EXPECT_EQ(filled->get(0)->height(), 30);

  const auto sweep = sweepWithFan(60, 40, 2, false);
  const FanMask before(sweep->frameGeometry());
  FrameGeometryPropertiesAlgorithm algorithm({sweep.get()});
  algorithm.applyFan(Mode::CropFan);
  const SharedImage& cropped = *sweep->get(1);
  ASSERT_LT(cropped.width(), 60);
  const int firstColumn = static_cast<int>(pixelValue(cropped, 0, 0, 0)) - 1;
  const int firstRow = static_cast<int>(pixelValue(cropped, 0, 0, 1)) - 1;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) {
      if (!before.maskValue({x, y, 0}, Eigen::Vector4f::Zero()))
        continue;
      const int cx = x - firstColumn, cy = y - firstRow;
      ASSERT_TRUE(cx >= 0 && cy >= 0 && cx < cropped.width() && cy < cropped.height())
          << "fan pixel (" << x << ", " << y << ") was cropped";
      ASSERT_EQ(pixelValue(cropped, cx, cy, 0), x + 1);
    }

  const int width = cropped.width(), height = cropped.height();
  algorithm.applyFan(Mode::CropFan);
  EXPECT_EQ(sweep->get(1)->width(), width);
  EXPECT_EQ(sweep->get(1)->height(), height);
}

TEST(FrameGeometryPropertiesAlgorithm, CropMarginsFromTheFanBox) {
  // A whole-frame fan reaches from -0.5 to size - 0.5 in pixel coordinates: no margins, where
  // removing size - floor(max) pixels at the high side would cut the last column and row.
  ImageDescriptor desc(PixelType::UByte, 100, 80);
  desc.setSpacing({0.5, 0.25, 1.0}, true);
  Eigen::Vector2i lower, upper;
  FrameGeometryPropertiesAlgorithm::fanCropMargins(*FrameGeometryUtils::entireImage(desc), {100, 80}, lower, upper);
  EXPECT_EQ(lower, Eigen::Vector2i(0, 0));
  EXPECT_EQ(upper, Eigen::Vector2i(0, 0));

  // The same fan on larger frames: the margins are what lies beyond it.
  FrameGeometryPropertiesAlgorithm::fanCropMargins(*FrameGeometryUtils::entireImage(desc), {110, 95}, lower, upper);
  EXPECT_EQ(upper, Eigen::Vector2i(10, 15));
}

// Mode 3: zero outside the fan in every channel of every frame, at least 1 inside.
TEST(FrameGeometryPropertiesAlgorithm, MaskZeroBlanksOutsideAndLiftsInside) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  for (int f = 0; f < 2; ++f) {
    auto image = std::make_unique<TypedImage<uint8_t>>(30, 20);  // all 0, also inside the fan
    sweep->add(std::make_unique<SharedImage>(std::move(image)));
  }
  sweep->setFrameGeometry(FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, sweep->descriptor(0), {16.5, 3.0},
                                                           40, 10, 16, true));
  const FanMask fan(sweep->frameGeometry());
  static_cast<TypedImage<uint8_t>&>(*sweep->get(1)->mem()).at(0, 0) = 200;  // outside the fan
  FrameGeometryPropertiesAlgorithm({sweep.get()}).applyFan(Mode::MaskZero);
  int inside = 0;
  for (int f = 0; f < 2; ++f)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 30; ++x) {
        const uint8_t value = static_cast<const TypedImage<uint8_t>&>(*sweep->get(f)->mem()).at(x, y);
        const bool inFan = fan.maskValue({x, y, 0}, Eigen::Vector4f::Zero()) != 0;
        inside += inFan;
        ASSERT_EQ(value, inFan ? 1 : 0) << "frame " << f << " pixel (" << x << ", " << y << ")";
      }
  EXPECT_GT(inside, 0);
}

// The stored block: "frameGeometry" (or the older "Geometry", which wins), "topDown" into the
// sets' properties, "applyFan" only when not 0; the configuration describes the first set.
TEST(FrameGeometryPropertiesAlgorithm, ConfigurationRoundTripsAndDescribesTheFirstSet) {
  const auto first = sweepWithFan(60, 40, 1, false);
  const auto second = sweepWithFan(60, 40, 1, true);
  second->properties().addSubProperties("MetaData");
  FrameGeometryPropertiesAlgorithm algorithm({first.get(), second.get()});

  Properties written;
  algorithm.configuration(&written);
  EXPECT_FALSE(written.hasParam("applyFan"));
  ASSERT_NE(written.subProperties("frameGeometry"), nullptr);

  // A geometry stored for frames of another size takes the set's own descriptor.
  Properties block;
  FrameGeometryMetadata stored;
  ImageDescriptor otherSize(PixelType::Float, 90, 70, 1, 2);
  otherSize.setSpacing({0.2, 0.3, 1.0}, true);
  stored.setFrameGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Pixels, otherSize, {45, 2}, 50, 60, 0, true));
  stored.configuration(block.addSubProperties("frameGeometry"));
  block.setParam("topDown", true);
  block.setParam("applyFan", 1);
  int signals = 0;
  algorithm.fanMode.signalChanged.connect([&] { ++signals; });
  algorithm.configure(&block);
  for (const UltrasoundSweep* set : {first.get(), second.get()}) {
    const FrameGeometry& g = set->frameGeometry();
    EXPECT_NE(g.asLinear(), nullptr);
    EXPECT_EQ(g.imgDesc(), set->descriptor(0));
    EXPECT_TRUE(set->properties().param<bool>("topDown", false));
  }
  EXPECT_TRUE(second->properties().subProperties("MetaData")->param<bool>("topDown", false));
  EXPECT_EQ(first->properties().subProperties("MetaData"), nullptr);
  EXPECT_EQ(algorithm.fanMode.value(), Mode::MaskFan);
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(first->mask(0), nullptr) << "configure applies no fan";

  // "Geometry" wins over "frameGeometry".
  Properties legacy = block;
  Properties* geometry = legacy.addSubProperties("Geometry");
  geometry->setParam("linear", 0);
  geometry->setParam("geometry", 1);
  geometry->setParam("centerX", 30.0);
  geometry->setParam("centerY", 45.0);
  geometry->setParam("length1", 10.0);
  geometry->setParam("length2", 35.0);
  geometry->setParam("angle", 50.0);
  algorithm.configure(&legacy);
  EXPECT_NE(first->frameGeometry().asConvex(), nullptr);

  Properties again;
  algorithm.configuration(&again);
  EXPECT_EQ(again.param<int>("applyFan", 0), 1);
  EXPECT_TRUE(again.param<bool>("topDown", false));
  Properties absent;
  algorithm.configure(&absent);
  EXPECT_EQ(algorithm.fanMode.value(), Mode::MaskFan) << "a block without \"applyFan\" keeps the mode";
}

// Prescan frames keep the fan image the block gives them: declared with "scanConverted" false
// (which the sets' metadata then says), or evident from their size, which is the block's
// prescan layout and not its fan image (with a warning that they are not declared).
TEST(FrameGeometryPropertiesAlgorithm, PrescanFramesKeepTheFanImageOfTheBlock) {
  ImageDescriptor fan(PixelType::UByte, 300, 200);
  fan.setSpacing({0.25, 0.25, 1.0}, true);
  ImageDescriptor prescan(PixelType::UByte, 60, 40);
  prescan.setSpacing({0.5, 0.1, 1.0}, true);
  auto geometry = FrameGeometryUtils::createConvex(CoordinateSystem::Image, fan, {0, -20}, 30, 10, 50, true);
  geometry->setImgDescPrescan(prescan);
  Properties block;
  FrameGeometryMetadata stored;
  stored.setFrameGeometry(std::move(geometry));
  stored.configuration(block.addSubProperties("frameGeometry"));

  const struct {
    const char* name;
    Eigen::Vector2i frames;
    std::optional<bool> scanConverted;
    bool warns;
  } cases[] = {
    {"declared prescan", {60, 40}, false, false},
    {"prescan by size", {60, 40}, std::nullopt, true},
    {"declared, another prescan size", {64, 48}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = std::make_unique<UltrasoundSweep>();
    set->add(std::make_shared<SharedImage>(std::make_unique<TypedImage<float>>(c.frames.x(), c.frames.y())));
    FrameGeometryPropertiesAlgorithm algorithm({set.get()});
    Properties p = block;
    if (c.scanConverted)
      p.setParam("scanConverted", *c.scanConverted);
    Log::Capture log;
    algorithm.configure(&p);
    const FrameGeometry& g = set->frameGeometry();
    EXPECT_EQ(g.imgDesc().dimensions(), fan.dimensions());
    EXPECT_EQ(g.imgDesc().pixelType(), PixelType::Float) << "the fan image has the frames' type";
    EXPECT_EQ(g.imgDescPrescan().dimensions(), Eigen::Vector3i(c.frames.x(), c.frames.y(), 1));
    if (c.frames == Eigen::Vector2i(60, 40)) {
      EXPECT_TRUE(g.imgDescPrescan().isMetric()) << "the block's prescan spacing outlives frames without one";
    }
    EXPECT_EQ(log.contains("\"scanConverted\" to false to declare them prescan"), c.warns);
    const auto* metadata = set->components().get<UltrasoundMetadata>();
    if (c.scanConverted) {
      ASSERT_TRUE(metadata);
      EXPECT_FALSE(metadata->scanConverted);
    }
  }
}

TEST(FrameGeometryPropertiesAlgorithm, RegisteredUnderItsMenuPath) {
  USAlgorithmFactory factory;
  const AlgorithmFactory::Descriptor* entry = factory.algorithmDescriptor("US.FrameGeometryProperties");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->menuPath, "Ultrasound;Frame Geometry Properties");
  EXPECT_EQ(entry->attributes.value(), 4u);
}

// The host's command line crops a saved sweep to its fan in place, as the panel's "Crop" does.
TEST(FrameGeometryPropertiesAlgorithm, CommandLineCropsToTheFanInPlace) {
  Velkaron::Test::TemporarySettings settings;
  const std::filesystem::path folder = settings.folder();
  USPlugin plugin;  // saves sweeps as sweeps
  ASSERT_EQ(plugin.init(), 0);
  const auto saved = sweepWithFan(60, 40, 2, false);
  VelkaronFile((folder / "sweep.vkf").string()).save(DataList{saved.get()});
  FrameGeometryPropertiesAlgorithm({saved.get()}).applyFan(Mode::CropFan);

  // "type" is the parameter, "applyFan" the stored key of the same mode.
  for (const char* setting : {"type=2", "applyFan=2"}) {
    const auto run = Velkaron::Test::runVelkaron(folder, "run US.FrameGeometryProperties '" +
                                                             (folder / "sweep.vkf").string() + "' --set " + setting +
                                                             " --in-place -o '" + (folder / "cropped.vkf").string() + "'");
    ASSERT_EQ(run.exitCode, 0) << setting << ": " << run.err;
    OwningDataList out = VelkaronFile((folder / "cropped.vkf").string()).load();
    ASSERT_EQ(out.size(), 1u);
    const auto* cropped = dynamic_cast<UltrasoundSweep*>(out[0]);
    ASSERT_NE(cropped, nullptr);
    ASSERT_EQ(cropped->size(), 2);
    EXPECT_EQ(cropped->get(1)->width(), saved->get(1)->width()) << setting;
    EXPECT_EQ(cropped->get(1)->height(), saved->get(1)->height()) << setting;
    EXPECT_LT(cropped->get(1)->width(), 60) << setting;
    EXPECT_EQ(pixelValue(*cropped->get(1), 0, 0, 0), pixelValue(*saved->get(1), 0, 0, 0)) << setting;
  }
}
