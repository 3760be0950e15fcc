/*
 * Checks that settings pages passed to SettingsDialog end up, in order and unchanged, as
 * sub-blocks of one static schema.
 */
#include "sdk/lib/SettingsDialog.h"

#include <gtest/gtest.h>

using namespace Velkaron;

TEST(SettingsDialog, PagesAreAppendedToTheSchemaInOrder) {
  // The schema is static and may already hold pages, so the counts are taken relative to the state
  // before, and the test removes its own pages at the end.
  Properties& schema = SettingsDialog::m_customSettingsSchema;
  const size_t before = schema.allSubProperties().size();

  auto page = std::make_unique<Properties>("Test::FirstSettings");
  page->setAttribute("label", "First");
  page->setParam("mode", 1);
  page->setParamAttribute("mode", "kind", "8");
  page->setParamAttribute("mode", "values", "A, B");
  // Copied before the page is moved away, as there is nothing left to compare with afterwards.
  const Properties expected = *page;
  SettingsDialog::addCustomSettings(std::move(page));
  // A null page is ignored: the count below grows by two, not three.
  SettingsDialog::addCustomSettings(nullptr);
  SettingsDialog::addCustomSettings(std::make_unique<Properties>("Test::SecondSettings"));

  ASSERT_EQ(schema.allSubProperties().size(), before + 2);
  Properties* first = schema.subProperties("Test::FirstSettings");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, expected);
  EXPECT_EQ(first->attribute("label"), "First");
  EXPECT_EQ(schema.allSubProperties().back()->name(), "Test::SecondSettings");

  schema.removeSubProperties(first);
  schema.removeSubProperties(schema.subProperties("Test::SecondSettings"));
  EXPECT_EQ(schema.allSubProperties().size(), before);
}
