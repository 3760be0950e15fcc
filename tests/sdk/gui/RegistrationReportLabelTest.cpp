#include "sdk/gui/RegistrationReportLabel.h"
#include "tests/support/gui/GuiTest.h"

namespace Velkaron::Testing {
namespace {

using RegistrationReportLabelTest = GuiTest;

// A narrow panel wraps the report's sentences; a line must never start with a unit torn from
// its number ("0.1" at the end of one line, "s" at the start of the next).
TEST_F(RegistrationReportLabelTest, SentencesKeepEachNumberWithItsUnit) {
  RegistrationReport::Result result;
  result.text =
    "Slice to volume registration result (the sweep moved): moved 1.69 mm (-0.99, -1.33, 0.16) and 2.75 "
    "degrees; LC2 over the focus frame at 1/2 resolution 0.15226 -> 0.1977; 150 evaluations; 0.1 s\n"
    "  change of pose (world):\n"
    "    1  0  0  -1.9376";
  RegistrationReportLabel label;
  label.resize(120, 400);
  label.showRegistration(&result);
  const QString shown = label.text();
  const QString nbsp(QChar::Nbsp);
  for (const char* joined : {"1.69|mm", "2.75|degrees", "1/2|resolution", "150|evaluations", "0.1|s"})
    EXPECT_TRUE(shown.contains(QString(joined).replace('|', nbsp))) << joined;
  // Blanks that follow no number still break; the values of a list stay apart.
  EXPECT_TRUE(shown.contains("the sweep moved"));
  EXPECT_TRUE(shown.contains("(-0.99, -1.33, 0.16) and"));
}

}  // namespace
}  // namespace Velkaron::Testing
