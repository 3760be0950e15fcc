#include "sdk/core/NumberText.h"
#include "sdk/core/Properties.h"
#include "sdk/gui/NumberField.h"
#include "sdk/gui/PropertiesWidget.h"
#include "tests/support/gui/GuiTest.h"

#include <QDoubleSpinBox>
#include <QLocale>
#include <QTest>

namespace Velkaron::Testing {
namespace {

class NumberFieldTest : public GuiTest {
protected:
  static Properties numbers() {
    Properties block;
    block.setParam("depth", 40.0);
    block.setParam("threshold", 0.1);
    block.setParam("third", 1.0 / 3.0);
    block.setParam("tiny", 1e-7);
    block.setParam("percent", 50.0);
    block.setParamAttribute("percent", "min", "0");
    block.setParamAttribute("percent", "max", "100");
    return block;
  }

  static QDoubleSpinBox* field(const PropertiesWidget& form, const char* name) {
    return qobject_cast<QDoubleSpinBox*>(form.control(name));
  }

  static void type(QDoubleSpinBox* box, const QString& text) {
    box->selectAll();
    QTest::keyClicks(box, text);
    QTest::keyClick(box, Qt::Key_Return);
  }
};

// A panel's number field reads as a person writes the number, never padded to six decimals.
TEST_F(NumberFieldTest, FieldsOfAFormShowSixSignificantDigitsAndHoldTheValueWhole) {
  PropertiesWidget form(numbers());
  const std::pair<const char*, const char*> shown[] = {
    {"depth", "40"}, {"threshold", "0.1"}, {"third", "0.333333"}, {"tiny", "1e-07"}, {"percent", "50"}};
  for (const auto& [name, text] : shown) {
    ASSERT_NE(field(form, name), nullptr) << name;
    EXPECT_EQ(field(form, name)->text(), text) << name;
  }
  // Every digit stays: in the tool tip, and in the value when the field is finished as shown.
  QDoubleSpinBox* third = field(form, "third");
  EXPECT_EQ(third->toolTip().toStdString(), NumberText::format(1.0 / 3.0));
  EXPECT_EQ(field(form, "tiny")->value(), 1e-7);
  QTest::keyClick(third, Qt::Key_Return);
  EXPECT_EQ(form.properties().paramText("third"), NumberText::format(1.0 / 3.0));
}

TEST_F(NumberFieldTest, TypedTextIsReadInTheNotationShownInEveryLocaleAndWithinTheRange) {
  PropertiesWidget form(numbers());
  QDoubleSpinBox* percent = field(form, "percent");
  percent->setLocale(QLocale(QLocale::German));
  type(percent, "12.5");
  EXPECT_EQ(form.properties().paramText("percent"), "12.5");
  EXPECT_EQ(percent->text(), "12.5");
  // Beyond "max": the field goes back to the last value it held, "50" as typed on the way.
  type(percent, "500");
  EXPECT_EQ(form.properties().paramText("percent"), "50");
  EXPECT_EQ(percent->text(), "50");
  type(percent, "x,");  // no number at all: refused as typed
  EXPECT_EQ(percent->text(), "50");
}

// A panel's own field with a unit: the unit stands beside the number, which is read without it.
TEST_F(NumberFieldTest, AFieldWithAUnitShowsAndReadsTheNumberBesideIt) {
  NumberField height;
  height.setRange(0.1, 20);
  height.setSuffix(" mm");
  height.setValue(2.0);
  EXPECT_EQ(height.text(), "2 mm");
  type(&height, "2.25");
  EXPECT_EQ(height.value(), 2.25);
  EXPECT_EQ(height.text(), "2.25 mm");
  type(&height, "0.05");  // below the range: back to the value it held
  EXPECT_EQ(height.value(), 2.25);
}

}  // namespace
}  // namespace Velkaron::Testing
