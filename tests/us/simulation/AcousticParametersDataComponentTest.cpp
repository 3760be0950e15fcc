/*
 * Tests the model that keeps one set of acoustic parameters per label: how it is built from label
 * names, when it signals a change, and how it survives a Properties block or a native file. A
 * model made from labels starts with the defaults of the media whose names match, and its setters,
 * assign() and configure() signal only if something really changed. configuration() writes one
 * block per label and configure() reads them back. While reading, a model that already has entries
 * ignores blocks of other labels, whereas an empty one creates its entries from the blocks.
 */
#include "us/simulation/AcousticParametersDataComponent.h"

#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VelkaronFile.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace Velkaron::US {
namespace {

// Makes a label list that stands on its own, without an image set, for building models directly.
LabelDataComponent labelsOf(std::initializer_list<std::pair<int, const char*>> named) {
  LabelDataComponent labels;
  for (const auto& [value, name] : named)
    labels.setLabel(value, name);
  return labels;
}

/// Counts the emissions of a component's change signal.
struct SignalCounter : SignalReceiver {
  // The lambda keeps this pointer, so a counter has to stay where it was constructed and must not
  // be copied or moved while connected.
  explicit SignalCounter(AcousticParametersDataComponent& component) {
    component.signalChanged.connect(this, [this] { ++count; });
  }
  int count = 0;
};

// Matching ignores case, but the entry keeps the label's own spelling: "BONE" gets Bone's values
// under the name "BONE".
TEST(AcousticParametersDataComponent, LabelsAreMatchedToMediaByName) {
  AcousticParametersDataComponent component(
    labelsOf({{1, "Liver"}, {2, "BONE"}, {5, "tumour"}, {7, "Undefined Medium"}, {8, "water"}}));
  SignalCounter signals(component);
  ASSERT_EQ(component.acousticParameters().size(), 5u);
  AcousticTissueParameters liver(Medium::Liver);
  EXPECT_EQ(*component.acousticParameters(1), liver);
  AcousticTissueParameters bone(Medium::Bone);
  bone.name = "BONE";
  EXPECT_EQ(*component.acousticParameters(2), bone);
  // A name that matches no medium falls back to Background. "Undefined Medium" does so too,
  // although it is the name of medium 0, so a label never gets the all-zero values by its name.
  for (const auto& [label, name] : {std::pair{5, "tumour"}, std::pair{7, "Undefined Medium"}}) {
    AcousticTissueParameters background(Medium::Background);
    background.name = name;
    EXPECT_EQ(*component.acousticParameters(label), background) << label;
  }
  EXPECT_EQ(component.acousticParameters(8)->medium, Medium::Water);
  EXPECT_EQ(component.acousticParameters(8)->impedance, 148155.59375f);
  // A label without an entry gives an empty optional, not a default entry.
  EXPECT_FALSE(component.acousticParameters(3));

  // Existing entries keep their values and take the new name; vanished labels go; no signal.
  AcousticTissueParameters edited = *component.acousticParameters(1);
  // Moves the speed away from Liver's default 1540, so that the update below can be seen to keep
  // the edit.
  edited.speedOfSound = 1600.0f;
  component.setAcousticParameters(1, edited);
  EXPECT_EQ(signals.count, 1);
  // Label 1 stays with its edited speed and its medium, even though "Hepar" matches none; 2, 5, 7
  // and 8 are dropped; 9 is new and matched by name. The count stays 1 although the entries
  // changed, so a caller that needs a notice has to give it itself.
  component.updateLabels(labelsOf({{1, "Hepar"}, {9, "Lung"}}));
  EXPECT_EQ(signals.count, 1);
  ASSERT_EQ(component.acousticParameters().size(), 2u);
  EXPECT_EQ(component.acousticParameters(1)->speedOfSound, 1600.0f);
  EXPECT_EQ(component.acousticParameters(1)->medium, Medium::Liver);
  EXPECT_EQ(component.acousticParameters(1)->name, "Hepar");
  EXPECT_EQ(component.acousticParameters(9)->medium, Medium::Lung);
}

TEST(AcousticParametersDataComponent, SignalsOnlyRealChanges) {
  AcousticParametersDataComponent component(labelsOf({{1, "Liver"}, {2, "Fat"}}));
  SignalCounter signals(component);
  // Writing back an equal entry must stay silent; otherwise two models that copy each other's
  // changes could answer each other without end.
  component.setAcousticParameters(1, *component.acousticParameters(1));
  EXPECT_EQ(signals.count, 0);
  // The value is only the default one, but the label is new, so it counts as a change.
  component.setAcousticParameters(4, AcousticTissueParameters());  // new label, default tissue
  EXPECT_EQ(signals.count, 1);
  component.setAcousticParameters(component.acousticParameters());
  EXPECT_EQ(signals.count, 1);
  AcousticParametersDataComponent::Map other = component.acousticParameters();
  // Removing an entry is a change of the map like any other, and replacing the whole map signals
  // once.
  other.erase(4);
  component.setAcousticParameters(other);
  EXPECT_EQ(signals.count, 2);

  // Copies carry the entries but not the connections: the later edit of the copy does not raise
  // the count, only assigning it back does.
  AcousticParametersDataComponent copy(component);
  component = copy;  // equal: nothing
  component = component;
  EXPECT_EQ(signals.count, 2);
  AcousticTissueParameters renamed = *copy.acousticParameters(2);
  renamed.name = "fat";
  copy.setAcousticParameters(2, renamed);
  component.assign(copy);  // differs in a name only
  EXPECT_EQ(signals.count, 3);
  EXPECT_TRUE(component.equals(copy));
  EXPECT_EQ(component, copy);

  Properties block;
  component.configuration(&block);
  // Reading back what was just written must be silent, which requires that the floats pass through
  // the block unchanged.
  component.configure(&block);  // the same values
  EXPECT_EQ(signals.count, 3);
  // Two labels change in one configure() call, yet the count goes only from 3 to 4: the signal
  // comes once per call, not once per label.
  block.subProperties("Label_1")->setParam("SoundSpeed_m_s", 1450.0f);
  block.subProperties("Label_2")->setParam("AttenuationCoeff_dB_MHzcm", 0.9f);
  // This model already has labels 1 and 2, so the block for 6 is skipped instead of adding an
  // entry.
  block.addSubProperties("Label_6")->setParam("SoundSpeed_m_s", 10.0f);  // not a label of the map
  component.configure(&block);
  EXPECT_EQ(signals.count, 4);
  EXPECT_EQ(component.acousticParameters(1)->speedOfSound, 1450.0f);
  EXPECT_EQ(component.acousticParameters(2)->attenuation, 0.9f);
  EXPECT_FALSE(component.acousticParameters(6));
  // A null block has to be accepted; the test passes if this call returns.
  component.configure(nullptr);
}

TEST(AcousticParametersDataComponent, BlockHoldsOneSubBlockPerLabelWithItsAttributes) {
  AcousticParametersDataComponent component(labelsOf({{-1, "outside"}, {3, "Air"}}));
  Properties block;
  component.configuration(&block);
  ASSERT_EQ(block.allSubProperties().size(), 2u);
  // The sign is part of the block name, and the blocks come in ascending order of the label value.
  EXPECT_EQ(block.allSubProperties()[0]->name(), "Label_-1");
  const Properties& air = *block.allSubProperties()[1];
  EXPECT_EQ(air.name(), "Label_3");
  // The medium is stored as its number, 17 for Air, so renumbering the media would change the
  // meaning of stored blocks.
  EXPECT_EQ(air.param<int>("ultrasoundMedium"), 17);
  EXPECT_EQ(air.param<float>("SoundSpeed_m_s"), 345.0f);
  EXPECT_EQ(air.param<float>("AcousticImpedance_g_cm2s"), 41.400002f);
  EXPECT_EQ(air.param<float>("AttenuationCoeff_dB_MHzcm"), 1.64f);
  // The names and the keys are parallel lists: the eighteenth name, Air, belongs to key 17. A
  // medium added to one list has to be added to the other at the same place.
  EXPECT_EQ(air.paramAttributes("ultrasoundMedium"),
            (AttributeList{{"kind", "8"},
                           {"label", "Ultrasound Medium"},
                           {"values", "Undefined Medium, Background, Lung, Fat, Water, CSF, Kidney, Blood, Muscle, "
                                      "Grey Matter, White Matter, Liver, Soft Tissue, Bone, Skull, Vessel, Brain "
                                      "Tumor, Air"},
                           {"keys", "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17"}}));
  EXPECT_EQ(air.paramAttributes("SoundSpeed_m_s"), (AttributeList{{"label", "Speed of Sound [m/s]"}}));
  EXPECT_EQ(air.paramAttributes("AcousticImpedance_g_cm2s"),
            (AttributeList{{"label", "Acoustic Impedance [g/(cm^2 s)]"}}));
  EXPECT_EQ(air.paramAttributes("AttenuationCoeff_dB_MHzcm"),
            (AttributeList{{"label", "Attenuation Coefficient [dB/(MHz cm)]"}}));
}

// A component that the factory makes empty and then configures from its block gets every entry
// back, names included.
TEST(AcousticParametersDataComponent, FactoryComponentRestoresEveryEntryFromItsBlock) {
  const USAlgorithmFactory plugin;  // registers the component's id
  AcousticParametersDataComponent component(labelsOf({{-1, "outside"}, {1, "Liver"}, {4, "Cyst"}}));
  // "Cyst" matches no medium and starts as Background. Giving it Water and an attenuation of 0.125
  // makes an entry that could not be rebuilt from its name, so it has to come from the block.
  AcousticTissueParameters cyst = *component.acousticParameters(4);
  cyst.medium = Medium::Water;
  cyst.attenuation = 0.125f;
  component.setAcousticParameters(4, cyst);
  Properties block;
  component.configuration(&block);
  // The component is made without any labels, so configure() has to create the three entries, the
  // negative label included.
  std::unique_ptr<DataComponent> restored = DataComponentFactory::instance().create(component.id());
  ASSERT_NE(restored, nullptr);
  restored->configure(&block);
  EXPECT_TRUE(restored->equals(component));
}

// Values that are no medium or no finite, non-negative number are refused one by one; the rest
// of the block is read.
TEST(AcousticParametersDataComponent, HostileValuesAreIgnored) {
  AcousticParametersDataComponent component(labelsOf({{1, "Liver"}}));
  // A copy, so it keeps the values from before the first bad block while the model goes on being
  // configured.
  const AcousticTissueParameters liver = *component.acousticParameters(1);
  const char* badFloats[] = {"nan", "inf", "-5", "1e300", "abc", ""};
  Log::Capture capture;
  for (const char* text : badFloats) {
    Properties block;
    Properties* label = block.addSubProperties("Label_1");
    // Written as raw text with a declared type, since the typed setter could not put something
    // like "abc" into a float parameter. 1e300 is a valid number but beyond the range of a float.
    label->setParamText("SoundSpeed_m_s", text, "float");
    // 18 is one past the last medium, Air with 17.
    label->setParamText("ultrasoundMedium", "18", "int");
    // The good value sits beside the two bad ones and must still be taken: one refused value does
    // not discard its block.
    label->setParamText("AttenuationCoeff_dB_MHzcm", "0.5", "float");
    component.configure(&block);
    EXPECT_EQ(component.acousticParameters(1)->speedOfSound, liver.speedOfSound) << text;
    EXPECT_EQ(component.acousticParameters(1)->medium, Medium::Liver) << text;
    EXPECT_EQ(component.acousticParameters(1)->attenuation, 0.5f) << text;
  }
  // Each pass refuses a speed and a medium, so six texts give at least 12 errors.
  EXPECT_GE(capture.count(Log::Error), 2u * std::size(badFloats));
  // Block names that are no label value restore nothing.
  AcousticParametersDataComponent empty;
  Properties block;
  // An empty model creates an entry for each valid block, so staying empty shows that every name
  // was refused. The names cover a missing number, letters, trailing text, a value beyond 32 bits,
  // another case of the prefix and a space before the digits.
  for (const char* name : {"Label_", "Label_x", "Label_1x", "Label_99999999999", "label_1", "Label_ 1"})
    block.addSubProperties(name)->setParam("SoundSpeed_m_s", 1.0f);
  empty.configure(&block);
  EXPECT_TRUE(empty.acousticParameters().empty());
}

// Two blocks of one label (pasted twice, or "Label_2" beside "Label_02") are two meanings where
// the model keeps one entry per label: refused naming both blocks (and their lines in a file),
// before anything changes, on a label map's model and on a restored one alike.
TEST(AcousticParametersDataComponent, ALabelGivenTwiceIsRefusedNamingBothBlocks) {
  // The second case shows that blocks are compared by label value, not by name: "Label_01" and
  // "Label_1" both mean label 1.
  const struct {
    const char* second;
    const char* problem;
  } cases[] = {
    {"Label_1", "label 1 is given twice, by the block 'Label_1' (line 2) and the block 'Label_1' (line 3), where one is read"},
    {"Label_01", "label 1 is given twice, by the block 'Label_1' (line 2) and the block 'Label_01' (line 3), where one is read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second);
    const std::unique_ptr<Properties> block = PropertiesXml::fromXml(
      std::string("<block name=\"\">\n<block name=\"Label_1\"><param name=\"SoundSpeed_m_s\" value=\"1500\"/></block>\n"
                  "<block name=\"") +
      c.second + "\"><param name=\"SoundSpeed_m_s\" value=\"1600\"/></block>\n</block>");
    AcousticParametersDataComponent onMap(labelsOf({{1, "Liver"}}));
    const AcousticParametersDataComponent before = onMap;
    AcousticParametersDataComponent restored;
    // The same block is given to a model with entries and to an empty one, because the two take
    // different ways through the reading and both must refuse.
    for (AcousticParametersDataComponent* component : {&onMap, &restored})
      EXPECT_THAT([&] { component->configure(block.get()); },
                  ::testing::ThrowsMessage<std::runtime_error>(::testing::HasSubstr(c.problem)));
    // Neither 1500 nor 1600 may have been taken over: Liver keeps its default 1540, and the empty
    // model gets no entry from the first block.
    EXPECT_TRUE(onMap.equals(before));
    EXPECT_TRUE(restored.acousticParameters().empty());
  }
}

// A label map with its labels and acoustic model comes back equal from a native file.
TEST(AcousticParametersDataComponent, LabelMapKeepsItsModelInTheNativeFile) {
  const USAlgorithmFactory plugin;
  SharedImageSet labelMap;
  labelMap.setModality(Data::Modality::Label);
  auto image = std::make_unique<TypedImage<uint8_t>>(4, 4, 2);
  image->fill(1);
  labelMap.add(std::make_shared<SharedImage>(std::move(image)));
  auto* labels = labelMap.components().getOrCreate<LabelDataComponent>();
  labels->setLabel(0, "Air");
  labels->setLabel(1, "Kidney");
  // The labels are passed on to the constructor, so they must be named before this line for the
  // entries to match Air and Kidney.
  auto* acoustic = labelMap.components().getOrCreate<AcousticParametersDataComponent>(*labels);
  AcousticTissueParameters kidney = *acoustic->acousticParameters(1);
  // Differs from Kidney's default 1540, so a model rebuilt from the label names on loading would
  // not compare equal. 1561.5 is exact as a float.
  kidney.speedOfSound = 1561.5f;
  acoustic->setAcousticParameters(1, kidney);

  ByteBuffer buffer;
  VelkaronFile(buffer).save(DataList({&labelMap}));
  // Reading uses a second file object on the same buffer, so nothing can come from the state of
  // the writer. The list owns the loaded data, and the pointers taken below are valid only as long
  // as it lives.
  OwningDataList loaded = VelkaronFile(buffer).load();
  ASSERT_EQ(loaded.size(), 1u);
  auto* back = dynamic_cast<SharedImageSet*>(loaded.asDataList()[0]);
  ASSERT_NE(back, nullptr);
  const auto* backAcoustic = back->components().get<AcousticParametersDataComponent>();
  const auto* backLabels = back->components().get<LabelDataComponent>();
  ASSERT_NE(backAcoustic, nullptr);
  ASSERT_NE(backLabels, nullptr);
  EXPECT_EQ(*backAcoustic, *acoustic);
  EXPECT_TRUE(backLabels->equals(*labels));
}

// A model holding a value its reading would ignore is not written: the label map's file would
// come back with another model. The refusal names the component, the label and the key.
TEST(AcousticParametersDataComponent, AModelItsReadingWouldIgnoreIsNotWritten) {
  SharedImageSet labelMap;
  labelMap.add(std::make_shared<SharedImage>(std::make_unique<TypedImage<uint8_t>>(2, 2)));
  auto* acoustic = labelMap.components().getOrCreate<AcousticParametersDataComponent>(labelsOf({{1, "Kidney"}}));
  AcousticTissueParameters kidney = *acoustic->acousticParameters(1);
  // The setter stores the value as given; unlike reading a block, it does not check the range. The
  // refusal therefore has to come from saving.
  kidney.impedance = std::numeric_limits<float>::quiet_NaN();
  acoustic->setAcousticParameters(1, kidney);
  ByteBuffer buffer;
  // Caught by hand so that the whole message can be searched and printed when it differs.
  try {
    VelkaronFile(buffer).save(DataList({&labelMap}));
    // Reached only if save() returns, which would mean that the file was written.
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("data component 'AcousticParametersDataComponent' of the image set: Label_1: "
                                         "AcousticImpedance_g_cm2s nan is not a finite value of at least 0"),
              std::string::npos)
      << e.what();
  }
}

}  // namespace
}  // namespace Velkaron::US
