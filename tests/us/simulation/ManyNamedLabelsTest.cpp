// A label map naming 200,000 labels (a hand-made file, or a careless export): reading it and
// setting its acoustic properties take time in proportion to the labels, not to their square
// (looking each label's block up by name took over a minute).
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "tests/support/ResourceBounds.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "us/simulation/SetAcousticParametersAlgorithm.h"

#include <gtest/gtest.h>

namespace Velkaron::US {
namespace {

ByteBuffer labelMapFile(int labelCount) {
  SharedImageSet labelMap;
  labelMap.setModality(Data::Modality::Label);
  labelMap.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(4, 4, 2)));
  auto* labels = labelMap.components().getOrCreate<LabelDataComponent>();
  for (int value = 0; value < labelCount; ++value)
    labels->setLabel(value, value % 2 ? "Liver" : "Bone");
  labelMap.components().getOrCreate<AcousticParametersDataComponent>(*labels);
  ByteBuffer file;
  VelkaronFile(file).save(DataList({&labelMap}));
  return file;
}

/// Reads the file and sets the acoustic properties of every label; the processor seconds it took.
double readAndSet(ByteBuffer& file, size_t labelCount) {
  const Velkaron::Test::ResourceBounds bounds;
  OwningDataList loaded = VelkaronFile(file).load();
  auto& read = *static_cast<SharedImageSet*>(loaded.asDataList()[0]);
  EXPECT_EQ(read.components().get<LabelDataComponent>()->labels().size(), labelCount);
  SetAcousticParametersAlgorithm algorithm(read);
  Properties settings;
  algorithm.configuration(&settings);
  algorithm.configure(&settings);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  EXPECT_EQ(read.components().get<AcousticParametersDataComponent>()->acousticParameters().size(), labelCount);
  // Properties keep some hundreds of bytes per label beside the file's own bytes.
  EXPECT_LE(bounds.peakGrowth(), 2 * file.size() + 2048ull * labelCount + Velkaron::Test::ResourceBounds::slackBytes());
  return bounds.processorSeconds();
}

TEST(ManyNamedLabels, ReadAndSetInTimeProportionalToTheLabels) {
  const USAlgorithmFactory plugin;
  ByteBuffer small = labelMapFile(2000);
  ByteBuffer large = labelMapFile(20000);
  const double tenth = readAndSet(small, 2000);
  const double whole = readAndSet(large, 20000);
  // Ten times the labels: ten times the time, with room for the noise of short timings; the
  // square would take a hundred times.
  EXPECT_LT(whole, 25.0 * std::max(tenth, 0.05)) << tenth << " s for 2,000 labels, " << whole << " s for 20,000";
}

}  // namespace
}  // namespace Velkaron::US
