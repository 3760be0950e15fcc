// Every algorithm of the plug-in's registry, run as the host runs it on the data it accepts:
// each image set it hands out has frames selected and its focus among them, as the imports
// give them, so that the next algorithm (compounding, meshing, detection) accepts it.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/sweep/SyntheticSweep.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/plugin/USPlugin.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace Velkaron::US {
namespace {

std::unique_ptr<UltrasoundSweep> handOutSweep() {
  Testing::SyntheticSweepSpec spec;
  spec.width = 48;
  spec.height = 40;
  for (int f = 0; f < 6; ++f)
    spec.poses.push_back(Testing::pose(Testing::uprightRotation(), Eigen::Vector3d(0, 1.5 * f, 0)));
  ImageDescriptor desc(PixelType::UByte, 48, 40);
  desc.setSpacing({0.5, 0.5, 1.0}, true);
  spec.fan = FrameGeometryUtils::createConvex(CoordinateSystem::Pixels, desc, {24.5, 2.0}, 50, 8, 36, true);
  spec.fan->setImgDescPrescan(ImageDescriptor(PixelType::UByte, 16, 32));  // 16 beams of 32 samples
  auto sweep = Testing::makeSyntheticSweep(std::move(spec));
  sweep->completeSelection();  // as an import gives it
  return sweep;
}

/// A grabbed 2D clip with its tracking, not yet a sweep.
std::unique_ptr<TrackedSharedImageSet> handOutClip() {
  auto clip = std::make_unique<TrackedSharedImageSet>();
  auto tracking = std::make_unique<TrackingSequence>("probe");
  for (int i = 0; i < 5; ++i) {
    auto frame = std::make_unique<TypedImage<uint8_t>>(64, 48);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x)
        frame->at(x, y) = static_cast<uint8_t>(x > 8 && x < 56 && y > 4 && y < 44 ? 40 + (x * 3 + y * 5 + i) % 150 : 0);
    frame->setSpacing(Eigen::Vector3d(0.3, 0.3, 1.0), true);
    clip->add(std::make_shared<SharedImage>(std::move(frame)));
    clip->setTimestamp(40.0 * i, i);
    tracking->add(Velkaron::Test::translationMatrix(0, 0, 1.0 * i), 40.0 * i);
  }
  clip->addTracking(std::move(tracking));
  clip->setUseTracking(0);
  clip->setModality(Data::Modality::Ultrasound);
  return clip;
}

std::unique_ptr<SharedImageSet> handOutVolume() {
  auto volume = std::make_unique<SharedImageSet>();
  auto voxels = std::make_unique<TypedImage<uint8_t>>(20, 20, 20);
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 20; ++x)
        voxels->at(x, y, z) = static_cast<uint8_t>(10 + x + y + z);
  voxels->setSpacing(Eigen::Vector3d(1.5, 1.5, 1.5), true);
  volume->add(std::make_shared<SharedImage>(std::move(voxels)));
  volume->setModality(Data::Modality::Ultrasound);
  return volume;
}

/// One kind of input the algorithms are offered; made anew for every run, as runs may change
/// their inputs.
struct HandOutInputs {
  const char* name;
  std::function<std::vector<std::unique_ptr<Data>>()> make;
};

std::vector<HandOutInputs> handOutInputKinds() {
  return {
    {"sweep", [] { std::vector<std::unique_ptr<Data>> d; d.push_back(handOutSweep()); return d; }},
    {"two sweeps",
     [] {
       std::vector<std::unique_ptr<Data>> d;
       d.push_back(handOutSweep());
       d.push_back(handOutSweep());
       return d;
     }},
    {"tracked clip", [] { std::vector<std::unique_ptr<Data>> d; d.push_back(handOutClip()); return d; }},
    {"volume", [] { std::vector<std::unique_ptr<Data>> d; d.push_back(handOutVolume()); return d; }},
    {"volume and sweep",
     [] {
       std::vector<std::unique_ptr<Data>> d;
       d.push_back(handOutVolume());
       d.push_back(handOutSweep());
       return d;
     }},
  };
}

DataList handOutList(const std::vector<std::unique_ptr<Data>>& items) {
  DataList list;
  for (const auto& item : items)
    list.add(item.get());
  return list;
}

class HandedOutSelection : public Velkaron::Testing::GlTestContext {
protected:
  void SetUp() override {
    GlTestContext::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_EQ(plugin.init(), 0);
  }

  Velkaron::Test::TemporarySettings settings;
  USPlugin plugin;
};

TEST_F(HandedOutSelection, EveryImageSetOfTheRegistryHasItsFramesSelectedAndAFocusAmongThem) {
  Log::Capture quiet;  // algorithms refusing defaults say why; that is not under test here
  USAlgorithmFactory factory;
  std::set<std::string> handedOutSets;
  for (const AlgorithmFactory::Descriptor* descriptor : factory.algorithmDescriptors())
    for (const HandOutInputs& kind : handOutInputKinds()) {
      const auto inputs = kind.make();
      const DataList data = handOutList(inputs);
      if (!descriptor->isCompatible(data))
        continue;
      const std::unique_ptr<Algorithm> algorithm = factory.instantiateAlgorithm(descriptor->id, data);
      if (!algorithm)
        continue;
      const OwningDataList output = AlgorithmUtils::execute(*algorithm, descriptor->id, Properties());
      for (Data* item : output.asDataList()) {
        const auto* set = dynamic_cast<const SharedImageSet*>(item);
        if (!set || set->size() == 0)
          continue;
        SCOPED_TRACE(descriptor->id + " on " + kind.name);
        handedOutSets.insert(descriptor->id);
        EXPECT_FALSE(set->selection().isNone());
        EXPECT_TRUE(set->selection().isSelected(set->focus())) << "focus " << set->focus();
      }
    }
  // The walk reached the algorithms that make new sweeps and image sets.
  for (const char* id : {"US.ConvertToSweep", "US.ProcessUltrasoundClip", "US.MergeSweeps", "US.ScanConversion"})
    EXPECT_TRUE(handedOutSets.count(id)) << id << " handed out no image set";
}

}  // namespace
}  // namespace Velkaron::US
