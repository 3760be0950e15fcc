/*
 * Checks how gating phases, fractions of a cycle, are shifted by an offset, wrapped and turned
 * into a volume index, and that a configuration round trip through the component factory keeps
 * them. The offset acts when a phase is asked for, while recorded phases are wrapped on
 * construction.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/GatingMetadata.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Velkaron;

// Four frames spread over one cycle; the offset shifts them all and wraps at the cycle's end.
TEST(GatingMetadata, PhasesWithOffsetPickTheVolumeOfTheirShareOfTheCycle) {
  GatingMetadata gating({0.0, 0.3, 0.55, 0.99});
  // The argument is a number of frames, not an index: four phases match 4 but not 3.
  EXPECT_TRUE(gating.hasPhase(4));
  EXPECT_FALSE(gating.hasPhase(3));
  EXPECT_FALSE(GatingMetadata().hasPhase(0));

  struct Case {
    double offset;
    int frame;
    int volumes;
    double phase;
    int index;
  };
  // referenceIndex = floor(phase * volumes): e.g. 0.55 of a cycle among 4 volumes is volume 2.
  const Case cases[] = {
      {0.0, 0, 4, 0.0, 0},   {0.0, 1, 4, 0.3, 1},  {0.0, 2, 4, 0.55, 2}, {0.0, 3, 4, 0.99, 3},
      {0.0, 3, 1, 0.99, 0},  {0.1, 3, 4, 0.09, 0}, {-0.1, 0, 4, 0.9, 3}, {0.5, 1, 10, 0.8, 8},
      {2.25, 0, 4, 0.25, 1},
  };
  for (const Case& c : cases) {
    // A new offset replaces the last one. With 0.1, frame 3 gives 0.99 + 0.1 = 1.09, wrapped to
    // 0.09; the next case starts afresh at -0.1 and gives 0.9.
    gating.setOffset(c.offset);
    EXPECT_NEAR(gating.phase(c.frame), c.phase, 1e-12) << "offset " << c.offset << " frame " << c.frame;
    EXPECT_EQ(gating.referenceIndex(c.frame, c.volumes), c.index) << "offset " << c.offset << " frame " << c.frame;
  }
  EXPECT_EQ(gating.referenceIndex(4, 4), -1) << "frame without a phase";
  EXPECT_EQ(gating.referenceIndex(0, 0), -1) << "no volumes";
  EXPECT_THROW(gating.phase(-1), std::out_of_range);
}

TEST(GatingMetadata, RecordedPhasesAreWrappedAndSurviveConfigurationAndTheFactory) {
  GatingMetadata gating({1.25, -0.25}, 0.125);
  EXPECT_DOUBLE_EQ(gating.recordedPhases()[0], 0.25);
  EXPECT_DOUBLE_EQ(gating.recordedPhases()[1], 0.75);

  Properties stored;
  gating.configuration(&stored);
  auto restored = DataComponentFactory::instance().create("GatingMetadata");
  ASSERT_NE(restored, nullptr) << "the SDK registers its own component";
  restored->configure(&stored);
  const auto& copy = dynamic_cast<const GatingMetadata&>(*restored);
  EXPECT_EQ(copy.recordedPhases(), gating.recordedPhases());
  EXPECT_DOUBLE_EQ(copy.offset(), 0.125);
  EXPECT_NE(dynamic_cast<GatingMetadata*>(gating.clone().get()), nullptr);
}
