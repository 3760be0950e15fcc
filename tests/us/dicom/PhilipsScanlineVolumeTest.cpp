#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VitalsDataComponent.h"
#include "tests/support/PhilipsDicomFixture.h"
#include "us/geometry/FrameGeometry3D.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

namespace Fixture = Test::PhilipsDicomFixture;

TEST(PhilipsScanlineVolumeTest, DimensionsAreFoundFromThePeriodsOfFrameZero) {
  DcmDataset dataset;
  const Eigen::Vector3i dimensions(256, 64, 32);
  Fixture::addCollection(dataset, Fixture::echoCollection({Fixture::scanlineVolume(dimensions)}));
  Log::Capture log;
  const auto set = PhilipsScanlineVolumeDatasetHandler().loadScanlines(dataset, nullptr);
  for (const auto& e : log.entries())
    std::cerr << e.level << " " << e.message << "\n";
  ASSERT_TRUE(set);
  EXPECT_EQ(set->descriptor(0).dimensions(), dimensions);
}

}  // namespace
}  // namespace Velkaron::US
