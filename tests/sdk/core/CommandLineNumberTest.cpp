/*
 * Checks how command-line texts become numbers: the whole text must be a number within the given
 * bounds, or an invalid_argument names the option, the bounds and the text.
 */
#include "sdk/core/CommandLineNumber.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

using Velkaron::CommandLineNumber;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

TEST(CommandLineNumberTest, WholeNumbersAreReadWholeAndWithinTheirRange) {
  EXPECT_EQ(CommandLineNumber::wholeNumber("COUNT", "7", 1, 10), 7);
  EXPECT_EQ(CommandLineNumber::wholeNumber("COUNT", " +10 ", 1, 10), 10);
  // This is 2^64 - 1, the largest unsigned 64-bit value; the list below holds the next number up,
  // which no longer fits and must be refused.
  EXPECT_EQ(CommandLineNumber::wholeNumber("--seed", "18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
  for (const char* text : {"abc", "", "0", "11", "-1", "-0", "7x", "1e1", "3.0", "18446744073709551616"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { CommandLineNumber::wholeNumber("COUNT", text, 1, 10); },
                ThrowsMessage<std::invalid_argument>(
                    HasSubstr("'COUNT' expects a whole number from 1 to 10, got '" + std::string(text) + "'")));
  }
}

TEST(CommandLineNumberTest, NumbersAreFiniteAndWithinTheirRange) {
  EXPECT_DOUBLE_EQ(CommandLineNumber::number("--spacing", "0.3", 0.05, 5), 0.3);
  EXPECT_DOUBLE_EQ(CommandLineNumber::number("--spacing", "5", 0.05, 5), 5.0);
  // 5e-2 parses to the same double as 0.05, so the lower bound itself is accepted.
  EXPECT_DOUBLE_EQ(CommandLineNumber::number("--spacing", "5e-2", 0.05, 5), 0.05);
  // 1e400 overflows a double and 1e-9 is finite but below 0.05; both end in the same message as
  // text that is no number.
  for (const char* text : {"inf", "-inf", "nan", "NaN", "1e-9", "0", "abc", "0.3mm", "", "1e400"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT([&] { CommandLineNumber::number("--spacing", text, 0.05, 5); },
                ThrowsMessage<std::invalid_argument>(
                    HasSubstr("'--spacing' expects a number from 0.05 to 5, got '" + std::string(text) + "'")));
  }
}

}  // namespace
