/*
 * Exercises a list that owns at most one component of each exact type, and a factory that makes
 * components from an id. Three small component classes serve as contents; two of them are base and
 * derived, to show that lookups compare the dynamic type and do not accept a subclass. Pointers
 * returned by the list stay owned by it until the component is taken or removed. Copying the list
 * goes through each component's dynamic type, so copies are independent.
 */
#include "sdk/core/Properties.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataComponentList.h"

#include <gtest/gtest.h>

using namespace Velkaron;

namespace {

class Depth : public DataComponent {
public:
  std::string id() const override { return "Depth"; }
  std::unique_ptr<DataComponent> clone() const override { return std::make_unique<Depth>(*this); }
  // A null block is accepted and leaves the depth as it is.
  void configure(const Properties* p) override {
    if (p)
      p->getParam("depth", depth);
  }
  void configuration(Properties* p) const override {
    if (p)
      p->setParam("depth", depth);
  }
  double depth = 0.0;
};

/// Derived from Depth, but a different component: lookups by Depth must not find it.
class FocusDepth : public Depth {
public:
  std::string id() const override { return "FocusDepth"; }
  // Needs its own override: the inherited one would build a plain Depth, and the copied list would
  // lose the FocusDepth.
  std::unique_ptr<DataComponent> clone() const override { return std::make_unique<FocusDepth>(*this); }
};

class Label : public DataComponent {
public:
  std::string id() const override { return "Label"; }
  std::unique_ptr<DataComponent> clone() const override { return std::make_unique<Label>(*this); }
};

}  // namespace

TEST(DataComponentList, FindsByExactType) {
  DataComponentList list;
  auto* derived = static_cast<FocusDepth*>(list.add(std::make_unique<FocusDepth>()));
  EXPECT_EQ(list.get<Depth>(), nullptr) << "a subclass is not taken for its base";
  EXPECT_EQ(list.get<FocusDepth>(), derived);

  // The FocusDepth already present does not count as a Depth, so a second component is created.
  Depth* depth = list.getOrCreate<Depth>();
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.getOrCreate<Depth>(), depth) << "getOrCreate creates once";
  EXPECT_EQ(list.size(), 2u);

  // The list keeps its existing object and only takes over the value, so pointers handed out
  // earlier stay valid and see 4.0.
  auto deeper = std::make_unique<Depth>();
  deeper->depth = 4.0;
  EXPECT_EQ(list.add(std::move(deeper)), depth) << "adding a type already there assigns into it";
  EXPECT_EQ(depth->depth, 4.0);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.erase<Depth>(), 1u);
  EXPECT_EQ(list.get<FocusDepth>(), derived) << "erase removes the exact type only";
  EXPECT_EQ(list.add(nullptr), nullptr);
  EXPECT_EQ(list.size(), 1u);
}

TEST(DataComponentList, RemoveTakeAndIndex) {
  DataComponentList list;
  DataComponent* a = list.add(std::make_unique<Label>());
  DataComponent* b = list.add(std::make_unique<Depth>());
  // Never added to the list, so removing it must fail even though the list holds another component
  // of the same type.
  Depth stranger;
  EXPECT_FALSE(list.remove(&stranger));
  EXPECT_FALSE(list.remove(nullptr));
  // Taking passes ownership to the caller without destroying the component, and the one behind it
  // moves up to index 0.
  auto taken = list.take(a);
  EXPECT_EQ(taken.get(), a);
  EXPECT_EQ(list.at(0), b);
  EXPECT_TRUE(list.remove(b));
  EXPECT_TRUE(list.empty());
  EXPECT_THROW(list.at(0), std::out_of_range);
}

TEST(DataComponentList, CopiesAreDeep) {
  DataComponentList list;
  list.getOrCreate<Depth>()->depth = 80.0;
  list.add(std::make_unique<FocusDepth>());

  DataComponentList copy(list);
  ASSERT_EQ(copy.size(), 2u);
  EXPECT_NE(copy.get<Depth>(), list.get<Depth>());
  EXPECT_EQ(copy.get<Depth>()->depth, 80.0);
  EXPECT_NE(copy.get<FocusDepth>(), nullptr) << "the dynamic type survives the copy";
  copy.get<Depth>()->depth = 1.0;
  EXPECT_EQ(list.get<Depth>()->depth, 80.0);

  // Assignment replaces what the copy held: its depth was set to 1.0 above and must be 80 again.
  copy = list;
  EXPECT_EQ(copy.get<Depth>()->depth, 80.0);
}

TEST(DataComponentFactory, CreatesByIdAndRefusesDuplicates) {
  DataComponentFactory factory;
  EXPECT_TRUE(factory.registerComponent<Depth>("Depth"));
  EXPECT_TRUE(factory.registerComponent<Depth>("UltrasoundDepth")) << "an old name may share the creator";
  EXPECT_FALSE(factory.registerComponent<Label>("Depth")) << "the first registration stays";
  // An empty id and a null creator are both refused.
  EXPECT_FALSE(factory.registerComponent("", [] { return std::unique_ptr<DataComponent>(); }));
  EXPECT_FALSE(factory.registerComponent("Empty", nullptr));

  auto made = factory.create("Depth");
  ASSERT_NE(made, nullptr);
  // Also proves that the refused Label registration did not replace the creator.
  EXPECT_EQ(typeid(*made), typeid(Depth));
  EXPECT_EQ(typeid(*factory.create("UltrasoundDepth")), typeid(Depth));
  EXPECT_EQ(factory.create("Nothing"), nullptr);

  // A made component restores itself from its stored block.
  Properties block("Depth");
  block.setParam("depth", 42.5);
  made->configure(&block);
  EXPECT_EQ(static_cast<Depth*>(made.get())->depth, 42.5);

  // Unregistering removes one id only; the second name for the same creator remains and is the
  // sole id left.
  EXPECT_TRUE(factory.unregisterComponent("Depth"));
  EXPECT_FALSE(factory.unregisterComponent("Depth"));
  EXPECT_EQ(factory.create("Depth"), nullptr);
  EXPECT_EQ(factory.ids(), (std::vector<std::string>{"UltrasoundDepth"}));
  EXPECT_EQ(&DataComponentFactory::instance(), &DataComponentFactory::instance());
}
