/*
 * Tests how compressed Philips 3D frames become scan-line volumes: dimensions found from the voxel
 * bytes, plane flip, crop of empty borders, fan geometry, times, and the refusal of damaged or
 * oversized input. A collection is described as a spec of entries, rawVolumeDataset puts it into a
 * data set with geometry and, if asked, an ECG, and loadScanlines returns the set or null. Many
 * outcomes show in messages, so a log capture is created before the load and counted after it.
 * Damaged input is one table of edits to a good spec.
 */
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/ImageInfoDataComponent.h"
#include "sdk/dicom/SourceInfoComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VitalsDataComponent.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/PrivateCollectionFixture.h"
#include "tests/support/ResourceBounds.h"
#include "tests/support/TestHelpers.h"
#include "us/geometry/FrameGeometry3D.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace Velkaron::US {
namespace {

namespace Fixture = Test::PrivateCollectionFixture;
using Fixture::Bytes;

constexpr const char* kRawVolumeTestCategory = "US.DicomPhilips";
// 64 samples, 16 beams, 8 planes: small, and found by the dimension search.
const Eigen::Vector3i kSmallScanlineVolume(64, 16, 8);

std::vector<Bytes> smallScanlineVolumes(int count) {
  std::vector<Bytes> volumes;
  for (int i = 0; i < count; ++i)
    volumes.push_back(Fixture::scanlineVolume(kSmallScanlineVolume, i));
  return volumes;
}

// The patient name and the instance UID are there to be read back from the loaded set. The ECG is
// left out where a test is about the volumes alone.
std::shared_ptr<DcmDataset> rawVolumeDataset(const Fixture::CollectionSpec& echo, bool withEcg = true) {
  auto dataset = std::make_shared<DcmDataset>();
  dataset->putAndInsertString(DCM_PatientName, "Phantom^Raw");
  dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.9");
  Fixture::addCollection(*dataset, echo);
  Fixture::addGeometry(*dataset, {});
  if (withEcg) {
    Fixture::addCollection(*dataset, Fixture::steadyEcgCollection(4));
  }
  return dataset;
}

// Reads an 8-bit voxel with x running fastest, then y, then z: (5, 3, 7) in 64 x 16 x 8 is at (7 *
// 16 + 3) * 64 + 5 = 7365. The coordinates are not checked against the size.
uint8_t scanlineVoxel(const MemImage& image, int x, int y, int z) {
  const Eigen::Vector3i size = image.descriptor().dimensions();
  return static_cast<const uint8_t*>(image.data())[(static_cast<size_t>(z) * size.y() + y) * size.x() + x];
}

// The collection is built from the bytes alone, 256 * 64 * 32 = 524288 of them, a count that many
// shapes share; the handler has to find the shape in the content of frame 0.
TEST(PhilipsScanlineVolumeTest, DimensionsAreFoundFromThePeriodsOfFrameZero) {
  const Eigen::Vector3i dimensions(256, 64, 32);
  const auto dataset = rawVolumeDataset(Fixture::echoCollection({Fixture::scanlineVolume(dimensions)}), false);
  Log::Capture log;
  const auto set = PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->descriptor(0).dimensions(), dimensions);
  EXPECT_EQ(log.count(Log::Info, kRawVolumeTestCategory,
                      "Volume buffer size 524288, image dimensions 256 64 32, zero bounds lower [0 0 0], upper [0 0 0]"),
            1u);
}

