/*
 * Checks how SweepPropertiesAlgorithm edits frame size, fan, calibration and masks on one or
 * several sweeps at once. Tests start from small synthetic sweeps built by propertiesSweep, change
 * them through direct calls, a property block or the host's command line, and compare the sweep
 * itself, the written configuration and the captured log. The calibration contains a rotation, so
 * expected shifts are written as products on its right side. Size, stretch and height shift act
 * during configure, whereas a configured fan mode waits for compute. Two parameterised suites
 * cover which sweeps may be edited together and how stretch factors are handled.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/plugin/USPlugin.h"
#include "us/processing/SweepPropertiesAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

using PropertiesFanMode = SweepPropertiesAlgorithm::FanMode;
using Velkaron::Test::translationMatrix;

// A calibration with a rotation, so that C * T and T * C differ.
const Eigen::Matrix4d kRotatedCalibration = Testing::pose(Testing::uprightRotation(), Eigen::Vector3d(1, 2, 3));

// 100 x 80 pixels of 0.5 mm: frames 50 x 40 mm, whose value is the frame number plus one.
std::unique_ptr<UltrasoundSweep> propertiesSweep(int frames = 3, std::unique_ptr<FrameGeometry> fan = nullptr) {
  Testing::SyntheticSweepSpec spec;
  for (int f = 0; f < frames; ++f)
    spec.poses.push_back(Testing::pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, f)));
  // Without a fan argument a null pointer goes in, and the crop test relies on the resulting fan
  // filling the whole frame.
  spec.fan = std::move(fan);
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  // Set after the sweep is built, so expected calibrations can be written as kRotatedCalibration
  // times a translation.
  sweep->tracking(-1)->setCalibration(kRotatedCalibration);
  return sweep;
}

// The descriptor repeats the 100 x 80 pixels and 0.5 mm of propertiesSweep. The fan is given in
// pixel coordinates, so the two must be changed together or it no longer fits the frames.
std::unique_ptr<FrameGeometry> convexFanOfPropertiesSweep() {
  ImageDescriptor desc(PixelType::UByte, 100, 80);
  desc.setSpacing({0.5, 0.5, 1.0}, true);
  return FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, desc, {51.5, 4.0}, 40, 10, 60, true);
}

// One edit to an otherwise identical second sweep, and whether the pair may still be opened
// together. The name also becomes the suffix of the generated test, so it has to be unique and may
// hold only letters and digits.
struct SweepPropertiesCompatibilityCase {
  const char* name;
  std::function<void(UltrasoundSweep& second)> change;
  bool compatible;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages; its fallback for such a struct is a dump of raw bytes.
void PrintTo(const SweepPropertiesCompatibilityCase& c, std::ostream* os) { *os << c.name; }

class SweepPropertiesCompatibility : public ::testing::TestWithParam<SweepPropertiesCompatibilityCase> {};

// A second sweep is edited alongside the first only when tracking, timing, frame layout,
// spacing and fan kind agree.
TEST_P(SweepPropertiesCompatibility, SecondSweepAgreesWithTheFirst) {
  const auto first = propertiesSweep();
  const auto second = propertiesSweep();
  GetParam().change(*second);
  // Starts as null, so the check in the refused branch shows that no algorithm was handed out.
  Algorithm* created = nullptr;
  EXPECT_EQ(SweepPropertiesAlgorithm::createCompatible(DataList({first.get(), second.get()}), &created),
            GetParam().compatible);
  // Takes ownership before the assertions below, because a failing ASSERT returns from the test at
  // once and would otherwise leak the algorithm.
  const std::unique_ptr<Algorithm> owned(created);
  if (GetParam().compatible) {
    auto* algorithm = dynamic_cast<SweepPropertiesAlgorithm*>(created);
    ASSERT_NE(algorithm, nullptr);
    // Compares pointers, so the algorithm must work on the given sweeps themselves, in the given
    // order, with the first one acting as the main sweep.
    EXPECT_EQ(algorithm->sweeps(), (std::vector<UltrasoundSweep*>{first.get(), second.get()}));
    EXPECT_EQ(algorithm->sweep(), first.get());
  } else {
    EXPECT_EQ(created, nullptr);
  }
}

// Only "Alike" and "OtherPoses" are accepted: tracking matrices may differ as long as the layout
// agrees. In "OtherSpacing" the pixel counts stay the same, but 41 mm over 80 rows gives 0.5125 mm
// instead of 0.5 mm.
INSTANTIATE_TEST_SUITE_P(
    Cases, SweepPropertiesCompatibility,
    ::testing::Values(
        SweepPropertiesCompatibilityCase{"Alike", [](UltrasoundSweep&) {}, true},
        SweepPropertiesCompatibilityCase{"OtherPoses",
                          [](UltrasoundSweep& s) { s.tracking(-1)->setRawMatrix(0, translationMatrix(5, 0, 0)); }, true},
        SweepPropertiesCompatibilityCase{"SecondTracking", [](UltrasoundSweep& s) { s.addTracking(std::make_unique<TrackingSequence>()); },
                          false},
        SweepPropertiesCompatibilityCase{"FrameTimestamps", [](UltrasoundSweep& s) {
                            for (int f = 0; f < s.size(); ++f)
                              s.setTimestamp(f, f);
                          }, false},
        SweepPropertiesCompatibilityCase{"TrackingTimestamps", [](UltrasoundSweep& s) {
                            for (int f = 0; f < s.tracking(-1)->size(); ++f)
                              s.tracking(-1)->setTimestamp(f, f);
                          },
                          false},
        SweepPropertiesCompatibilityCase{"OtherSpacing", [](UltrasoundSweep& s) { s.setSize(50, 41, true); }, false},
        SweepPropertiesCompatibilityCase{"OtherFrameSize",
                          [](UltrasoundSweep& s) {
                            // The second sweep ends up with a single frame of 100 x 81 pixels
                            // against three of 100 x 80, so the frame count differs along with the
                            // height.
                            s.clear();
                            s.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(100, 81)));
                          },
                          false},
        SweepPropertiesCompatibilityCase{"OtherFanKind", [](UltrasoundSweep& s) { s.setFrameGeometry(convexFanOfPropertiesSweep()); },
                          false},
        SweepPropertiesCompatibilityCase{"NoFrames", [](UltrasoundSweep& s) { s.clear(); }, false}),
    [](const ::testing::TestParamInfo<SweepPropertiesCompatibilityCase>& info) { return std::string(info.param.name); });

TEST(SweepPropertiesAlgorithm, RefusesWhatIsNotAListOfSweeps) {
  const auto sweep = propertiesSweep();
  SharedImageSet plain;
  // The ultrasound modality alone does not qualify a set: it has to be an UltrasoundSweep, and one
  // plain set in the list is enough for a refusal.
  plain.setModality(Data::Modality::Ultrasound);
  plain.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(10, 10)));
  // With a null second argument createCompatible only answers the question and creates nothing, so
  // there is nothing to release here.
  EXPECT_FALSE(SweepPropertiesAlgorithm::createCompatible(DataList(), nullptr));
  EXPECT_FALSE(SweepPropertiesAlgorithm::createCompatible(DataList({&plain}), nullptr));
  EXPECT_FALSE(SweepPropertiesAlgorithm::createCompatible(DataList({sweep.get(), &plain}), nullptr));
  EXPECT_TRUE(SweepPropertiesAlgorithm::createCompatible(DataList({sweep.get()}), nullptr));
}

// Sweeps without used tracking get an empty sequence for their calibration; both constructors
// keep the order.
TEST(SweepPropertiesAlgorithm, GivesUntrackedSweepsATrackingSequence) {
  const auto tracked = propertiesSweep();
  UltrasoundSweep untracked;
  untracked.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<unsigned char>>(100, 80)));
  // The missing sequence is added by the constructor itself, so later calibration edits find a
  // tracking(-1) to work on. The tracked sweep keeps its single sequence.
  SweepPropertiesAlgorithm algorithm(tracked.get(), &untracked);
  EXPECT_EQ(algorithm.sweeps(), (std::vector<UltrasoundSweep*>{tracked.get(), &untracked}));
  ASSERT_NE(untracked.tracking(-1), nullptr);
  EXPECT_EQ(untracked.tracking(-1)->name(), "");
  EXPECT_EQ(untracked.tracking(-1)->size(), 0);
  EXPECT_EQ(tracked->numTracking(), 1);
  EXPECT_EQ(vectorCast({tracked.get(), &untracked}),
            (std::vector<TrackedSharedImageSet*>{tracked.get(), &untracked}));
}

TEST(SweepPropertiesAlgorithm, ConfiguresSizeTopDownAndGeometryOfEverySweep) {
  const auto first = propertiesSweep();
  const auto second = propertiesSweep();
  // Only the second sweep gets a "MetaData" block, to show that "topDown" is also written there
  // when the block exists.
  second->properties().addSubProperties("MetaData");
  SweepPropertiesAlgorithm algorithm(std::vector<UltrasoundSweep*>{first.get(), second.get()});

  Properties onlyWidth;
  onlyWidth.setParam("sizeX", 60.0);
  algorithm.configure(&onlyWidth);
  EXPECT_DOUBLE_EQ(first->sizeX(), 50.0) << "\"sizeX\" without \"sizeY\" changes nothing";

  Properties block;
  block.setParam("sizeX", 60.0);
  block.setParam("sizeY", 20.0);
  block.setParam("topDown", false);
  // Serves as the writer for the fan: it puts the convex geometry into the "frameGeometry"
  // sub-block in the form that configure reads back.
  FrameGeometryMetadata stored;
  stored.setFrameGeometry(convexFanOfPropertiesSweep());
  stored.configuration(block.addSubProperties("frameGeometry"));
  algorithm.configure(&block);
  for (const UltrasoundSweep* sweep : {first.get(), second.get()}) {
    EXPECT_DOUBLE_EQ(sweep->sizeX(), 60.0);
    EXPECT_DOUBLE_EQ(sweep->sizeY(), 20.0);
    EXPECT_NE(sweep->frameGeometry().asConvex(), nullptr);
    // The stored fan was made for 0.5 mm pixels, while 60 x 20 mm over 100 x 80 pixels gives 0.6 x
    // 0.25 mm. The geometry must therefore carry the descriptor of the resized frames.
    EXPECT_EQ(sweep->frameGeometry().imgDesc(), sweep->descriptor(0));
    // The fallback is the opposite of the expected value, so a missing key fails the check too.
    EXPECT_FALSE(sweep->properties().param<bool>("topDown", true));
  }
  EXPECT_FALSE(second->properties().subProperties("MetaData")->param<bool>("topDown", true));

  // The older "Geometry" block wins over "frameGeometry".
  Properties* legacy = block.addSubProperties("Geometry");
  legacy->setParam("linear", 1);
  legacy->setParam("centerX", 50.0);
  legacy->setParam("centerY", 0.0);
  legacy->setParam("length1", 80.0);
  legacy->setParam("length2", 60.0);
  // The block still holds the convex "frameGeometry", so a linear fan afterwards can only come
  // from "Geometry".
  algorithm.configure(&block);
  EXPECT_NE(first->frameGeometry().asLinear(), nullptr);
  EXPECT_NE(second->frameGeometry().asLinear(), nullptr);

  Properties written;
  algorithm.configuration(&written);
  EXPECT_DOUBLE_EQ(written.param<double>("sizeX", 0.0), 60.0);
  EXPECT_DOUBLE_EQ(written.param<double>("sizeY", 0.0), 20.0);
  EXPECT_FALSE(written.param<bool>("topDown", true));
  ASSERT_NE(written.subProperties("frameGeometry"), nullptr);
  EXPECT_FALSE(written.hasParam("applyFan"));
  // Both keys act each time they are configured. If they were written out, feeding the
  // configuration back in would shift and stretch the sweep a second time.
  for (const char* never : {"calibrationHeightOffset", "verticalStretch"})
    EXPECT_FALSE(written.hasParam(never)) << never;
  // The older block is accepted as input, but the geometry is written back only under
  // "frameGeometry".
  EXPECT_EQ(written.subProperties("Geometry"), nullptr);
}

// For an accepted factor f the expectations follow from the 40 mm height: heightAfter is 40 f and
// calibrationShift is -(40 f - 40) / 2. A refused factor leaves 40 mm and no shift.
struct SweepPropertiesStretchCase {
  const char* name;
  double factor;
  double heightAfter;  // mm, of 40 mm frames
  double calibrationShift;  // mm along the image's y axis
  bool refused;
};

void PrintTo(const SweepPropertiesStretchCase& c, std::ostream* os) { *os << c.name; }

class SweepPropertiesStretch : public ::testing::TestWithParam<SweepPropertiesStretchCase> {};

// The frames grow by the factor, the fan with them (fixed in pixels), and the calibration
// moves by half the added height: C * translation(0, -(b f - b) / 2, 0).
TEST_P(SweepPropertiesStretch, StretchesFramesAndShiftsCalibration) {
  const SweepPropertiesStretchCase& c = GetParam();
  const auto sweep = propertiesSweep(2, convexFanOfPropertiesSweep());
  // Taken before the stretch and in pixels, because the stretch changes the pixel spacing and not
  // the pixel grid; in mm the two fans would differ.
  const auto fanBefore = sweep->frameGeometry(CoordinateSystem::Pixels);
  SweepPropertiesAlgorithm algorithm({sweep.get()});
  // Has to exist before the call, since it is what collects the messages counted below.
  Log::Capture log;
  algorithm.applyVerticalStretch(c.factor);
  EXPECT_DOUBLE_EQ(sweep->sizeX(), 50.0);
  EXPECT_DOUBLE_EQ(sweep->sizeY(), c.heightAfter);
  // The translation stands on the right, so it acts along the image's own axes before the
  // calibration is applied. With the rotation in kRotatedCalibration, the reversed product would
  // give another matrix.
  EXPECT_TRUE(Velkaron::Test::matricesNear(sweep->tracking(-1)->calibration(),
                                           kRotatedCalibration * translationMatrix(0, c.calibrationShift, 0), 1e-12));
  EXPECT_TRUE(sweep->frameGeometry(CoordinateSystem::Pixels)->isSimilar(fanBefore.get(), false, 1e-9));
  // A refusal logs exactly one error and must not also report a stretch as applied.
  if (c.refused) {
    EXPECT_EQ(log.count(Log::Error, "SweepPropertiesAlgorithm", "Stretch factor must be a positive value."), 1u);
    EXPECT_FALSE(log.contains("Vertical stretch"));
  } else {
    EXPECT_EQ(log.count(Log::Info, "SweepPropertiesAlgorithm", "Vertical stretch is applied on US sweeps. Value: "),
              1u);
  }
}

// "Two" adds 40 mm and shifts by -20, "Half" removes 20 mm and shifts by +10. "NotANumber" matters
// because every ordered comparison with NaN is false: a test for factor <= 0 would let it through,
// whereas !(factor > 0) refuses it.
INSTANTIATE_TEST_SUITE_P(Cases, SweepPropertiesStretch,
                         ::testing::Values(SweepPropertiesStretchCase{"One", 1.0, 40.0, 0.0, false},
                                           SweepPropertiesStretchCase{"Two", 2.0, 80.0, -20.0, false},
                                           SweepPropertiesStretchCase{"Half", 0.5, 20.0, 10.0, false},
                                           SweepPropertiesStretchCase{"Zero", 0.0, 40.0, 0.0, true},
                                           SweepPropertiesStretchCase{"Negative", -1.0, 40.0, 0.0, true},
                                           SweepPropertiesStretchCase{"NotANumber", std::numeric_limits<double>::quiet_NaN(), 40.0,
                                                       0.0, true}),
                         [](const ::testing::TestParamInfo<SweepPropertiesStretchCase>& info) { return std::string(info.param.name); });

TEST(SweepPropertiesAlgorithm, ConfiguredStretchAndHeightShiftMoveTheCalibration) {
  const auto sweep = propertiesSweep();
  SweepPropertiesAlgorithm algorithm({sweep.get()});
  Log::Capture log;
  // The calibration moves by half the offset, so 4 mm becomes -2 mm along the image's y axis.
  algorithm.applyCalibrationHeightShift(4.0);
  EXPECT_TRUE(Velkaron::Test::matricesNear(sweep->tracking(-1)->calibration(),
                                           kRotatedCalibration * translationMatrix(0, -2, 0), 1e-12));
  EXPECT_EQ(log.count(Log::Info, "SweepPropertiesAlgorithm",
                      "Calibration-height-shift is applied on US sweeps. Offset was 4mm"),
            1u);

  // Through a property set: first the shift, then the stretch.
  sweep->tracking(-1)->setCalibration(kRotatedCalibration);
  Properties block;
  block.setParam("calibrationHeightOffset", 4.0);
  block.setParam("verticalStretch", 1.5);
  // Both values take effect within configure; no compute call is needed, unlike for a fan mode.
  algorithm.configure(&block);
  EXPECT_DOUBLE_EQ(sweep->sizeY(), 60.0);
  // The 4 mm offset contributes -2 and the stretch from 40 to 60 mm contributes -(60 - 40) / 2 =
  // -10, which makes -12 in total.
  EXPECT_TRUE(Velkaron::Test::matricesNear(sweep->tracking(-1)->calibration(),
                                           kRotatedCalibration * translationMatrix(0, -12, 0), 1e-12));
  EXPECT_EQ(log.count(Log::Info, "SweepPropertiesAlgorithm", "Value: 1.5"), 1u);
}

// Mode 1 toggles one mask object shared by every frame; twice leaves no mask.
TEST(SweepPropertiesAlgorithm, MaskToggledTwiceLeavesNoMask) {
  const auto sweep = propertiesSweep(3, convexFanOfPropertiesSweep());
  SweepPropertiesAlgorithm algorithm({sweep.get()});
  algorithm.applyFan(PropertiesFanMode::MaskFan);
  ASSERT_NE(dynamic_cast<const FanMask*>(sweep->mask(0)), nullptr);
  // Compares addresses, not contents: the frames must refer to the very same mask object.
  EXPECT_EQ(sweep->mask(1), sweep->mask(0));
  EXPECT_EQ(sweep->mask(2), sweep->mask(0));
  algorithm.applyFan(PropertiesFanMode::MaskFan);
  for (int f = 0; f < 3; ++f)
    EXPECT_EQ(sweep->mask(f), nullptr) << "frame " << f;
}

// Cropping keeps every fan pixel: a fan filling the frame crops nothing (the last column
// included), a smaller fan is cropped once and a second crop changes nothing.
TEST(SweepPropertiesAlgorithm, CropToFanCropsOnlyWhatLiesOutside) {
  const auto filled = propertiesSweep(2);
  SweepPropertiesAlgorithm({filled.get()}).applyFan(PropertiesFanMode::CropFan);
  EXPECT_EQ(filled->descriptor(0).dimensions(), Eigen::Vector3i(100, 80, 1));

  const auto sweep = propertiesSweep(2, convexFanOfPropertiesSweep());
  Eigen::Vector2i lower, upper;
  // Measured before the crop, because cropping changes both the frame size and the geometry the
  // margins are derived from. The call fills lower and upper, which are uninitialised until then.
  FrameGeometryPropertiesAlgorithm::fanCropMargins(sweep->frameGeometry(), {100, 80}, lower, upper);
  // Makes sure this fan leaves something to cut off; with zero margins the size checks below would
  // pass even if cropping did nothing.
  ASSERT_GT((lower + upper).sum(), 0);
  SweepPropertiesAlgorithm algorithm({sweep.get()});
  algorithm.applyFan(PropertiesFanMode::CropFan);
  const Eigen::Vector3i cropped = sweep->descriptor(1).dimensions();
  EXPECT_EQ(cropped, Eigen::Vector3i(100 - lower.x() - upper.x(), 80 - lower.y() - upper.y(), 1));
  algorithm.applyFan(PropertiesFanMode::CropFan);
  // The first crop has to move the fan along with the image. If the fan kept its old position, the
  // second crop would find new margins and cut again.
  EXPECT_EQ(sweep->descriptor(1).dimensions(), cropped);
}

TEST(SweepPropertiesAlgorithm, ZeroOutsideTheFanLiftsTheInside) {
  const auto sweep = propertiesSweep(2, convexFanOfPropertiesSweep());
  // All pixels start at 0, so any value of 1 or more inside the fan must come from the operation.
  // The single 200 below shows that the outside is cleared, not merely left alone.
  for (int f = 0; f < 2; ++f)
    sweep->typed(f)->fill(0);
  sweep->typed(1)->at(0, 0) = 200;  // outside the fan
  // Built from the geometry before the operation, as an independent reference for which pixels lie
  // inside.
  const FanMask fan(sweep->frameGeometry());
  SweepPropertiesAlgorithm({sweep.get()}).applyFan(PropertiesFanMode::MaskZero);
  int inside = 0;
  for (int f = 0; f < 2; ++f)
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 100; ++x) {
        const bool inFan = fan.maskValue({x, y, 0}, Eigen::Vector4f::Zero()) != 0;
        inside += inFan;
        const unsigned char value = sweep->typed(f)->at(x, y);
        // After the operation the value 0 marks the outside unambiguously, since black pixels
        // inside the fan are raised to at least 1.
        ASSERT_TRUE(inFan ? value >= 1 : value == 0) << "frame " << f << " pixel (" << x << ", " << y << ")";
      }
  // Guards against a fan that covers no pixel, for which an all-zero image would satisfy the loop.
  EXPECT_GT(inside, 0);
}

// A fan operation applied by hand is not applied again by compute; a configured one is, once
// per configure. The configuration keeps the last mode.
TEST(SweepPropertiesAlgorithm, FanModeIsAppliedOncePerRequest) {
  const auto sweep = propertiesSweep(2, convexFanOfPropertiesSweep());
  SweepPropertiesAlgorithm algorithm({sweep.get()});
  algorithm.applyFan(PropertiesFanMode::MaskFan);
  // The mask mode is a toggle, so applying it again here would remove the mask that was just set.
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_NE(sweep->mask(0), nullptr) << "compute toggled the mask off again";
  Properties written;
  algorithm.configuration(&written);
  // MaskFan is written as the number 1, the same value that is passed to configure below.
  EXPECT_EQ(written.param<int>("applyFan", 0), 1);

  Properties block;
  block.setParam("applyFan", 1);
  algorithm.configure(&block);
  EXPECT_NE(sweep->mask(0), nullptr) << "configure applies nothing";
  // The pending mode runs now and toggles the mask set by hand back off.
  algorithm.compute();
  EXPECT_EQ(sweep->mask(0), nullptr);
  // A repeated toggle would bring the mask back, so a null mask shows that the request was used up
  // by the first compute.
  algorithm.compute();
  EXPECT_EQ(sweep->mask(0), nullptr) << "a configured mode is applied once";

  // Resets the remembered mode, and the key is then left out of the configuration rather than
  // written as a value.
  algorithm.applyFan(PropertiesFanMode::NoFan);
  Properties none;
  algorithm.configuration(&none);
  EXPECT_FALSE(none.hasParam("applyFan"));
}

// A sweep without frames has no fan: it is skipped with a warning, the others are processed.
TEST(SweepPropertiesAlgorithm, FanOperationSkipsSweepsWithoutFrames) {
  UltrasoundSweep empty;
  const auto sweep = propertiesSweep(2, convexFanOfPropertiesSweep());
  // The empty sweep comes first, so the mask on the second one proves that the loop goes on after
  // the skip.
  SweepPropertiesAlgorithm algorithm(&empty, sweep.get());
  Log::Capture log;
  algorithm.applyFan(PropertiesFanMode::MaskFan);
  EXPECT_NE(sweep->mask(1), nullptr);
  EXPECT_EQ(log.count(Log::Warning, "SweepPropertiesAlgorithm", "sweep without frames"), 1u);
  // The mode is remembered even though one of the sweeps was skipped.
  EXPECT_EQ(algorithm.fanMode(), PropertiesFanMode::MaskFan);
  // The stretch also has to cope with the empty sweep and still double the other one from 40 to 80
  // mm.
  algorithm.applyVerticalStretch(2.0);
  EXPECT_DOUBLE_EQ(sweep->sizeY(), 80.0);
  Properties written;
  algorithm.configuration(&written);
  // The second sweep does have a fan, yet no geometry is written when the first sweep has no
  // frames.
  EXPECT_EQ(written.subProperties("frameGeometry"), nullptr);
}

TEST(SweepPropertiesAlgorithm, RegisteredAsLegacyQuickAccessTool) {
  USAlgorithmFactory factory;
  const AlgorithmFactory::Descriptor* entry = factory.algorithmDescriptor("US.SweepProperties");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->menuPath, "Ultrasound;Legacy;Sweep Properties");
  EXPECT_EQ(entry->attributes.value(), 4u);
  const auto all = factory.algorithmDescriptors();
  // Gives the position of an algorithm in the factory's list; a descriptor that is not in the list
  // yields the list's length.
  const auto at = [&](const char* id) {
    return std::find(all.begin(), all.end(), factory.algorithmDescriptor(id)) - all.begin();
  };
  // The order of registration is part of the contract: these three entries must stay directly next
  // to each other.
  EXPECT_EQ(at("US.SweepProperties"), at("US.SweepProcessing") + 1);
  EXPECT_EQ(at("US.FrameGeometryProperties"), at("US.SweepProperties") + 1);
}

// The host's command line stretches a saved sweep in place; the frame size's two keys,
// given as separate settings, reach the algorithm together.
TEST(SweepPropertiesAlgorithm, CommandLineStretchesInPlace) {
  Velkaron::Test::TemporarySettings settings;
  const std::filesystem::path folder = settings.folder();
  USPlugin plugin;  // saves sweeps as sweeps
  ASSERT_EQ(plugin.init(), 0);
  const auto sweep = propertiesSweep(2);
  VelkaronFile((folder / "s.vkf").string()).save(DataList{sweep.get()});
  // Changes into the temporary folder first, so the relative file names resolve there; the single
  // quotes keep paths with spaces in one piece.
  const auto run = Velkaron::Test::runProcess(
      "cd '" + folder.string() + "' && '" + Velkaron::Test::buildPath("VELKARON_EXECUTABLE") +
      "' run US.SweepProperties s.vkf --set sizeX=60 --set sizeY=40 --set verticalStretch=1.2 --in-place -o out.vkf");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  OwningDataList out = VelkaronFile((folder / "out.vkf").string()).load();
  ASSERT_EQ(out.size(), 1u);
  const auto* stretched = dynamic_cast<UltrasoundSweep*>(out[0]);
  ASSERT_NE(stretched, nullptr);
  // The size is applied before the stretch: 40 mm x 1.2 = 48 mm. In the reverse order the height
  // would end at 40 mm.
  EXPECT_NEAR(stretched->sizeY(), 48.0, 1e-9);
  // A width of 60 mm instead of the original 50 shows that both size keys arrived in one block, as
  // "sizeX" on its own is ignored.
  EXPECT_NEAR(stretched->sizeX(), 60.0, 1e-9);
  // The shift follows from the configured height: -(48 - 40) / 2 = -4 mm. The tolerance is wider
  // than in the direct tests because the matrix has been through saving and loading.
  EXPECT_TRUE(Velkaron::Test::matricesNear(stretched->tracking(-1)->calibration(),
                                           kRotatedCalibration * translationMatrix(0, -4, 0), 1e-9));
}

}  // namespace
}  // namespace Velkaron::US
