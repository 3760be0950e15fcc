// An algorithm whose configuration declares a block per label (a label map naming 200,000
// labels): the command line's table of its parameters is built, and a configuration of as many
// blocks checked and given its choices by number, in work linear in the blocks. Looking each
// block up by name among the others took hours at this size (73 s for 50,000), far beyond the
// time this suite is given.
#include "app/velkaron/AlgorithmParameters.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Algorithm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace Velkaron;

namespace {

constexpr int kLabels = 200000;

std::string blockName(int label) { return "Label_" + std::to_string(label); }

/// Declares, per label, a tissue chosen by name and a sound speed within a range, as the acoustic
/// properties of a label map do.
class PerLabelBlocks : public Algorithm {
public:
  void compute() override {}
  void configuration(Properties* p) const override {
    for (int label = 0; label < kLabels; ++label) {
      Properties* block = p->addSubProperties(blockName(label));
      block->setParam("tissue", 0);
      block->setParamAttributes("tissue", {{"kind", "8"}, {"values", "Soft, Bone"}});
      block->setParam("speedOfSound", 1540.0);
      block->setParamAttributes("speedOfSound", {{"min", "300"}, {"max", "5000"}});
    }
  }
};

}  // namespace

TEST(ManyDeclaredBlocks, AreListedCheckedAndStoredInLinearWork) {
  const PerLabelBlocks algorithm;
  const App::AlgorithmParameters parameters(algorithm, "Test.PerLabelBlocks");

  // A --config block with one block per label, bone named.
  Properties file;
  for (int label = 0; label < kLabels; ++label) {
    Properties* block = file.addSubProperties(blockName(label));
    block->setParam("tissue", std::string("bone"));
    block->setParam("speedOfSound", 1600.0);
  }
  EXPECT_NO_THROW(parameters.checkValues(file, " in 'labels.xml'"));
  parameters.storeChoicesByNumber(file);
  Properties& last = *file.allSubProperties().back();
  EXPECT_EQ(last.paramText("tissue"), "1");

  last.setParam("speedOfSound", 10.0);
  EXPECT_THAT([&] { parameters.checkValues(file, " in 'labels.xml'"); },
              ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                ::testing::HasSubstr("'10' is not allowed"), ::testing::HasSubstr("(block 'Label_199999') in 'labels.xml'"))));
}