TEST(PhilipsScanlineVolumeTest, FramesBecomeScanlineVolumesWithTimesGeometryAndSources) {
  const std::vector<Bytes> volumes = smallScanlineVolumes(3);
  const auto dataset = rawVolumeDataset(Fixture::echoCollection(volumes));
  Log::Capture log;
  const auto set = PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr);
  ASSERT_TRUE(set);
  EXPECT_EQ(log.count(Log::Info, kRawVolumeTestCategory, "Found Philips 3D raw data, frame count 3"), 1u);
  ASSERT_EQ(set->size(), 3);
  EXPECT_EQ(set->modality(), Data::Modality::Ultrasound);
  EXPECT_TRUE(set->properties().param<bool>("topDown", false));
  for (int i = 0; i < 3; ++i) {
    const MemImage& image = *set->mem(i);
    ASSERT_EQ(image.descriptor().dimensions(), kSmallScanlineVolume);
    // Spacing stays 1 per axis because samples and beams form no millimetre grid; the fan's
    // extents are in the geometry component.
    EXPECT_EQ(image.descriptor().spacing(), Eigen::Vector3d::Ones());
    // Header times of 32-byte entries are microseconds: 1000 (i + 1) after 315,360,000 s.
    EXPECT_DOUBLE_EQ(set->timestamp(i), 315360000.0 + 0.001 * (i + 1));
    // Planes are flipped: plane z holds the frame's plane 7 - z.
    const auto at = [&](int x, int y, int z) { return volumes[i][(static_cast<size_t>(z) * 16 + y) * 64 + x]; };
    EXPECT_EQ(scanlineVoxel(image, 5, 3, 0), at(5, 3, 7));
    EXPECT_EQ(scanlineVoxel(image, 63, 15, 7), at(63, 15, 0));
    // Source information hangs on each frame, not on the set, since the frame number differs from
    // image to image.
    const auto* source = set->elementwiseComponents(i).get<Dicom::SourceInfoComponent>();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->frameNumber(), i);
    EXPECT_EQ(source->sopInstanceUid(), "1.2.3.9");
  }
  const auto* info = set->components().get<ImageInfoDataComponent>();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->value("patientName"), "Phantom^Raw");
}

// Lateral -0.6 / 0.6 rad, elevational 0.2 / -0.3 rad (stored with the opposite sign), start
// 10 + 2 and end 110, depths divided by 0.98.
void expectFixtureFan(const SharedImageSet& set) {
  const Properties* metaData = set.properties().subProperties("MetaData");
  ASSERT_TRUE(metaData);
  // In degrees, -0.6 rad is -34.3775 and the span of 1.2 rad is 68.7549; with the sign turned,
  // elevation runs from -0.2 to 0.3 rad, so it starts at -11.4592 and spans 28.6479. In
  // millimetres, (10 + 2) / 0.98 = 12.2449 and 110 / 0.98 = 112.2449, a span of 100.
  const std::pair<const char*, double> expected[] = {
    {"beamLateralMin", -34.3775}, {"beamLateralSpan", 68.7549}, {"zLateralMin", -11.4592}, {"zLateralSpan", 28.6479},
    {"beamAxialMin", 12.2449},    {"beamAxialSpan", 100.0},     {"zAxialMin", 12.2449}};
  // The tolerance is half a unit of the fourth decimal, to which the expected values are rounded.
  // None of them is 0, so a missing key, read as 0, fails.
  for (const auto& [key, value] : expected)
    EXPECT_NEAR(metaData->param<double>(key, 0.0), value, 5e-5) << key;
  EXPECT_TRUE(metaData->param<bool>("pyramidMode", false));
  const auto* geometry = set.components().get<FrameGeometry3D>();
  ASSERT_TRUE(geometry && geometry->convex);
  EXPECT_NEAR(geometry->beamStartDepth.value(), 12.2449, 5e-5);
  EXPECT_NEAR(geometry->beamEndDepth.value(), 112.2449, 5e-5);
  EXPECT_NEAR(geometry->convex->steeringLateralMin.value(), -34.3775, 5e-5);
  EXPECT_NEAR(geometry->convex->steeringElevationalSpan.value(), 28.6479, 5e-5);
  // In pyramid mode the expected zAxialMin is the beam start itself.
  EXPECT_NEAR(geometry->convex->zAxialMin.value(), 12.2449, 5e-5);
  EXPECT_TRUE(geometry->convex->pyramidMode.value());
  EXPECT_FALSE(geometry->scanlineDimensions);
}

TEST(PhilipsScanlineVolumeTest, PrivateGeometryGivesTheFanInDegreesAndMillimetres) {
  const auto dataset = rawVolumeDataset(Fixture::echoCollection(smallScanlineVolumes(1)), false);
  const auto set = PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr);
  ASSERT_TRUE(set);
  expectFixtureFan(*set);

  // A value that is no number, or one with text after it, gives no fan at all.
  for (const char* lateral : {"wide", "0.6rad"}) {
    auto broken = rawVolumeDataset(Fixture::echoCollection(smallScanlineVolumes(1)), false);
    Fixture::GeometrySpec bad;
    // A parser that stops at the first foreign character would read "0.6rad" as 0.6 and let it
    // through.
    bad.lateral1 = lateral;
    Fixture::addGeometry(*broken, bad);
    Log::Capture log;
    const auto withoutGeometry = PhilipsScanlineVolumeDatasetHandler().loadScanlines(*broken, nullptr);
    ASSERT_TRUE(withoutGeometry) << "the volumes stay";
    EXPECT_FALSE(withoutGeometry->components().get<FrameGeometry3D>()) << lateral;
    EXPECT_EQ(log.count(Log::Warning, kRawVolumeTestCategory, "Could not extract 3D fan geometry parameters"), 1u);
  }
}

