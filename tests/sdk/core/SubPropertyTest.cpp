/*
 * Checks how optional parameters and an optional nested object pass between an owner and a
 * Properties block. configuration writes the owner's state into a block and configure reads it
 * back. Absence is expressed by a missing entry or child block, not by a special value.
 */
#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SubProperty.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <optional>

namespace Velkaron {
namespace {

class SubPropertyPart : public Configurable {
public:
  SubPropertyPart() = default;
  // The base is built afresh and only the value is taken over, so `count` belongs to the new
  // object through its own initializer. Declaring this constructor also removes the implicit move,
  // so temporaries are copied through here too.
  SubPropertyPart(const SubPropertyPart& other) : Configurable() { count = other.count.value(); }
  Parameter<int> count{"count", 3, this};
};

class SubPropertyOwner : public Configurable {
public:
  // One optional starts absent and the other present, so both ways of returning to the defaults
  // can be checked.
  Parameter<std::optional<Eigen::Vector3i>> size{"size", std::nullopt, this};
  Parameter<std::optional<int>> limit{"limit", 256, this};
  SubProperty<SubPropertyPart> part{"part", this};
};

TEST(OptionalParameter, PresentValuesAreWrittenAndAbsentOnesAreNot) {
  SubPropertyOwner owner;
  Properties block;
  owner.configuration(&block);
  EXPECT_FALSE(block.hasParam("size"));
  EXPECT_EQ(block.param("limit", 0), 256);
  int changes = 0;
  owner.size.signalChanged.connect([&] { ++changes; });
  block.setParam("size", Eigen::Vector3i(1, 2, 3));
  owner.configure(&block);
  EXPECT_EQ(owner.size.value(), Eigen::Vector3i(1, 2, 3));
  owner.configure(&block);
  EXPECT_EQ(changes, 1);  // only a different value emits
  owner.limit.reset();
  // A fresh block is needed, as the first one still holds the earlier limit.
  Properties written;
  owner.configuration(&written);
  EXPECT_FALSE(written.hasParam("limit"));
  owner.configureDefaults();
  EXPECT_EQ(owner.limit.value(), 256);
  EXPECT_FALSE(owner.size.has_value());
}

TEST(SubProperty, ChildBlockDecidesPresence) {
  SubPropertyOwner owner;
  owner.part = SubPropertyPart();
  owner.part->count = 7;
  Properties block;
  owner.configuration(&block);
  const Properties* child = block.subProperties("part");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->param("count", 0), 7);
  EXPECT_EQ(child->attribute("doNotDeleteIfEmpty"), "1");

  SubPropertyOwner read;
  read.configure(&block);
  ASSERT_TRUE(read.part.has_value());
  EXPECT_EQ(read.part->count.value(), 7);
  const Properties empty;
  // A block without the child removes the part that the previous read created.
  read.configure(&empty);
  EXPECT_FALSE(read.part.has_value());

  Properties onlyChild;
  onlyChild.addSubProperties("part");
  read.configure(&onlyChild);
  ASSERT_TRUE(read.part.has_value());
  EXPECT_EQ(read.part->count.value(), 3);  // created with its defaults
}

TEST(SubProperty, ChildBlockReadIntoPresentValueStartsFromDefaults) {
  SubPropertyOwner owner;
  owner.part = SubPropertyPart();
  // Differs from the default 3, so a leftover value would show.
  owner.part->count = 9;
  Properties block;
  block.addSubProperties("part");  // present, but says nothing of "count"
  owner.configure(&block);
  ASSERT_TRUE(owner.part.has_value());
  EXPECT_EQ(owner.part->count.value(), 3) << "the earlier value survived the new block";
}

}  // namespace
}  // namespace Velkaron
