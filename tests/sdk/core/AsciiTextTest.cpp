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
  }
}

// One set of blanks for every reader that trims (property values, numbers, MetaImage and OBJ
// lines, sequence headers, label names): C's isspace set, the widest any reader used, so that
// no file a reader took before is refused for a blank. Nothing else is a blank: not the other
// control characters, not a UTF-8 no-break space.
TEST(AsciiText, TrimsTheOneSetOfBlanks) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {" \t\r\nname\n", "name"},
      {"\vname\f", "name"},
      {"\f\v \t", ""},
      {"two  words\t", "two  words"},
      {"\x1cname\x1f", "\x1cname\x1f"},
      {std::string("\0name", 5), std::string("\0name", 5)},
      {"\xc2\xa0name\xc2\xa0", "\xc2\xa0name\xc2\xa0"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AsciiText::trimmed(c.text), c.trimmed) << ::testing::PrintToString(c.text);
}

}  // namespace