// The elements hold C notation ("-0.6"): a parser that follows the locale reads "-0" under a
// German one, and the fan collapses.
TEST(PhilipsScanlineVolumeTest, PrivateGeometryReadsTheSameUnderACommaLocale) {
  if (!Velkaron::Test::CommaLocale::available())
    VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::CommaLocale::problem();
  const auto dataset = rawVolumeDataset(Fixture::echoCollection(smallScanlineVolumes(1)), false);
  std::unique_ptr<SharedImageSet> set;
  {
    // Only the load runs under the German locale: the data set is built before this block, and the
    // checks come after it.
    Velkaron::Test::CommaLocale::Scope german;
    set = PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr);
  }
  ASSERT_TRUE(set);
  expectFixtureFan(*set);
}

// Content from sample 10, beams 2 to 61 and planes 1 to 30 in the first volume, a box inside
// it in the second, nothing in the third: beams and planes empty in all volumes are cut, the
// samples nearest the transducer never, and the empty volume changes nothing.
TEST(PhilipsScanlineVolumeTest, EmptyBordersAreCroppedButNeverTheFirstSamples) {
  const Eigen::Vector3i dimensions(256, 64, 32);
  // The corners are inclusive. Over all volumes the content spans samples 10 to 251, beams 2 to 61
  // and planes 1 to 30.
  std::vector<Bytes> volumes = {
    Fixture::scanlineVolume(dimensions, 0, {10, 2, 1}, {250, 61, 30}),
    Fixture::scanlineVolume(dimensions, 1, {12, 3, 1}, {251, 60, 29}),
    Bytes(dimensions.prod(), 0),
  };
  const auto dataset = rawVolumeDataset(Fixture::echoCollection(volumes), false);
  Log::Capture log;
  const auto set = PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr);
  ASSERT_TRUE(set);
  // The upper bounds count empty layers from the far end: 255 - 251 = 4 samples, 63 - 61 = 2
  // beams, 31 - 30 = 1 plane. The lower sample bound is 0 though the first 10 samples are empty.
  // This leaves 252 x 60 x 30.
  EXPECT_EQ(log.count(Log::Info, kRawVolumeTestCategory, "zero bounds lower [0 2 1], upper [4 2 1]"), 1u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(set->descriptor(i).dimensions(), Eigen::Vector3i(252, 60, 30)) << i;
  // Voxel (10, 2, 1) of the first volume is (10, 0, 0) after the crop, (10, 0, 29) after the flip.
  EXPECT_EQ(scanlineVoxel(*set->mem(0), 10, 0, 29), volumes[0][(1 * 64 + 2) * 256 + 10]);
  // Rules out that the check above compared two empty voxels.
  EXPECT_NE(scanlineVoxel(*set->mem(0), 10, 0, 29), 0);
  EXPECT_EQ(scanlineVoxel(*set->mem(0), 0, 0, 29), 0) << "sample 0 is kept, empty as it is";
}

TEST(PhilipsScanlineVolumeTest, OnlyEmptyVolumesAreNotCropped) {
  Bytes frameZero = Fixture::scanlineVolume(kSmallScanlineVolume, 0);
  const auto dataset = rawVolumeDataset(Fixture::echoCollection({frameZero, Bytes(kSmallScanlineVolume.prod(), 0)}), false);
  // Frame 0 with content decides the dimensions; then only empty frames would say nothing.
  const auto set = PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr);
  ASSERT_TRUE(set);
  // The empty frame keeps the size of frame 0: it neither widens nor narrows the crop, which is
  // one for the whole set.
  EXPECT_EQ(set->descriptor(1).dimensions(), kSmallScanlineVolume);
}

