/*
 * Loads one DICOM file, cut off at many lengths, to see that damaged private parts end in a normal
 * load or in a std::runtime_error. A helper writes a file that holds the private layouts together
 * and returns its bytes, and the test passes growing prefixes of them to a new loader each time.
 * The sweep registrations have to be in the global registry during the loop and are removed after
 * it. For loaded image sets, the size of each frame in memory is compared with its descriptor.
 */
#include "sdk/core/Log.h"
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Loader.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/dicom/DicomTestData.h"
#include "tests/support/dicom/MovieTreeFixture.h"
#include "us/dicom/SweepDicomRegistration.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

namespace Velkaron::US {
namespace {

namespace fs = std::filesystem;
using Velkaron::Test::MovieTree::byteMovie;
using Velkaron::Test::MovieTree::Movie;
using Velkaron::Test::MovieTree::MovieGroup;
using Velkaron::Test::MovieTree::Param;
using Velkaron::Test::MovieTree::SimplexMovie;
using namespace Velkaron::Test::DicomTestData;

/// The bytes of a file with every private layout: a capture with a prescan movie (linear and
/// with lying sizes), a beam-space movie and a volume group.
std::vector<char> everyPrivateLayout(const fs::path& folder) {
  ImageSpec spec;
  spec.frames = 1;
  spec.width = 32;
  spec.height = 24;
  auto image = makeImage(spec);
  SimplexMovie prescan = byteMovie({16, 8}, 1, 2);
  prescan.params.insert(prescan.params.end(), {Param::real("Width", 0.04), Param::real("DepthEnd", 0.05),
                                               Param::real("DepthStart", 0.0), Param::text("SampleType", "Tissue")});
  // Stores 16 * 8 = 128 bytes but claims samples of 0x7FFFFFFF bytes and 1 << 30 beams. A reader
  // that multiplied these in 32 bits would overflow, so the sizes have to be checked against the
  // stored data.
  SimplexMovie lying = byteMovie({16, 8}, 1, 1);
  lying.params.insert(lying.params.end(), {Param::count("SampleSize", 0x7FFFFFFF), Param::integer("#txBeams", 1 << 30),
                                           Param::integer("#RawIQNumRTB", 1 << 20)});
  SimplexMovie beams = byteMovie({8, 4, 3}, 1, 1);
  beams.params.insert(beams.params.end(), {Param::real("Width", 1.0), Param::real("ElevationWidth", 1.0),
                                           Param::real("DepthStart", 0.01), Param::real("DepthEnd", 0.03)});
  MovieGroup group;
  // The well-formed and the lying prescan share one movie, so that reading one must cope with the
  // other beside it. The beam-space movie stands alone in the second.
  group.movies = {Movie{{}, {prescan, lying}}, Movie{{}, {beams}}};
  Velkaron::Test::MovieTree::addMovieTree(*image->getDataset(), {group});
  Velkaron::Test::MovieTree::VolumeGroup volumes;
  volumes.dimensions = {4, 3, 2};
  volumes.spacingMetres = {0.001, 0.001, 0.001};
  volumes.volumes = {Velkaron::Test::MovieTree::volumeVoxels(0, 24)};
  Velkaron::Test::MovieTree::addVolumeGroup(*image->getDataset(), volumes);
  const std::string file = (folder / "every-layout.dcm").string();
  writeFile(*image, file);
  return readBytes(file);
}

TEST(PrivateDicomHostileTest, TruncatedFilesLoadCleanlyOrFailWithOneError) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path folder = fs::temp_directory_path() / ("us_private_hostile_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::vector<char> bytes = everyPrivateLayout(folder);
  // The loop works on the bytes in memory, so the folder can go before the first load.
  fs::remove_all(folder);
  const std::vector<int> registrations = SweepDicomRegistration::registerAll();
  Log::Capture log;  // the damaged parts are logged
  int loaded = 0, refused = 0;
  // The first cut falls right after the 128-byte DICOM preamble, before the prefix that marks the
  // format. The step is odd, so the cuts alternate between even and odd positions (128, 189, 250)
  // and also split values of even length.
  for (size_t size = 128; size <= bytes.size(); size += 61) {
    SCOPED_TRACE(size);
    // An exception of another type is not caught here and fails the test. A load that returns an
    // empty list counts as loaded.
    try {
      Dicom::Loader loader;
      const OwningDataList items = loader.loadDatasets({Dicom::Loader::readBytes(bytes.data(), size, "cut")}, "cut");
      for (size_t i = 0; i < items.size(); ++i) {
        // Items that are not image sets are passed over.
        if (const auto* set = dynamic_cast<const SharedImageSet*>(items[i])) {
          for (int f = 0; f < set->size(); ++f)
            ASSERT_EQ(set->mem(f)->byteSize(), set->descriptor(f).byteSize());
        }
      }
      ++loaded;
    } catch (const std::runtime_error&) {
      ++refused;
    }
  }
  for (int id : registrations)
    Dicom::IOD_Registry::unregister(id);
  EXPECT_GT(refused, 0);
  // More than 20 attempts need a file of at least 128 + 20 * 61 = 1348 bytes, which guards against
  // a fixture that has become too small to exercise the loop.
  EXPECT_GT(loaded + refused, 20);
}

}  // namespace
}  // namespace Velkaron::US
