#include "sdk/core/AsciiText.h"
#include "tests/support/CommaLocale.h"
#include "tests/support/TestHelpers.h"

#include <gtest/gtest.h>

#include <optional>

using namespace Velkaron;

namespace {

// Letter case and classes of names are ASCII's in every locale: under tr_TR the C library gives
// 'I' and 'i' no case pair, and bytes of UTF-8 sequences are never letters or blanks here.
TEST(AsciiText, NamesFoldTheSameUnderTurkishAsUnderC) {
  if (!Velkaron::Test::CommaLocale::available(Velkaron::Test::CommaLocale::kTurkish))
    VELKARON_SKIP_WITHOUT_DEVICE() << Velkaron::Test::CommaLocale::problem(Velkaron::Test::CommaLocale::kTurkish);
  const std::string dottedCapitalI = "\xc4\xb0";  // U+0130 in UTF-8
  for (const char* locale : {static_cast<const char*>(nullptr), Velkaron::Test::CommaLocale::kTurkish}) {
    SCOPED_TRACE(locale ? locale : "C");
    std::optional<Velkaron::Test::CommaLocale::Scope> scope;
    if (locale)
      scope.emplace(locale);
    EXPECT_EQ(AsciiText::lower("TIMESTAMPS.CSV"), "timestamps.csv");
    EXPECT_EQ(AsciiText::upper("list 2d"), "LIST 2D");
    EXPECT_TRUE(AsciiText::equalIgnoringCase("LINEAR", "Linear"));
    EXPECT_FALSE(AsciiText::equalIgnoringCase("LINEAR", "Lineal"));
    EXPECT_FALSE(AsciiText::equalIgnoringCase("LIN", "Linear"));
    EXPECT_EQ(AsciiText::lower(dottedCapitalI + "I"), dottedCapitalI + "i");
    EXPECT_FALSE(AsciiText::isAlpha('\xc4') || AsciiText::isSpace('\xa0') || AsciiText::isDigit('\xb2'));
    EXPECT_EQ(AsciiText::trimmed(" \t\r\nname\n"), "name");
    EXPECT_EQ(AsciiText::trimmed("\vname"), "\vname") << "a vertical tab is no blank in the files";
    EXPECT_TRUE(AsciiText::isSpace('\v'));
  }
}

}  // namespace
