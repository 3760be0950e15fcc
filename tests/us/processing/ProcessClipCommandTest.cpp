// A grabbed clip in a native data file processed into a sweep through the host's command line.
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/us/processing/ProcessUltrasoundTestSupport.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/sweep/UltrasoundSweep.h"

#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/VelkaronFile.h"

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

// The settings reach the launched program through clip.xml: the local algorithm object processes
// no frame here, it serves to write its fan and parameters in the form that --config reads.
TEST(ProcessClipCommand, ClipWithConfigurationBecomesACroppedSweep) {
  Velkaron::Test::TemporarySettings settings;
  USAlgorithmFactory factory;
  const std::string folder = settings.folder();
  SharedImageSet clip;
  for (int i = 0; i < 3; ++i) {
    // Frame 1 alone carries the colour blob, which is why the last check looks at that frame.
    clip.add(std::make_shared<SharedImage>(Testing::makeGrabbedFrame(i == 1)));
    clip.setTimestamp(40.0 * i, i);
  }
  clip.setModality(Data::Modality::Ultrasound);
  VelkaronFile(folder + "/clip.vkf").save(DataList{&clip});

  // The configuration a panel would save: crop to a linear fan, mask, remove colour.
  ProcessUltrasoundClip configured(clip, nullptr);
  // Centre 319.15 and width 439.1 put the fan's sides at x = 99.6 and 538.7, cropped to pixels 100
  // .. 539: the 440 columns expected below.
  configured.updateGeometry(FrameGeometryUtils::createLinear(
      CoordinateSystem::Pixels, clip.descriptor(0), Eigen::Vector2d(319.15, 19.5), 439.1, 439.9, 0.0, true));
  configured.processing().updateParameters([](ProcessUltrasoundParameters& p) {
    p.applyCrop = p.applyMask = true;
    p.removeColorThreshold = 18;
  });
  Properties configuration("ProcessUltrasoundClip");
  configured.configuration(&configuration);
  PropertiesXml::saveFile(configuration, folder + "/clip.xml");

  // Changing into the folder first lets the bare file names resolve there; the quotes keep a path
  // with spaces in one piece.
  const auto run = Velkaron::Test::runProcess("cd '" + folder + "' && '" +
                                              Velkaron::Test::buildPath("VELKARON_EXECUTABLE") +
                                              "' run US.ProcessUltrasoundClip clip.vkf --config clip.xml -o sweep.vkf");
  ASSERT_EQ(run.exitCode, 0) << run.err;
  OwningDataList loaded = VelkaronFile(folder + "/sweep.vkf").load();
  ASSERT_EQ(loaded.size(), 1u);
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(loaded[0]);
  ASSERT_NE(sweep, nullptr);
  ASSERT_EQ(sweep->size(), 3);
  EXPECT_EQ(sweep->mem(0)->width(), 440);
  EXPECT_EQ(sweep->mem(0)->channels(), 1);
  // Frame 2 was stamped 40.0 * 2, so its time has survived saving, processing and loading.
  EXPECT_EQ(sweep->timestamp(2), 80.0);
  // The colour blob of frame 1 (around input pixel (320, 200)) is removed.
  const MemImage& withBlob = *sweep->mem(1);
  // The crop starts at input pixel (100, 20), so input (320, 200) is found at (220, 180).
  EXPECT_EQ(static_cast<const uint8_t*>(withBlob.data())[withBlob.valueIndex(220, 180)], 0);
}

}  // namespace
}  // namespace Velkaron::US