/// A recording whose first frame holds `voxelBytes` voxel bytes padded with zeros to
/// `frameBytes`, and `frames` such frames.
Fixture::CollectionSpec paddedRawFrames(int frames, const Bytes& voxels, size_t frameBytes) {
  // The entry states only the voxel bytes, while its stream unpacks to the padded length, so the
  // two sizes can differ. frameBytes must not be below voxels.size(), or resize would cut voxels
  // off.
  Bytes frame = voxels;
  frame.resize(frameBytes, 0);
  const Bytes payload = Fixture::compressed(frame);
  Fixture::CollectionSpec spec;
  spec.entrySize = 32;
  for (int i = 0; i < frames; ++i)
    spec.entries.push_back({1000 * i, static_cast<int32_t>(voxels.size()), payload});
  return spec;
}

// The buffer starts at 8 MiB, and a frame of 20 MiB needs two doublings, to 16 and 32 MiB. Two
// warnings in total, for two frames, show that the second frame does not start over.
TEST(PhilipsScanlineVolumeTest, TheBufferDoublesUntilTheFirstFrameFits) {
  const auto dataset =
    rawVolumeDataset(paddedRawFrames(2, Fixture::scanlineVolume(kSmallScanlineVolume), 20u << 20), false);
  Log::Capture log;
  const auto set = PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2);
  EXPECT_EQ(log.count(Log::Warning, kRawVolumeTestCategory, "Insufficient buffer size 8388608, doubling"), 1u);
  EXPECT_EQ(log.count(Log::Warning, kRawVolumeTestCategory, "Insufficient buffer size 16777216, doubling"), 1u);
  EXPECT_EQ(log.count(Log::Warning), 2u);
  EXPECT_EQ(log.count(Log::Info, kRawVolumeTestCategory, "Volume buffer size 20971520"), 1u);
}

// The entry claims a modest 4096 voxel bytes, so the header gives no reason to refuse. Only
// unpacking shows the size, one byte over the limit: five doublings take the buffer from 8 to 256
// MiB, and a sixth is not made.
TEST(PhilipsScanlineVolumeTest, AFrameBeyondTheLimitIsRefusedAfterTheLastDoubling) {
  Fixture::CollectionSpec spec;
  spec.entrySize = 32;
  spec.entries.push_back({0, 4096, Fixture::compressedZeros(PhilipsScanlineVolumeDatasetHandler::kMaxFrameBytes + 1)});
  const auto dataset = rawVolumeDataset(spec, false);
  Log::Capture log;
  EXPECT_FALSE(PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr));
  EXPECT_EQ(log.count(Log::Warning, kRawVolumeTestCategory, "doubling"), 5u) << "8, 16, 32, 64 and 128 MiB";
  EXPECT_EQ(log.count(Log::Warning, kRawVolumeTestCategory,
                      "Frame 0 does not fit in 268435456 bytes, the most a frame may take; not loaded"),
            1u);
}

/// What the header entries promise is bounded before anything is decompressed: a 66 KB
/// stream promising 66 million voxels drove the dimension search to 3.7 GB; 200 frames of
/// 16 MiB (3.3 MB of streams) asked for 3.2 GiB of volumes.
TEST(PhilipsScanlineVolumeTest, MemoryPromisedBySmallStreamsIsRefusedBeforeDecompressing) {
  struct Case {
    int frames;
    int32_t voxelBytes;
    const char* warning;
  };
  // 66,000,000 voxel bytes at 56 bytes each give 3,696,000,000, and 200 * 16,777,216 gives
  // 3,355,443,200. Both totals lie above the largest signed 32-bit integer, so they have to be
  // computed in a wider type.
  for (const Case& c : {Case{1, 66000000, "finding its dimensions would take 3696000000 bytes"},
                        Case{200, 16 << 20, "200 frames of 16777216 voxel bytes would take 3355443200 bytes"}}) {
    SCOPED_TRACE(c.warning);
    Fixture::CollectionSpec spec;
    spec.entrySize = 32;
    const Bytes stream = Fixture::compressedZeros(static_cast<size_t>(c.voxelBytes));
    for (int i = 0; i < c.frames; ++i)
      spec.entries.push_back({i, c.voxelBytes, stream});
    const auto dataset = rawVolumeDataset(spec, false);
    const Velkaron::Test::ResourceBounds bounds;
    Log::Capture log;
    EXPECT_FALSE(PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr));
    EXPECT_EQ(log.count(Log::Warning, kRawVolumeTestCategory, c.warning), 1u);
    // The bound is set by the size of the streams, not by the size they promise.
    bounds.expectWithin(stream.size() * static_cast<size_t>(c.frames));
  }
}

