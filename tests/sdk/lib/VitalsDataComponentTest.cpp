/*
 * Tests that vital-sign samples land in the series they were added to and that a component rebuilt
 * from its stored properties equals the original. A series has to be created before samples can be
 * added to it, and is addressed by its kind and its index within that kind.
 */
#include "sdk/lib/VitalsDataComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Velkaron {
namespace {

using Time = VitalsDataComponent::Time;

Time microseconds(long long value) {
  return Time(std::chrono::microseconds(value));
}

TEST(VitalsDataComponent, SeriesAreCountedPerKind) {
  VitalsDataComponent vitals;
  EXPECT_EQ(vitals.addTimeSeries(VitalsDataComponent::Ecg), 0);
  EXPECT_EQ(vitals.addTimeSeries(VitalsDataComponent::HeartRate), 0);
  EXPECT_EQ(vitals.addTimeSeries(VitalsDataComponent::Ecg), 1);
  vitals.add(microseconds(315360001000000), -12, VitalsDataComponent::Ecg, 1);
  vitals.add(microseconds(315360001000050), 61, VitalsDataComponent::HeartRate, 0);
  EXPECT_TRUE(vitals.timeSeries(VitalsDataComponent::Ecg, 0)->samples.empty());
  ASSERT_EQ(vitals.timeSeries(VitalsDataComponent::Ecg, 1)->samples.size(), 1u);
  EXPECT_EQ(vitals.timeSeries(VitalsDataComponent::Ecg, 1)->samples[0].time, microseconds(315360001000000));
  EXPECT_FALSE(vitals.timeSeries(VitalsDataComponent::Respiration, 0));
  // add() creates no series by itself: heart rate has only index 0 here, and respiration has none
  // at all.
  EXPECT_THROW(vitals.add(microseconds(0), 1, VitalsDataComponent::HeartRate, 1), std::out_of_range);
  EXPECT_THROW(vitals.add(microseconds(0), 1, VitalsDataComponent::Respiration, 0), std::out_of_range);
}

// Times of 3.15e14 microseconds survive the property block exactly.
TEST(VitalsDataComponent, SeriesSurviveTheConfigurationAndTheFactory) {
  VitalsDataComponent vitals;
  vitals.addTimeSeries(VitalsDataComponent::Ecg);
  vitals.addTimeSeries(VitalsDataComponent::HeartRate);
  // The samples lie 50 microseconds apart, with times ending in 001, 051 and 101. Written with six
  // significant digits, all three would become 3.1536e+14 and fall together.
  for (int k = 0; k < 3; ++k)
    vitals.add(microseconds(315360000000001 + 50 * k), -3.5 + k, VitalsDataComponent::Ecg, 0);
  vitals.add(microseconds(315360000000051), 72, VitalsDataComponent::HeartRate, 0);
  Properties block;
  vitals.configuration(&block);

  // The factory makes the component from its name alone; the series reach it only through
  // configure() with the block.
  auto restored = DataComponentFactory::instance().create("VitalsDataComponent");
  ASSERT_TRUE(restored);
  restored->configure(&block);
  const auto* copy = dynamic_cast<const VitalsDataComponent*>(restored.get());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->timeSeries(), vitals.timeSeries());
  EXPECT_TRUE(copy->equals(vitals));
}

}  // namespace
}  // namespace Velkaron
