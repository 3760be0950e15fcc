#include "sdk/core/NumberText.h"
#include "sdk/core/Timer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Velkaron;

// What the log and the messages used to print, and what a person reads now: six significant
// digits at most, no "-0", and no rounding noise beside the figures it stands among.
TEST(NumberForPerson, SixDigitsAtMostWithoutNegativeZeroOrNoise) {
  struct Case {
    double value;
    double scale;
    int digits;
    const char* text;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  for (const Case& c : {
         Case{56.15849562198068, 0.0, 6, "56.1585"},     // a mean intensity
         Case{23.706375122070312, 0.0, 6, "23.7064"},    // a frame difference
         Case{0.9993674198831732, 0.0, 6, "0.999367"},   // a matrix entry
         Case{1456.55008, 0.0, 6, "1456.55"},            // a time in ms
         Case{9.4586e-05, 0.0, 6, "9.4586e-05"},         // small, yet no noise on its own
         Case{-0.0, 0.0, 6, "0"},
         Case{0.0, 0.0, 6, "0"},
         Case{-1e-12, 0.0, 6, "-1e-12"},                 // alone it is a figure
         Case{3.55e-15, 40.0, 3, "0"},                   // a volume's centre beside its extent
         Case{-1.78e-15, 40.0, 3, "0"},
         Case{-0.0600001, 0.992099, 6, "-0.06"},         // beside the largest entry of its column
         Case{0.0869434, 0.993768, 6, "0.086943"},
         Case{-0.04, 40.0, 3, "0"},                     // below the figures of 40 at three digits
         Case{7.96857, 31.2872, 6, "7.9686"},
         Case{123.456, 0.0, 3, "123"},
         Case{1234567.0, 0.0, 6, "1.23457e+06"},
         Case{0.5, 0.0, 12, "0.5"},                      // more than six is not asked for
         Case{1.0 / 3.0, 0.0, 12, "0.333333"},
         Case{infinity, 0.0, 6, "inf"},
         Case{-infinity, 1.0, 6, "-inf"},
         Case{std::nan(""), 1.0, 6, "nan"},
         Case{2e-10, infinity, 6, "2e-10"},               // no finite scale: no noise
         Case{1e-310, 4e-309, 6, "1e-310"},              // a scale too small to round at
         Case{-3e-15, 1e300, 6, "0"},
       })
    EXPECT_EQ(NumberText::forPerson(c.value, c.scale, c.digits), c.text) << c.value << " at " << c.scale;
}

TEST(NumberForPerson, ListsAndRowsStandAtTheScaleOfTheirLargestEntry) {
  const std::vector<double> centre = {3.55e-15, 1.78e-15, -1.78e-15};
  EXPECT_EQ(NumberText::forPerson(centre.data(), centre.size()), "3.55e-15 1.78e-15 -1.78e-15");  // no scale
  EXPECT_EQ(NumberText::forPerson(centre.data(), centre.size(), " ", 40.0, 3), "0 0 0");
  const std::vector<double> mixed = {0.5, -2e-17, -1.0, std::nan("")};
  EXPECT_EQ(NumberText::forPerson(mixed.data(), mixed.size(), ", "), "0.5, 0, -1, nan");

  // A rotation about z by 90 degrees as computed (the sines and cosines that are zero are not)
  // and a shift: each column at the precision of its largest entry.
  const double rows[] = {6.123233995736766e-17, -1.0, 0.0, 12.345678,
                         1.0, 6.123233995736766e-17, -0.0, -0.0600001,
                         0.0, 0.0, 1.0, 0.9993674198831732,
                         0.0, 0.0, 0.0, 1.0};
  EXPECT_EQ(NumberText::rowsForPerson(rows, 4, 4, "  "),
            "        0       -1        0  12.3457\n"
            "        1        0        0    -0.06\n"
            "        0        0        1   0.9994\n"
            "        0        0        0        1");
  EXPECT_EQ(NumberText::rowsForPerson(rows, 0, 4), "");
}

// Durations side by side in one unit: seconds, three significant digits, whole seconds kept.
TEST(NumberForPerson, DurationsInSecondsToTheMillisecond) {
  EXPECT_EQ(Timer::durationText(9.4586e-05), "under 0.001 s") << "time taken, though less than is measured";
  EXPECT_EQ(Timer::durationText(0.0488171), "0.049 s");
  EXPECT_EQ(Timer::durationText(0.45270529812), "0.453 s");
  EXPECT_EQ(Timer::durationText(1.16668), "1.17 s");
  EXPECT_EQ(Timer::durationText(279.4), "279 s");
  EXPECT_EQ(Timer::durationText(1234.6), "1235 s");
  EXPECT_EQ(Timer::durationText(0.0), "0 s");
}

TEST(NumberForPerson, FixedDecimalsNeverShowNegativeZero) {
  EXPECT_EQ(NumberText::fixedForPerson(-0.001, 2), "0.00");
  EXPECT_EQ(NumberText::fixedForPerson(-0.0, 1), "0.0");
  EXPECT_EQ(NumberText::fixedForPerson(-0.006, 2), "-0.01");
  EXPECT_EQ(NumberText::fixedForPerson(12.3, 2), "12.30");
  EXPECT_EQ(NumberText::fixedForPerson(-4e-7, 0), "0");
  EXPECT_EQ(NumberText::fixedForPerson(std::nan(""), 2), "nan");
}

// What a recording folder's scan geometry is written with: plain decimals, as a recorder writes
// them, that read back as the same value; never "-0" nor an exponent ("2e-04").
TEST(NumberForPerson, DecimalsReadBackExactlyWithoutExponentOrNegativeZero) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double huge = std::numeric_limits<double>::max();
  for (const double value : {0.0002, -0.4363323129985824, 0.047200000000000006, 1230000.0, 1e21, 1e-300, tiny, huge}) {
    const std::string text = NumberText::decimal(value);
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find_first_of("eE"), std::string::npos);
    EXPECT_EQ(NumberText::parseDouble(text), value);
  }
  EXPECT_EQ(NumberText::decimal(0.0002), "0.0002");
  EXPECT_EQ(NumberText::decimal(-0.0), "0");
  EXPECT_EQ(NumberText::decimal(0.0), "0");
  EXPECT_EQ(NumberText::decimal(-2.5), "-2.5");
  EXPECT_EQ(NumberText::decimal(std::numeric_limits<double>::infinity()), "inf");
}
