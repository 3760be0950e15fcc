/*
 * Round-trips UltrasoundMetadata through a Properties block and checks which keys get written,
 * what reading leaves alone and when two records are equal. One helper fills a record;
 * configuration() writes it into a block and configure() reads it back into a different object.
 * The other tests hand configure() blocks with legacy, missing, mistyped or null input, always
 * starting from a target with known values so that a wrongly touched field shows.
 */
#include "sdk/core/Properties.h"
#include "us/sweep/UltrasoundMetadata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::US;

namespace {
// The scan mode and both flags are the opposite of a new object's (0, true, false), so a reader
// that skipped one of them would fail the round trip.
UltrasoundMetadata fullyRecorded() {
  UltrasoundMetadata m;
  m.scanMode = 3;
  m.device = "Scanner A";
  m.probe = "C5-2";
  m.preset = "Abdomen";
  m.scanConverted = false;
  m.imageEnhanced = true;
  m.numberOfBeams = 128;
  m.samplesPerBeam = 2048;
  m.startDepth = 2.5;
  m.endDepth = 150.0;
  m.focalDepth = 60.0;
  m.brightness = 0.25;
  m.dynamicRange = 60.0;
  m.frequency = 3.5;
  m.speedOfSound = 1540.0;
  m.roi = {10.0, 20.0, 300.0, 400.0};
  return m;
}
}  // namespace

TEST(UltrasoundMetadata, DefaultWritesOnlyTheAlwaysPresentKeys) {
  UltrasoundMetadata m;
  EXPECT_EQ(m.id(), "UltrasoundMetadata");
  Properties p;
  m.configuration(&p);
  EXPECT_EQ(p.paramNames(), (std::vector<std::string>{"scanMode", "scanConverted", "imageEnhanced"}));
  // Each fallback differs from the expected value, so a missing key fails here instead of passing
  // through its default.
  EXPECT_EQ(p.param<int>("scanMode", -1), 0);
  EXPECT_TRUE(p.param<bool>("scanConverted", false));
  EXPECT_FALSE(p.param<bool>("imageEnhanced", true));
}

TEST(UltrasoundMetadata, EveryRecordedFieldRoundTripsUnderItsKey) {
  const UltrasoundMetadata source = fullyRecorded();
  Properties p;
  source.configuration(&p);
  EXPECT_EQ(p.paramNames(),
            (std::vector<std::string>{"scanMode", "device", "probe", "preset", "scanConverted", "imageEnhanced",
                                      "numberOfBeams", "samplesPerBeam", "startDepth", "endDepth", "focalDepth",
                                      "brightness", "dynamicRange", "frequency", "speedOfSound", "roi"}));
  // The depth is derived, 150 - 2.5 = 147.5, and is not stored under a key of its own.
  EXPECT_FALSE(p.hasParam("depth"));

  UltrasoundMetadata read;
  read.configure(&p);
  EXPECT_EQ(read, source);
  EXPECT_DOUBLE_EQ(read.depth(), 147.5);

  auto copy = source.clone();
  ASSERT_NE(dynamic_cast<UltrasoundMetadata*>(copy.get()), nullptr);
  EXPECT_EQ(*dynamic_cast<UltrasoundMetadata*>(copy.get()), source);
  UltrasoundMetadata assigned;
  assigned = source;
  EXPECT_EQ(assigned, source);
}

TEST(UltrasoundMetadata, LegacyDepthYieldsToExplicitDepths) {
  struct Case {
    std::vector<std::pair<std::string, double>> keys;
    double start, end;
  };
  const Case cases[] = {
      {{{"depth", 80}}, 0, 80},
      {{{"depth", 80}, {"startDepth", 10}}, 10, 80},
      {{{"depth", 80}, {"endDepth", 60}}, 0, 60},
      {{{"startDepth", 10}, {"depth", 80}}, 10, 80},  // key order in the block does not matter
  };
  for (const Case& c : cases) {
    UltrasoundMetadata m;
    // Starting from 3 and 4 shows that the legacy key sets both ends: with depth 80 and endDepth
    // 60 the start must become 0, not stay at 3.
    m.startDepth = 3;
    m.endDepth = 4;
    Properties p;
    for (const auto& [key, value] : c.keys)
      p.setParam(key, value);
    m.configure(&p);
    EXPECT_EQ(m.startDepth, c.start) << c.keys.size();
    EXPECT_EQ(m.endDepth, c.end) << c.keys.size();
    EXPECT_EQ(m.depth(), c.end - c.start);
  }
}

TEST(UltrasoundMetadata, AbsentAndUnreadableKeysChangeNothing) {
  UltrasoundMetadata written;  // startDepth 0 is not recorded, so not written
  written.endDepth = 90;
  Properties p;
  written.configuration(&p);
  p.setParam("numberOfBeams", std::string("many"));

  UltrasoundMetadata target = fullyRecorded();
  target.startDepth = 5;
  target.configure(&p);
  EXPECT_EQ(target.startDepth, 5);
  EXPECT_EQ(target.endDepth, 90);
  EXPECT_EQ(target.numberOfBeams, 128) << "a value that does not convert is not read";
  EXPECT_EQ(target.probe, "C5-2");
  EXPECT_TRUE(target.scanConverted) << "always written, so always read";

  // Null blocks must be ignored in both directions; getting past these two calls is part of the
  // check.
  target.configure(nullptr);
  target.configuration(nullptr);
  EXPECT_EQ(target.endDepth, 90);
}

TEST(UltrasoundMetadata, EqualityIsFieldByField) {
  const UltrasoundMetadata a = fullyRecorded();
  UltrasoundMetadata b = a;
  EXPECT_EQ(a, b);
  // The roi keeps the same four numbers, now 20, 10, 300, 400, so only a comparison by position
  // sees a difference.
  std::swap(b.roi[0], b.roi[1]);
  EXPECT_NE(a, b) << "roi order matters";
  b = a;
  b.roi.pop_back();
  EXPECT_NE(a, b);
  b = a;
  b.preset = "Cardiac";
  EXPECT_NE(a, b);
  b = a;
  b.focalDepth = std::numeric_limits<double>::quiet_NaN();
  UltrasoundMetadata c = b;
  EXPECT_NE(b, c) << "a NaN field is never equal";
}
