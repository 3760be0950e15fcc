/*
 * Fills a label component, writes it to a property block, damages the block and restores a second
 * component from it through the factory. The steps form one sequence, so the final comparison
 * relies on both the damaged block and the removed label.
 */
#include "sdk/lib/LabelDataComponent.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"

#include <gtest/gtest.h>

namespace Velkaron {
namespace {

// Labels are kept by ascending value, negative ones first, and survive the block and the
// factory; malformed blocks are skipped.
TEST(LabelDataComponent, LabelsKeepTheirOrderThroughTheBlockAndTheFactory) {
  LabelDataComponent labels;
  labels.setLabel(5, "tumour");
  labels.setLabel(1, "Liver");
  labels.setLabel(-1, "outside");
  labels.setLabel(1, "Liver tissue");  // renames
  ASSERT_EQ(labels.labels().size(), 3u);
  EXPECT_EQ(labels.labels().begin()->first, -1);
  EXPECT_EQ(labels.label(1)->name, "Liver tissue");
  EXPECT_FALSE(labels.label(2));

  Properties block;
  labels.configuration(&block);
  const auto written = block.subPropertiesAll("Label");
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0]->param<int>("value"), -1);
  EXPECT_EQ(written[2]->param<std::string>("name"), "tumour");

  // Entry 1 is the label with value 1, as the order is -1, 1, 5. It and the added entry without a
  // value are dropped, which leaves two of four.
  written[1]->setParam("value", std::string("one"));  // not a whole number: skipped
  block.addSubProperties("Label")->setParam("name", std::string("no value"));
  auto restored = DataComponentFactory::instance().create("LabelDataComponent");
  ASSERT_TRUE(restored);
  restored->configure(&block);
  const auto* copy = dynamic_cast<const LabelDataComponent*>(restored.get());
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->labels().size(), 2u);
  EXPECT_EQ(copy->label(5)->name, "tumour");
  EXPECT_EQ(copy->label(-1)->name, "outside");

  EXPECT_TRUE(labels.removeLabel(5));
  EXPECT_FALSE(labels.removeLabel(5));
  // Both hold two labels now, but -1 and 1 here against -1 and 5 in the copy.
  EXPECT_FALSE(labels.equals(*copy));
}

}  // namespace
}  // namespace Velkaron