// One kind of damage to a good recording and the message it must cause. A null warning means the
// collection is passed over without any warning. The name also becomes part of the test's name,
// where googletest wants only letters, digits and underscores.
struct BadRawFrames {
  const char* name;
  std::function<void(Fixture::CollectionSpec&)> damage;
  const char* warning;
  int level = Log::Warning;
};

// googletest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const BadRawFrames& c, std::ostream* os) { *os << c.name; }

class BadRawFramesTest : public testing::TestWithParam<BadRawFrames> {};

TEST_P(BadRawFramesTest, GiveNoVolumes) {
  Fixture::CollectionSpec spec = Fixture::echoCollection(smallScanlineVolumes(3));
  // The damage has to come before the spec is written into a data set.
  GetParam().damage(spec);
  const auto dataset = rawVolumeDataset(spec, false);
  Log::Capture log;
  EXPECT_FALSE(PhilipsScanlineVolumeDatasetHandler().loadScanlines(*dataset, nullptr));
  if (GetParam().warning) {
    EXPECT_EQ(log.count(GetParam().level, kRawVolumeTestCategory, GetParam().warning), 1u) << GetParam().warning;
  } else {
    EXPECT_EQ(log.count(Log::Warning), 0u);
  }
}

// The good spec has three frames of 8192 bytes. 8193 asks for more than frame 0 unpacks to, 4096
// disagrees with frame 0, and 8191 is in range but prime. The prime comes twice because one load
// logs both an error and a warning, and a case checks one message. The -3 is zlib's code for a
// data error.
INSTANTIATE_TEST_SUITE_P(
  Cases, BadRawFramesTest,
  testing::Values(
    BadRawFrames{"CountsDisagree",
              [](auto& s) {
                // Presets the header element from the intact entries and then overwrites one value
                // in it, so the entries keep their good streams.
                s.entryElement = Fixture::entryElement(s.entries, 32);
                Fixture::putInt32(*s.entryElement, 12, -1);
              },
              "Could not extract number of volumes"},
    BadRawFrames{"NotZlib", [](auto& s) { s.entries[1].payload = Bytes(200, 0x55); }, "Decompression error -3 at frame 1"},
    BadRawFrames{"TruncatedStream", [](auto& s) { s.entries[2].payload.resize(s.entries[2].payload.size() / 2); },
              "at frame 2"},
    BadRawFrames{"FrameOfAnotherSize",
              [](auto& s) {
                Bytes bigger = Fixture::scanlineVolume(kSmallScanlineVolume, 1);
                // The zero bytes added here make the frame 8192 + 64 = 8256 bytes once unpacked.
                bigger.resize(bigger.size() + 64, 0);
                s.entries[1].payload = Fixture::compressed(bigger);
              },
              "Frame 1 has different size 8256 bytes (vs. 8192 before)"},
    BadRawFrames{"MoreVoxelsThanDecompressed", [](auto& s) { s.entries[0].value = 8193; },
              "Uncompressed frame data too small"},
    BadRawFrames{"VoxelCountOtherThanFrameZero", [](auto& s) { s.entries[2].value = 4096; },
              "Frame 2 holds 4096 voxel bytes (vs. 8192 in frame 0)"},
    BadRawFrames{"NegativeVoxelCount", [](auto& s) { s.entries[0].value = -8192; }, "Frame 0 claims -8192 voxel bytes"},
    // 8191 bytes is a prime: no two candidate divisors.
    BadRawFrames{"PrimeByteCountHasNoDimensions", [](auto& s) { s.entries[0].value = 8191; },
              "Could determine scanline dimension", Log::Error},
    BadRawFrames{"PrimeByteCountIsRefused", [](auto& s) { s.entries[0].value = 8191; },
              "Could not retrieve exact raw volume dimensions"},
    BadRawFrames{"NoEchoCollection", [](auto& s) { s.type = "UDM_USD_DATATYPE_DIN_2D_ECHO"; }, nullptr},
    BadRawFrames{"NoEntries", [](auto& s) { s.entries.clear(); }, nullptr}),
  [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Velkaron::US
