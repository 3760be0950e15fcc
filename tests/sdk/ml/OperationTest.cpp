/*
 * Tests the common behaviour of operations with a small one that adds an offset to float pixels.
 * It is run through process to see which data the policy lets through, made by the factory from
 * Properties, and wrapped in a random operation that draws the offset anew before it is applied.
 * The last test covers the data logger, whose entries, like the factory's registrations, are
 * shared by the whole process and are therefore cleaned up by the tests.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/DataLogger.h"
#include "sdk/ml/OperationError.h"
#include "sdk/ml/OperationFactory.h"
#include "sdk/ml/RandomOperation.h"

#include <gtest/gtest.h>

using namespace Velkaron;
using namespace Velkaron::ML;

namespace {

// Adds "offset" to every pixel; refuses boxes.
class OffsetOperation : public Operation {
public:
  // The policy passed here is what makes process skip label sets; processImages itself does not
  // look at the modality.
  OffsetOperation() : Operation("OffsetOperation", ProcessingPolicy::EverythingButLabels) {}
  std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) override {
    if (inputIsEmptyOrNull(input))
      return input;
    // The cast is unchecked and only the first image is changed, which suits the single float
    // image imageOf makes. The guard above has to come first, since an empty set has no image 0.
    auto* image = static_cast<TypedImage<float>*>(input->mem(0));
    for (size_t i = 0; i < image->valueCount(); ++i)
      image->pointer()[i] += static_cast<float>(offset.value());
    return input;
  }
  void processBoxes(BoundingBoxSet&) override { raise("no boxes"); }
  // Being required, a missing "offset" makes the factory refuse the configuration, whereas
  // "unused" may be left out.
  AdvancedParameter<double> offset{"offset", 0.0, this, ParamRequired::Yes};
  AdvancedParameter<int> unused{"unused", 3, this, ParamRequired::No};
};

class RandomOffsetOperation : public RandomOperation<OffsetOperation> {
public:
  RandomOffsetOperation() : RandomOperation("RandomOffsetOperation", std::make_unique<OffsetOperation>(), 1.0) {
    // The pointer refers to a parameter of the inner operation, which the wrapper owns, so it
    // stays valid as long as the wrapper does.
    setRandomizedParameters({&innerOperation().offset});
  }
  void randomizeOperation(const DataElement&) override {
    // The value is drawn from the wrapper's own generator, so the seed alone decides the sequence
    // of offsets.
    innerOperation().offset.setValue(generator().getUniformReal(10.0, 20.0));
  }
};

std::shared_ptr<SharedImageSet> imageOf(float value, Data::Modality modality = Data::Modality::CT) {
  auto set = std::make_shared<SharedImageSet>();
  auto image = std::make_unique<TypedImage<float>>(2, 2);
  image->fill(value);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setModality(modality);
  return set;
}

float firstValue(const SharedImageSet& set) { return static_cast<float>(set.mem(0)->valueAsDouble(0, 0)); }

}  // namespace

TEST(OperationTest, ProcessesImagesByPolicyAndRaisesNamedErrors) {
  OffsetOperation operation;
  operation.offset = 2.0;
  DataElement element;
  element.set("image", imageOf(1.0f));
  element.set("label", imageOf(1.0f, Data::Modality::Label));
  element.set("points", std::make_shared<KeypointSet>());
  operation.process(element);
  EXPECT_FLOAT_EQ(firstValue(*element.image("image")), 3.0f);
  EXPECT_FLOAT_EQ(firstValue(*element.image("label")), 1.0f);  // labels are left alone
  // Added only now, because the first run has to succeed and boxes make this operation raise an
  // error.
  element.set("boxes", std::make_shared<BoundingBoxSet>());
  try {
    operation.process(element);
    ADD_FAILURE();
  } catch (const OperationError& e) {
    EXPECT_STREQ(e.what(), "OffsetOperation: no boxes");
  }
  EXPECT_TRUE(Operation::inputIsEmptyOrNull(nullptr));
  EXPECT_TRUE(Operation::inputIsEmptyOrNull(std::make_shared<SharedImageSet>()));
}

TEST(OperationTest, FactoryMakesByNameAndRefusesIncompleteConfigurations) {
  OperationFactory::registerOperation("Offset", OperationFactory::standardMaker<OffsetOperation>());
  // Without properties nothing is checked, so even an operation with a required parameter is made.
  auto plain = OperationFactory::create("Offset");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name(), "OffsetOperation");

  Properties good;
  good.setParam("offset", 4.5);
  auto configured = OperationFactory::create("Offset", &good);
  ASSERT_TRUE(configured);
  EXPECT_DOUBLE_EQ(static_cast<OffsetOperation&>(*configured).offset.value(), 4.5);

  Log::Capture log;
  Properties missing;
  missing.setParam("unused", 1);
  EXPECT_FALSE(OperationFactory::create("Offset", &missing));
  Properties unreadable;
  // Here the required parameter is present but its text cannot be read as a number. Together with
  // the missing one above, this gives the two logged failures.
  unreadable.setParam("offset", std::string("much"));
  EXPECT_FALSE(OperationFactory::create("Offset", &unreadable));
  EXPECT_EQ(log.count(4, nullptr, "Failed to configure operation with the given properties."), 2u);
  EXPECT_FALSE(OperationFactory::create("NoSuchOperation"));
  // Undoes the registration above, so that the name does not stay known to tests that run later.
  OperationFactory::unregisterOperation("Offset");
  EXPECT_FALSE(OperationFactory::has("Offset"));
}

TEST(OperationTest, RandomOperationIsSeededAndHonoursItsProbability) {
  auto run = [](uint64_t seed) {
    RandomOffsetOperation operation;
    operation.setSeed(seed);
    std::vector<float> values;
    // Each round starts from a fresh image of zeros because the offset is added in place; the
    // value read back is therefore the drawn offset itself.
    for (int i = 0; i < 5; ++i)
      values.push_back(firstValue(*operation.processImages(imageOf(0.0f))));
    return values;
  };
  auto first = run(7);
  EXPECT_EQ(first, run(7));
  EXPECT_NE(first, run(8));
  for (float v : first) {
    EXPECT_GE(v, 10.0f);
    EXPECT_LT(v, 20.0f);
  }
  RandomOffsetOperation never;
  never.probability = 0.0;
  EXPECT_FLOAT_EQ(firstValue(*never.processImages(imageOf(0.0f))), 0.0f);
  EXPECT_EQ(never.randomizedParameters().size(), 1u);
}

TEST(DataLoggerTest, KeepsImagesOnlyWhileEnabled) {
  // Earlier tests may have left entries behind, so the list is emptied before its state is
  // checked.
  DataLogger::clear();
  DataLogger::addImage("ignored", imageOf(1.0f));
  EXPECT_TRUE(DataLogger::entries().empty());
  DataLogger::setEnabled(true);
  DataLogger::addImage("RefSweep", imageOf(1.0f));
  // Disabling stops further recording but keeps what was recorded, so the entry can still be read
  // below.
  DataLogger::setEnabled(false);
  ASSERT_EQ(DataLogger::entries().size(), 1u);
  EXPECT_EQ(DataLogger::entries()[0].name, "RefSweep");
  DataLogger::clear();
}
