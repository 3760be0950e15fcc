// The demo sweep written with raw data: the file brings the prescan and IQ sets back with the
// sweep, and the raw-data algorithm derives the IQ images and renders the prescan set.
#include "tests/support/GlTestContext.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/RunProcess.h"
#include "tests/support/TemporarySettings.h"
#include "us/plugin/USPlugin.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/rawdata/RawDataComponent.h"

#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VelkaronFile.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Velkaron;
using namespace Velkaron::US;

// Runs the demo sweep executable as a separate process, loads the file it wrote and takes the raw
// data through the algorithm to a rendered image. Each stage feeds the next, so the results that
// later lines dereference are asserted and end the test when absent.
class RawDataDemoSweepTest : public Velkaron::Testing::GlTestContext {
protected:
  Velkaron::Test::TemporarySettings settings;
  // Initialised from settings, so it must stay declared below it: members are built in declaration
  // order.
  const std::filesystem::path folder{settings.folder()};
  USPlugin plugin;
};

TEST_F(RawDataDemoSweepTest, DemoSweepCarriesPrescanAndIQData) {
  ASSERT_EQ(plugin.init(), 0);
  const std::string path = (folder / "raw.vkf").string();
  // The single quotes keep a build or temporary path with spaces as one argument.
  const auto demo = Velkaron::Test::runProcess("'" + Velkaron::Test::buildPath("DEMO_SWEEP_EXECUTABLE")
      + "' '" + path + "' 8 --raw");
  ASSERT_EQ(demo.exitCode, 0) << demo.err;
  OwningDataList data = VelkaronFile(path).load();
  auto sweep = data.extractFirstImage();
  ASSERT_TRUE(sweep);
  auto* component = sweep->components().get<RawDataComponent>();
  ASSERT_TRUE(component);
  // The vectors compare element by element, so Raw has to come before IQ.
  EXPECT_EQ(component->types, (std::vector<RawDataComponent::Type>{RawDataComponent::Raw, RawDataComponent::IQ}));
  EXPECT_EQ(component->images[0]->size(), 4);

  RawDataAlgorithm algorithm(*sweep, nullptr);
  ASSERT_EQ(algorithm.rawSets().size(), 1u);
  ASSERT_TRUE(algorithm.iqSet());
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  // The algorithm was built on the sweep itself, so its derived image is looked up in the sweep's
  // own component.
  EXPECT_TRUE(component->getImage("IQ Log Magnitude"));
  const auto rendered = algorithm.convert(algorithm.rawSets().front(), false);
  ASSERT_TRUE(rendered);
  EXPECT_EQ(rendered->descriptor(0).width(), sweep->descriptor(0).width());
}
