/*
 * Checks how algorithms are registered, looked up, tested against data and created, first in a
 * single factory and then across the shared registry. A factory puts its own name before each id
 * and asks an algorithm's createCompatible() in two ways: with a null out pointer for a yes or no,
 * and with a real one to get an instance. The test algorithms count calls and live instances in
 * static members, which reveals objects created needlessly or leaked. Settings and registered
 * defaults are then checked on an algorithm with parameters.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/AlgorithmUtils.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/IoAlgorithm.h"
#include "tests/support/TemporarySettings.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace Velkaron {
namespace {

// Reports the kind of an image set without being one; that is enough here, as the test algorithms
// look at the length of the list at most.
class TestData : public Data {
public:
  Kind kind() const override { return Kind::ImageSet; }
};

// Accepts a list of exactly one item; counts its calls and its live instances.
class CountingAlgorithm : public Algorithm {
public:
  CountingAlgorithm() { ++alive; }
  ~CountingAlgorithm() override { --alive; }
  static bool createCompatible(const DataList& data, Algorithm** out) {
    // Counts before looking at the data, so refused lists are included; a null out counts as a
    // test and a non-null one as a creation.
    ++(out ? creationCalls : testCalls);
    if (data.size() != 1)
      return false;
    if (out)
      *out = new CountingAlgorithm();
    return true;
  }
  void compute() override {}

  // Static because the factory creates and destroys the instances itself; the counts therefore
  // carry over from test to test until the fixture resets them.
  static inline int alive = 0;
  static inline int testCalls = 0;
  static inline int creationCalls = 0;
};

// Fails while creating, after having stored an instance: neither the exception nor the
// instance may get out.
class ThrowingAlgorithm : public Algorithm {
public:
  ThrowingAlgorithm() { ++alive; }
  ~ThrowingAlgorithm() override { --alive; }
  static bool createCompatible(const DataList&, Algorithm** out) {
    // The plain test succeeds, so the failure appears only once an instance is requested.
    if (!out)
      return true;
    *out = new ThrowingAlgorithm();
    // By now the caller's pointer refers to a live object, which whoever catches the exception has
    // to delete.
    throw std::runtime_error("broken input");
  }
  void compute() override {}

  static inline int alive = 0;
};

// Accepts any list, even an empty one, so the settings tests can create it without data.
class TestIoAlgorithm : public IoAlgorithm {
public:
  static bool createCompatible(const DataList&, Algorithm** out) {
    if (out)
      *out = new TestIoAlgorithm();
    return true;
  }
  void compute() override {}

  Parameter<std::string> folder{"folder", "/default", this};
  Parameter<int> count{"count", 1, this};
};

class AlgorithmFactoryTest : public testing::Test {
protected:
  void SetUp() override {
    // Starts each test of this fixture from zero, whatever earlier tests in the same process left
    // behind.
    CountingAlgorithm::alive = CountingAlgorithm::testCalls = CountingAlgorithm::creationCalls = 0;
    ThrowingAlgorithm::alive = 0;
  }
  TestData item;
  AlgorithmFactory factory{"Test"};
};

TEST_F(AlgorithmFactoryTest, RegistersUnderPrefixedIdAndRefusesDuplicates) {
  Log::Capture log;
  EXPECT_TRUE(factory.registerAlgorithm<CountingAlgorithm>("Counting", "Test;Counting",
                                                           AlgorithmFactory::Attribute::QuickAccess));
  // Class and menu path both differ from the first registration, so the refusal rests on the id
  // alone.
  EXPECT_FALSE(factory.registerAlgorithm<ThrowingAlgorithm>("Counting", "Test;Other"));

  EXPECT_EQ(log.count(Log::Warning, "AlgorithmFactory", "Algorithm already registered: Test.Counting"), 1u);
  ASSERT_EQ(factory.algorithmDescriptors().size(), 1u);
  const auto* descriptor = factory.algorithmDescriptor("Test.Counting");
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->menuPath, "Test;Counting");  // the first registration stays
  EXPECT_EQ(descriptor->attributes.value(), 4u);
  // The descriptor also maps the C++ type to the full id, prefix included.
  EXPECT_EQ(descriptor->typeIds.at(typeid(CountingAlgorithm)), "Test.Counting");

  // Only the full id finds it.
  EXPECT_EQ(factory.algorithmDescriptor("Counting"), nullptr);
  EXPECT_EQ(factory.instantiateAlgorithm("Counting", {&item}), nullptr);
  EXPECT_NE(factory.instantiateAlgorithm("Test.Counting", {&item}), nullptr);
}

TEST_F(AlgorithmFactoryTest, CreatedAlgorithmKnowsItsIdDisplayNameAndData) {
  factory.registerAlgorithm<CountingAlgorithm>("FileIo", "IO;Ultrasound;Freehand Ultrasound File");
  const DataList data{&item};
  auto algorithm = factory.instantiateAlgorithm("Test.FileIo", data);
  ASSERT_NE(algorithm, nullptr);
  EXPECT_EQ(algorithm->factoryInfo().id, "Test.FileIo");
  // The display name is the last part of the menu path, not the id, which here is deliberately
  // different.
  EXPECT_EQ(algorithm->factoryInfo().name, "Freehand Ultrasound File");
  ASSERT_EQ(algorithm->factoryInfo().data.size(), 1u);
  EXPECT_EQ(algorithm->factoryInfo().data[0], &item);
  EXPECT_EQ(algorithm->status(), Algorithm::Success);
}

TEST_F(AlgorithmFactoryTest, CompatibilityTestNeverCreatesAnObject) {
  factory.registerAlgorithm<CountingAlgorithm>("Counting", "Test;Counting");
  TestData other;
  EXPECT_EQ(factory.compatibleDescriptors({&item}).size(), 1u);
  EXPECT_TRUE(factory.compatibleDescriptors({&item, &other}).empty());
  EXPECT_TRUE(factory.compatibleDescriptors({}).empty());
  // One call for each of the three lists above, including the two that were refused; registering
  // made none.
  EXPECT_EQ(CountingAlgorithm::testCalls, 3);
  EXPECT_EQ(CountingAlgorithm::creationCalls, 0);
  EXPECT_EQ(CountingAlgorithm::alive, 0);

  // Refused data creates nothing and logs nothing.
  Log::Capture log;
  EXPECT_EQ(factory.instantiateAlgorithm("Test.Counting", {&item, &other}), nullptr);
  EXPECT_EQ(CountingAlgorithm::alive, 0);
  EXPECT_TRUE(log.entries().empty());
}

// A conditional registration asks its condition once, on first look, never at registration,
// and keeps its place among the others; refused, it is absent from every look-up.
TEST_F(AlgorithmFactoryTest, ConditionalRegistrationAsksOnceOnFirstLook) {
  for (const bool available : {true, false}) {
    SCOPED_TRACE(available);
    // A new factory for each answer, because a factory asks the condition once and then keeps the
    // result.
    AlgorithmFactory conditional{"Test"};
    int asked = 0;
    conditional.registerAlgorithm<CountingAlgorithm>("First", "Test;First");
    EXPECT_TRUE(conditional.registerAlgorithmWhen<CountingAlgorithm>(
        [&] {
          ++asked;
          return available;
        },
        "Conditional", "Test;Conditional"));
    conditional.registerAlgorithm<CountingAlgorithm>("Last", "Test;Last");
    // The id is reserved at registration, before it is known whether the algorithm will be
    // available.
    EXPECT_FALSE(conditional.registerAlgorithm<CountingAlgorithm>("Conditional", "Test;Again"))
        << "the id is taken whatever the answer";
    EXPECT_EQ(asked, 0) << "registering asks nothing";

    std::vector<std::string> listed;
    for (const auto* descriptor : conditional.algorithmDescriptors())
      listed.push_back(descriptor->id);
    // When available, the conditional entry stands between the other two, in order of registration
    // and not at the end, where resolving it late might have put it.
    const std::vector<std::string> expected =
        available ? std::vector<std::string>{"Test.First", "Test.Conditional", "Test.Last"}
                  : std::vector<std::string>{"Test.First", "Test.Last"};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(conditional.algorithmDescriptor("Test.Conditional") != nullptr, available);
    EXPECT_EQ(conditional.instantiateAlgorithm("Test.Conditional", {&item}) != nullptr, available);
    EXPECT_EQ(conditional.compatibleDescriptors({&item}).size(), available ? 3u : 2u);
    // Four kinds of look-up have run by now: the list, a single id, a creation and a compatibility
    // search. They share one answer.
    EXPECT_EQ(asked, 1);
  }
}

TEST_F(AlgorithmFactoryTest, ExceptionInCreateCompatibleIsLoggedAndNothingIsCreated) {
  factory.registerAlgorithm<ThrowingAlgorithm>("Throwing", "Test;Advanced;Throwing");
  Log::Capture log;
  // Declared outside the macro so that the result can still be checked after the statement inside
  // it.
  std::unique_ptr<Algorithm> algorithm;
  EXPECT_NO_THROW(algorithm = factory.instantiateAlgorithm("Test.Throwing", {&item}));
  EXPECT_EQ(algorithm, nullptr);
  // Zero means the instance stored before the throw was deleted as well, not merely withheld from
  // the caller.
  EXPECT_EQ(ThrowingAlgorithm::alive, 0);
  // The message names the menu path rather than the id and ends with the exception's own text.
  EXPECT_EQ(log.count(Log::Error, "", "Cannot create algorithm Test;Advanced;Throwing: broken input"), 1u);
}

TEST(AlgorithmFactoryIoTest, IoAlgorithmLoadsItsGlobalSettingsThenTheRegisteredDefaults) {
  Velkaron::Test::TemporarySettings settings;
  // The block's name has to equal the algorithm's full id, since that is how the new instance
  // finds its settings.
  Properties stored("Test.Io");
  stored.setParam("folder", std::string("/data/last"));
  stored.setParam("count", 7);
  GlobalSettings::setBlock(stored);

  AlgorithmFactory factory("Test");
  factory.registerAlgorithm<TestIoAlgorithm>("Io", "IO;Test Io");
  Properties defaults;
  defaults.setParam("count", 9);
  // The same class under a second id, so the two registrations differ in their stored settings and
  // defaults, not in behaviour.
  factory.registerAlgorithm<TestIoAlgorithm>("IoWithDefaults", "IO;Test Io with defaults", {}, defaults);

  auto plain = factory.instantiateAlgorithm("Test.Io", {});
  // A borrowed view for reading the parameters; the unique_ptr keeps ownership.
  auto* io = dynamic_cast<TestIoAlgorithm*>(plain.get());
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->folder.value(), "/data/last");
  EXPECT_EQ(io->count.value(), 7);

  // Its own block is empty: the parameter defaults stay, then the registration's defaults apply.
  auto withDefaults = factory.instantiateAlgorithm("Test.IoWithDefaults", {});
  io = dynamic_cast<TestIoAlgorithm*>(withDefaults.get());
  ASSERT_NE(io, nullptr);
  // The folder stored for Test.Io does not leak into this id, even though the class is the same;
  // the registered defaults say nothing about it either, so the parameter's own default remains.
  EXPECT_EQ(io->folder.value(), "/default");
  EXPECT_EQ(io->count.value(), 9);
}

TEST(AlgorithmUtilsTest, DisplayNameIsTheLastMenuComponent) {
  EXPECT_EQ(AlgorithmUtils::parseAlgorithmName("IO;Ultrasound;Freehand Ultrasound File"), "Freehand Ultrasound File");
  EXPECT_EQ(AlgorithmUtils::parseAlgorithmName("Sweep Compounding"), "Sweep Compounding");
  // An empty path gives an empty name rather than an error.
  EXPECT_EQ(AlgorithmUtils::parseAlgorithmName(""), "");
}

TEST(FactoryRegistryTest, FindsAlgorithmsAcrossFactoriesAndDropsAnOwnersFactories) {
  // The registry is shared by the whole process, so the test has to take its factories out again
  // before it ends.
  auto& registry = FactoryRegistry::instance();
  // Only the addresses matter: they are the keys by which an owner's factories are removed, and
  // two separate variables have different ones even with equal values.
  const int ownerA = 0, ownerB = 0;
  auto first = std::make_unique<AlgorithmFactory>("RegistryA");
  first->registerAlgorithm<CountingAlgorithm>("Counting", "Test;Counting");
  auto second = std::make_unique<AlgorithmFactory>("RegistryB");
  second->registerAlgorithm<TestIoAlgorithm>("Io", "IO;Test Io");
  registry.addAlgorithmFactory(std::move(first), &ownerA);
  registry.addAlgorithmFactory(std::move(second), &ownerB);
  // A null factory is tolerated: the look-ups and removals that follow must work as if it had not
  // been added.
  registry.addAlgorithmFactory(nullptr, &ownerB);

  ASSERT_NE(registry.algorithmDescriptor("RegistryB.Io"), nullptr);
  EXPECT_EQ(registry.algorithmDescriptor("RegistryB.Io")->menuPath, "IO;Test Io");
  // The prefix selects the factory, so an algorithm registered in one is not found under the
  // other's name.
  EXPECT_EQ(registry.algorithmDescriptor("RegistryA.Io"), nullptr);
  TestData item;
  EXPECT_NE(registry.instantiateAlgorithm("RegistryA.Counting", {&item}), nullptr);

  registry.removeFactoriesOf(&ownerA);
  EXPECT_EQ(registry.algorithmDescriptor("RegistryA.Counting"), nullptr);
  // Removing one owner's factories leaves those of the other in place.
  EXPECT_NE(registry.algorithmDescriptor("RegistryB.Io"), nullptr);
  registry.removeFactoriesOf(&ownerB);
  EXPECT_EQ(registry.algorithmDescriptor("RegistryB.Io"), nullptr);
}

}  // namespace
}  // namespace Velkaron
