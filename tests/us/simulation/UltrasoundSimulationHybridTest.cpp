// The hybrid (ray-traced) simulation: tissue mapping, keys, pipeline and RF post-processing.

#include "tests/support/TestHelpers.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesXml.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/GlTestContext.h"
#include "tests/support/ProcessMemoryLimit.h"
#include "tests/support/ResourceBounds.h"
#include "tests/us/simulation/CtPhantom.h"
#include "tests/us/simulation/SmallNoiseVolumes.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/plugin/Repository_VelkaronUS.h"
#include "us/simulation/AcousticParametersDataComponent.h"
#include "us/simulation/ClRayModel.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numeric>
#include <optional>

namespace Velkaron::US {
namespace {

/// A label map of 40^3 voxels of 1 mm centred on the origin: layers along y named "fat"
/// (y < -5 mm), "liver" and "rib" (y > 5 mm), background (0) outside |x| < 18.
std::unique_ptr<SharedImageSet> hybridLabelMap(bool withNames = true) {
  auto image = std::make_unique<TypedImage<uint8_t>>(40, 40, 40);
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  for (int z = 0; z < 40; ++z)
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) {
        const double px = x - 19.5, py = y - 19.5;
        image->at(x, y, z) = std::abs(px) > 18 ? 0 : py < -5 ? 1 : py < 5 ? 2 : 3;
      }
  auto set = std::make_unique<SharedImageSet>();
  set->setModality(Data::Modality::Label);
  set->add(std::make_shared<SharedImage>(std::move(image)));
  if (withNames) {
    auto* labels = set->components().getOrCreate<LabelDataComponent>();
    labels->setLabel(1, "fat");
    labels->setLabel(2, "Liver");
    labels->setLabel(3, "rib");
  }
  return set;
}

/// A sweep of `frames` frames (64 x 64 pixels of 0.5 mm) with a linear geometry 30 mm wide and
/// deep from the top of the frame, frames 2 mm apart along z, with timestamps.
std::unique_ptr<UltrasoundSweep> hybridSweep(int frames, std::unique_ptr<FrameGeometry> geometry = nullptr) {
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto tracking = std::make_unique<TrackingSequence>();
  for (int i = 0; i < frames; ++i) {
    auto image = std::make_unique<TypedImage<uint8_t>>(64, 64);
    image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1), true);
    sweep->add(std::make_shared<SharedImage>(std::move(image)));
    sweep->setTimestamp(10.0 + i, i);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(2, 3) = -2.0 + 2.0 * i;
    tracking->add(pose, 10.0 + i);
  }
  sweep->addTracking(std::move(tracking));
  sweep->setSelection(Selection::fromAll(frames));
  if (!geometry) {
    auto linear = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
    linear->setWidth(30);
    linear->setDepth(30);
    linear->setOffset(Eigen::Vector2d(0, -15));
    geometry = std::move(linear);
  }
  sweep->setFrameGeometry(std::move(geometry));
  return sweep;
}

class UltrasoundSimulationHybridTest : public Velkaron::Testing::GlTestContext {
protected:
  void SetUp() override {
    GlTestContext::SetUp();
    if (!ClEnvironment::hasOpenCL())
      VELKARON_SKIP_WITHOUT_DEVICE() << "No OpenCL device: " << ClEnvironment::deviceDescription();
    Resource::addRepository(&m_shaders);
  }
  void TearDown() override {
    Resource::removeRepository(&m_shaders);
    geometryTestMode = 0;
    GlTestContext::TearDown();
  }
  // Small and quick: 32 lines of 64 samples, 2 elevation rays, one convolution sub-run.
  static void makeSmall(UltrasoundSimulationHybrid& a) {
    a.setRayTracingParams(32, 2, 64, 0, 1e-6f, 1.0f);
    a.setConvolutionParams(1, 2, 1, 1, 6, 3, 0.1, 6, 1);
    a.setPostProcessingParams(0, 0.01, 0.5, 0, 1, 0.5);
  }
  Repository_VelkaronUS m_shaders;
  Velkaron::Test::SmallNoiseVolumes m_smallNoise;
};

// ---- tissue mapping and keys --------------------------------------------------------------

TEST_F(UltrasoundSimulationHybridTest, LabelsBecomeMediaByTheirNames) {
  auto labels = hybridLabelMap(false);
  auto* component = labels->components().getOrCreate<LabelDataComponent>();
  component->setLabel(3, "Liver");
  component->setLabel(7, " Left Kidney ");
  component->setLabel(9, "Label 9");
  component->setLabel(1, "Vena Cava");
  component->setLabel(2, "ribcage");
  component->setLabel(4, "heart myocardium fat");
  component->setLabel(5, "gallbladder");
  auto* image = static_cast<uint8_t*>(labels->mem(-1)->data());
  const uint8_t values[8] = {0, 1, 2, 3, 4, 5, 7, 9};
  for (int i = 0; i < 8; ++i)
    image[i] = values[i];
  Log::Capture capture;
  UltrasoundSimulationHybrid algorithm(labels.get(), nullptr);
  ASSERT_NE(algorithm.tissueLabelMap(), nullptr);
  EXPECT_EQ(algorithm.labelMap(), algorithm.tissueLabelMap());
  const auto* converted = static_cast<const uint8_t*>(algorithm.tissueLabelMap()->mem(-1)->data());
  const uint8_t expected[8] = {1, 15, 13, 11, 8, 1, 6, 1};
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(converted[i], expected[i]) << "pixel value " << int(values[i]);
  EXPECT_EQ(image[1], 1) << "the input label map is left as it was";
  // The log speaks of the labels when a run uses them: a configuration read after the
  // construction may still give them media.
  EXPECT_EQ(capture.count(-1, "", "No tissue match for label"), 0u);
  makeSmall(algorithm);
  algorithm.computeSlice(Slice(Eigen::Matrix4d::Identity(), 5, 5), nullptr);
  EXPECT_EQ(capture.count(Log::Warning, "", "No tissue match for label"), 1u) << "gallbladder only, not Label 9";
  EXPECT_EQ(capture.count(Log::Info, "", "Using label \" Left Kidney \" (pixel value 7) as tissue type \"Kidney\" (pixel value 6)"), 1u);
  // The clone follows the input's pose.
  Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
  moved(0, 3) = 12;
  labels->setMatrixToWorld(moved);
  EXPECT_TRUE(algorithm.tissueLabelMap()->matrixToWorld().isApprox(moved));

  // A map whose voxels are all media is used as it is.
  auto media = hybridLabelMap(false);
  auto* mediaVoxels = static_cast<uint8_t*>(media->mem(-1)->data());
  for (size_t i = 0; i < media->mem(-1)->descriptor().byteSize(); ++i)
    mediaVoxels[i] = static_cast<uint8_t>(mediaVoxels[i] + 1);
  UltrasoundSimulationHybrid plain(media.get(), nullptr);
  EXPECT_EQ(plain.tissueLabelMap(), nullptr);
  EXPECT_EQ(plain.labelMap(), media.get());
  // Not media and no names (a label map read from an .mha): accepted, the label without a
  // medium reported by its number once, however often the map is simulated.
  auto unnamed = hybridLabelMap(false);
  static_cast<uint8_t*>(unnamed->mem(-1)->data())[0] = 200;
  Log::Capture unnamedCapture;
  DataList list;
  list.add(unnamed.get());
  Algorithm* created = nullptr;
  ASSERT_TRUE(UltrasoundSimulationHybrid::createCompatible(list, &created));
  std::unique_ptr<Algorithm> owned(created);
  auto& hybrid = static_cast<UltrasoundSimulationHybrid&>(*owned);
  EXPECT_EQ(static_cast<const uint8_t*>(hybrid.labelMap()->mem(-1)->data())[0], 1) << "simulated as Background";
  makeSmall(hybrid);
  for (int run = 0; run < 2; ++run) {
    hybrid.computeSlice(Slice(Eigen::Matrix4d::Identity(), 5, 5), nullptr);
    hybrid.setLabelMedium(0, Medium::Water);
  }
  EXPECT_EQ(unnamedCapture.count(Log::Warning, "UltrasoundSimulationHybrid", "Label 200 has no medium"), 1u);
}

// Of an unnamed map whose every label the user's table assigns, no label is said to lack a
// medium, though the map was converted before the table was read; a label the table leaves
// out is named, once.
TEST_F(UltrasoundSimulationHybridTest, OnlyLabelsTrulyWithoutAMediumAreLogged) {
  auto labels = hybridLabelMap(false);
  auto* voxels = static_cast<uint8_t*>(labels->mem(-1)->data());
  voxels[0] = 30;
  Log::Capture capture;
  UltrasoundSimulationHybrid algorithm(labels.get(), nullptr);
  makeSmall(algorithm);
  algorithm.configure(PropertiesXml::fromXml(R"(<block name=""><block name="LabelMedia">
      <param name="Label_0" value="17"/><param name="Label_1" value="3"/><param name="Label_2" value="11"/>
      <param name="Label_3" value="13"/><param name="Label_30" value="6"/></block></block>)").get());
  algorithm.computeSlice(Slice(Eigen::Matrix4d::Identity(), 5, 5), nullptr);
  EXPECT_EQ(capture.count(-1, nullptr, "has no medium"), 0u);
  EXPECT_EQ(capture.count(Log::Error), 0u);
  EXPECT_EQ(static_cast<const uint8_t*>(algorithm.labelMap()->mem(-1)->data())[0], 6);

  auto partly = hybridLabelMap(false);
  UltrasoundSimulationHybrid second(partly.get(), nullptr);
  makeSmall(second);
  second.configure(PropertiesXml::fromXml(R"(<block name=""><block name="LabelMedia">
      <param name="Label_0" value="17"/><param name="Label_1" value="3"/><param name="Label_3" value="13"/>
      </block></block>)").get());
  second.computeSlice(Slice(Eigen::Matrix4d::Identity(), 5, 5), nullptr);
  second.computeSlice(Slice(Eigen::Matrix4d::Identity(), 6, 5), nullptr);
  EXPECT_EQ(capture.count(Log::Warning, nullptr, "has no medium"), 1u);
  EXPECT_EQ(capture.count(Log::Warning, nullptr, "Label 2 has no medium"), 1u);
}

// Each LabelMedia entry the table cannot take is refused by name; the block is refused whole
// (half a table would simulate some labels as asked and others not) and the simulation does
// not run on it until a configuration is read without it.
TEST_F(UltrasoundSimulationHybridTest, LabelMediaEntriesThatCannotBeReadAreRefusedByName) {
  const struct {
    const char* entry;
    const char* refused;
  } cases[] = {
      {R"(<param name="Label_1" value="nan"/>)", R"(LabelMedia refuses Label_1="nan": a medium is a whole number)"},
      {R"(<param name="Label_1" value="2147483648"/>)", R"(LabelMedia refuses Label_1="2147483648")"},
      {R"(<param name="Label_1" value="18"/>)", R"(LabelMedia refuses Label_1="18")"},
      {R"(<param name="Label_1" value="3.5"/>)", R"(LabelMedia refuses Label_1="3.5")"},
      {R"(<param name="Label_300" value="3"/>)", R"(LabelMedia refuses Label_300="3": its entries are named)"},
      {R"(<param name="Label_-1" value="3"/>)", R"(LabelMedia refuses Label_-1="3")"},
      {R"(<param name="Liver" value="11"/>)", R"(LabelMedia refuses Liver="11")"},
      {R"(<block name="Label_1"/>)", "LabelMedia refuses the block Label_1"},
      {R"(<param name="Label_02" value="3"/>)",
       R"(LabelMedia refuses Label_02="3": label 2 is given twice, by Label_2 (line 1) and Label_02 (line 1), where one is read)"},
  };
  auto labels = hybridLabelMap(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    UltrasoundSimulationHybrid algorithm(labels.get(), nullptr);
    Log::Capture capture;
    algorithm.configure(PropertiesXml::fromXml(std::string(R"(<block name=""><block name="LabelMedia">)") +
                                               R"(<param name="Label_2" value="13"/>)" + c.entry + "</block></block>")
                            .get());
    EXPECT_EQ(capture.count(Log::Error, "UltrasoundSimulationHybrid", c.refused), 1u);
    EXPECT_TRUE(algorithm.labelMedia().empty()) << "nothing of a refused block is taken";
    EXPECT_NE(algorithm.invalidSetup().find("the last configuration was refused"), std::string::npos);
    algorithm.configure(PropertiesXml::fromXml(R"(<block name=""><block name="LabelMedia">
        <param name="Label_2" value="13"/></block></block>)").get());
    EXPECT_EQ(algorithm.invalidSetup(), "");
    EXPECT_EQ(algorithm.labelMedia().at(2), Medium::Bone);
  }
}

// A table the simulation does not read where it lies (the documented block saved as a file of
// its own, or put inside another block) is an error naming where it lies and where it belongs.
TEST_F(UltrasoundSimulationHybridTest, ALabelMediaTableOutOfPlaceIsAnErrorNamingWhereItLooked) {
  const struct {
    const char* configuration;
    const char* found;
  } cases[] = {
      {R"(<block name="LabelMedia"><param name="Label_0" type="int" value="17"/><param name="Label_3" type="int" value="13"/></block>)",
       "The label media Label_0, Label_3 lie in the configuration's outer block LabelMedia, where they are not read"},
      {R"(<block name=""><block name="AcousticParameters"><block name="LabelMedia"><param name="Label_0" value="17"/></block></block></block>)",
       "A block LabelMedia lies in the block AcousticParameters, where it is not read"},
      {R"(<block name=""><block name="a"><block name="b"><block name="LabelMedia"/></block></block></block>)",
       "A block LabelMedia lies in the block a/b"},
  };
  auto labels = hybridLabelMap(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configuration);
    UltrasoundSimulationHybrid algorithm(labels.get(), nullptr);
    Log::Capture capture;
    algorithm.configure(PropertiesXml::fromXml(c.configuration).get());
    EXPECT_EQ(capture.count(Log::Error, nullptr, c.found), 1u);
    EXPECT_EQ(capture.count(Log::Error, nullptr, "reads label media from the block LabelMedia directly inside the "
                                                 "configuration's outer block"),
              1u);
    EXPECT_NE(algorithm.invalidSetup(), "");
    algorithm.compute();
    EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
  }
}

// Unnamed labels take their media from the user's table (the "LabelMedia" block) or from the
// acoustic editor's component on the label map, whose values the simulation then uses.
TEST_F(UltrasoundSimulationHybridTest, UnnamedLabelsTakeTheirMediaFromTheUsersTable) {
  auto labels = hybridLabelMap(false);
  auto* voxels = static_cast<uint8_t*>(labels->mem(-1)->data());
  voxels[0] = 30;
  voxels[1] = 31;
  voxels[2] = 32;
  UltrasoundSimulationHybrid algorithm(labels.get(), nullptr);
  Properties config("UltrasoundSimulationHybrid");
  Properties* media = config.addSubProperties("LabelMedia");
  media->setParam("Label_30", 13);
  media->setParam("Label_31", 17);
  algorithm.configure(&config);
  const auto* converted = static_cast<const uint8_t*>(algorithm.labelMap()->mem(-1)->data());
  EXPECT_EQ(converted[0], 13);
  EXPECT_EQ(converted[1], 17);
  EXPECT_EQ(converted[2], 1) << "no medium: Background";
  Properties written;
  algorithm.configuration(&written);
  ASSERT_NE(written.subProperties("LabelMedia"), nullptr);
  EXPECT_EQ(written.subProperties("LabelMedia")->param<int>("Label_31"), 17);

  // The editor's component: label 32 becomes Air with its own speed of sound, at the next run.
  auto* acoustic = labels->components().getOrCreate<AcousticParametersDataComponent>();
  acoustic->setAcousticParameters(32, AcousticTissueParameters(Medium::Air, "gas", 400.0f, 50.0f, 2.0f));
  makeSmall(algorithm);
  algorithm.computeSlice(Slice(Eigen::Matrix4d::Identity(), 5, 5), nullptr);
  converted = static_cast<const uint8_t*>(algorithm.labelMap()->mem(-1)->data());
  EXPECT_EQ(converted[2], 17);
  ASSERT_NE(algorithm.tissueProperties(Medium::Air), nullptr);
  EXPECT_EQ(algorithm.tissueProperties(Medium::Air)->tissueParameters.speedOfSound, 400.0f);
  EXPECT_EQ(converted[0], 13) << "the user's table comes first";
}

// A configuration saved before the parameters were declared (every key a plain value, none at
// its default) reads back the same, key by key and in the same order.
TEST_F(UltrasoundSimulationHybridTest, AConfigurationSavedBeforeReadsBackTheSame) {
  const std::vector<std::pair<const char*, const char*>> saved = {
      {"attenuationCoefficient", "0.25"}, {"gain", "3"}, {"depth", "70"}, {"elementsHeight", "1.5"},
      {"soundSpeed", "1500"}, {"signalFreq", "3.5"}, {"noiseSizeScale", "5"}, {"noiseIntensityScale", "2"},
      {"waveWidth", "1.5"}, {"SxFactor", "5"}, {"SyFactor", "4"}, {"wavePerPulse", "3"},
      {"intensityThreshold", "1e-05"}, {"RFNoise", "0.001"}, {"TGCScaleFactor", "0.02"}, {"TGCAlpha", "0.7"},
      {"rejectThreshold", "0.01"}, {"scaleExponent1", "1.5"}, {"scaleExponent2", "0.3"}, {"focusDepth", "30"},
      {"reflectFactor", "2"}, {"hilbertLength", "16"}, {"elevationRayCount", "4"}, {"linesCount", "64"},
      {"axialSamplePoints", "256"}, {"rayCount", "256"}, {"multReflection", "1"}, {"beamSmoothness", "4"},
      {"convolutionParallelRuns", "3"}, {"sliceFlipX", "1"}, {"sliceFlipY", "1"}, {"dataFlipX", "1"},
      {"dataFlipY", "1"}};
  std::string xml = "<block name=\"\">";
  for (const auto& [key, value] : saved)
    xml += std::string("<param name=\"") + key + "\" value=\"" + value + "\"/>";
  xml += "</block>";
  auto labels = hybridLabelMap();
  auto sweep = hybridSweep(1);
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  Log::Capture capture;
  algorithm.configure(PropertiesXml::fromXml(xml).get());
  EXPECT_EQ(capture.count(Log::Error), 0u);
  Properties written;
  algorithm.configuration(&written);
  const std::vector<std::string> keys = written.paramNames();
  ASSERT_EQ(keys.size(), saved.size());
  for (size_t i = 0; i < saved.size(); ++i) {
    SCOPED_TRACE(saved[i].first);
    EXPECT_EQ(keys[i], saved[i].first);
    const std::unique_ptr<Properties> original = PropertiesXml::fromXml(xml);
    double expected = 0, read = 0;
    ASSERT_TRUE(original->getParam(saved[i].first, expected));
    ASSERT_TRUE(written.getParam(saved[i].first, read));
    EXPECT_EQ(read, expected);
    // Every key says what it does: --help and the panels show it.
    ASSERT_NE(algorithm.parameter(saved[i].first), nullptr);
    EXPECT_FALSE(algorithm.parameter(saved[i].first)->label().empty());
    EXPECT_TRUE(algorithm.parameter(saved[i].first)->attribute("description").has_value());
  }
}

TEST_F(UltrasoundSimulationHybridTest, KeysTissueBlockAndTheSettersCaches) {
  auto labels = hybridLabelMap();
  UltrasoundSimulationHybrid algorithm(labels.get(), nullptr);
  Properties written;
  algorithm.configuration(&written);
  const Properties* tissues = written.subProperties("AcousticParameters");
  ASSERT_NE(tissues, nullptr);
  ASSERT_EQ(tissues->allSubProperties().size(), 17u);
  EXPECT_EQ(tissues->allSubProperties().front()->name(), "1_Background");
  EXPECT_EQ(tissues->allSubProperties().back()->name(), "17_Air");
  EXPECT_EQ(written.param<int>("rayCount"), 5376);
  EXPECT_NE(written.subProperties("SyntheticUltrasoundSweepAlgorithm"), nullptr);

  // Read back into another algorithm, names included, after changing it.
  algorithm.setTissueProperties(Medium::Liver, 1600, 1.7e5f, 0.6f, 0.4f, 0.3f, 0.2f);
  Properties changed;
  algorithm.configuration(&changed);
  UltrasoundSimulationHybrid other(labels.get(), nullptr);
  other.configure(&changed);
  EXPECT_EQ(other.tissues(), algorithm.tissues());

  // Legacy convolution switch wins over the count; a block without a number is skipped.
  Properties legacy;
  legacy.setParam("notUseConvolution", true);
  legacy.setParam("convolutionParallelRuns", 4);
  Properties* block = legacy.addSubProperties("AcousticParameters");
  Properties* bad = block->addSubProperties("Liver_no_number");
  for (const char* key : {"SoundSpeed_m_s", "AcousticImpedance_g_cm2s", "AttenuationCoeff_dB_MHzcm", "Speckle_m0",
                          "Speckle_m1", "Speckle_s0"})
    bad->setParam(key, 1.0f);
  Properties* partial = block->addSubProperties("11_Liver");
  partial->setParam("SoundSpeed_m_s", 1.0f);
  Log::Capture capture;
  EXPECT_NO_THROW(other.configure(&legacy));
  EXPECT_EQ(other.convolutionParallelRuns, 0);
  EXPECT_EQ(capture.count(Log::Warning, "", "Liver_no_number"), 1u);
  EXPECT_EQ(capture.count(Log::Error, "", "Some properties are missing in 11_Liver."), 1u);
  EXPECT_EQ(other.tissueProperties(Medium::Liver)->tissueParameters.speedOfSound, 1600.0f) << "entry kept";

  // A new medium 0 is added with an empty name.
  other.setTissueProperties(Medium::UndefinedMedium, 1500, 1, 0, 0, 0, 0);
  ASSERT_NE(other.tissueProperties(Medium::UndefinedMedium), nullptr);
  EXPECT_EQ(other.tissueProperties(Medium::UndefinedMedium)->tissueParameters.name, "");
  EXPECT_EQ(capture.count(Log::Info, "", "Ultrasound Simulation: new tissue type is added to the list!"), 1u);
  other.reinitTissues();
  EXPECT_EQ(other.tissues().size(), 17u);
}

TEST_F(UltrasoundSimulationHybridTest, NoiseVolumesFollowTheSettingOrTheArgument) {
  auto labels = hybridLabelMap();
  const auto edge = [](const UltrasoundSimulationHybrid& a, int volume) {
    return a.scatterTextures()->mem(volume)->descriptor().dimensions();
  };
  UltrasoundSimulationHybrid fromSetting(labels.get(), nullptr);
  ASSERT_EQ(fromSetting.scatterTextures()->size(), 2);
  EXPECT_EQ(edge(fromSetting, 0), Eigen::Vector3i::Constant(Velkaron::Test::kSmallNoiseVolume));
  EXPECT_EQ(edge(fromSetting, 1), Eigen::Vector3i::Constant(Velkaron::Test::kSmallNoiseVolume));
  UltrasoundSimulationHybrid fromArgument(labels.get(), nullptr, 16);
  EXPECT_EQ(edge(fromArgument, 0), Eigen::Vector3i::Constant(16));
  EXPECT_THROW(UltrasoundSimulationHybrid(labels.get(), nullptr, 0), std::runtime_error);

  // Outside 16..512, or no setting at all: the full 256 voxels.
  Log::Capture capture;
  Properties tiny(GlobalSettings::settingsName<UltrasoundSimulationHybrid>());
  tiny.setParam("noiseVolumeSize", 4);
  GlobalSettings::setBlock(tiny);
  EXPECT_EQ(UltrasoundSimulationHybrid::noiseVolumeSizeSetting(), UltrasoundSimulationHybrid::kDefaultNoiseVolumeSize);
  EXPECT_EQ(capture.count(Log::Warning, "UltrasoundSimulationHybrid", "noiseVolumeSize"), 1u);
  GlobalSettings::setBlock(Properties(tiny.name()));
  EXPECT_EQ(UltrasoundSimulationHybrid::noiseVolumeSizeSetting(), 256);
}

TEST_F(UltrasoundSimulationHybridTest, RayCountChangesDropTheRayModel) {
  auto labels = hybridLabelMap();
  auto sweep = hybridSweep(1);
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  makeSmall(algorithm);
  algorithm.computeSlice(0);
  ASSERT_NE(algorithm.rayModel(), nullptr);
  algorithm.setRayTracingParams(32, 2, 64, 0, 1e-3f, 0.5f);
  EXPECT_NE(algorithm.rayModel(), nullptr) << "only the threshold and factor changed";
  Properties p;
  p.setParam("linesCount", 16);
  algorithm.configure(&p);
  EXPECT_EQ(algorithm.rayModel(), nullptr) << "configure changed the line count";
  algorithm.computeSlice(0);
  ASSERT_NE(algorithm.rayModel(), nullptr);
  EXPECT_EQ(algorithm.rayModel()->lineCount, 16);
  algorithm.setConvolutionParams(1, 2, 1, 1, 6, 3, 0.1, 6, 0);
  EXPECT_EQ(algorithm.rayModel(), nullptr) << "convolution switched off";
}

// ---- pipeline -----------------------------------------------------------------------------

TEST_F(UltrasoundSimulationHybridTest, ASweepOfThreeFramesKeepsPosesTimesAndGeometry) {
  auto labels = hybridLabelMap();
  auto sweep = hybridSweep(3);
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  makeSmall(algorithm);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  OwningDataList out = algorithm.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  auto* simulated = dynamic_cast<UltrasoundSweep*>(out[0]);
  ASSERT_NE(simulated, nullptr);
  EXPECT_EQ(simulated->name(), "Simulated sweep") << "listed by a name, not as unnamed";
  ASSERT_EQ(simulated->size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(simulated->matrix(i).isApprox(sweep->matrix(i))) << i;
    EXPECT_DOUBLE_EQ(simulated->timestamp(i), sweep->timestamp(i));
    EXPECT_EQ(simulated->get(i)->width(), 32);
    EXPECT_EQ(simulated->get(i)->height(), 64);
    EXPECT_NEAR(simulated->descriptor(i).extent().x(), 32.0, 1e-9) << "the frame covers the input's extent";
  }
  ASSERT_TRUE(simulated->frameGeometry().isLinear());
  EXPECT_EQ(simulated->frameGeometry().coordinateSystem(), CoordinateSystem::Image);
  // Echoes: the frames are not black, and the brightest frame reaches 255.
  int brightest = 0;
  size_t nonZero = 0;
  for (int i = 0; i < 3; ++i) {
    const auto* bytes = static_cast<const uint8_t*>(simulated->mem(i)->data());
    for (int p = 0; p < 32 * 64; ++p) {
      brightest = std::max<int>(brightest, bytes[p]);
      nonZero += bytes[p] > 0;
    }
  }
  EXPECT_EQ(brightest, 255);
  EXPECT_GT(nonZero, 300u);
  EXPECT_TRUE(algorithm.takeOutput().size() == 0) << "handed over once";
  EXPECT_EQ(algorithm.rayModel(), nullptr) << "dropped at the end of the sweep";
}

/// The bytes of every frame of the sweep a hybrid simulation of `labels` along `sweep` hands
/// out, with RF noise as strong as the echoes (seeded with `seed`, or from the clock).
std::vector<std::vector<uint8_t>> simulatedBytes(SharedImageSet& labels, UltrasoundSweep& sweep,
                                                 std::optional<uint64_t> seed) {
  UltrasoundSimulationHybrid algorithm(&labels, &sweep);
  algorithm.setRayTracingParams(32, 2, 64, 0, 1e-6f, 1.0f);
  algorithm.setConvolutionParams(1, 2, 1, 1, 6, 3, 0.1, 6, 1);
  algorithm.setPostProcessingParams(0.02, 0.01, 0.5, 0, 1, 0.5);
  algorithm.setRandomSeed(seed);
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::Success);
  OwningDataList out = algorithm.takeOutput();
  std::vector<std::vector<uint8_t>> frames;
  const auto* simulated = out.size() == 1 ? dynamic_cast<const UltrasoundSweep*>(out[0]) : nullptr;
  for (int i = 0; simulated && i < simulated->size(); ++i) {
    const auto* bytes = static_cast<const uint8_t*>(simulated->mem(i)->data());
    frames.emplace_back(bytes, bytes + simulated->mem(i)->descriptor().byteSize());
  }
  return frames;
}

size_t differingValues(const std::vector<std::vector<uint8_t>>& a, const std::vector<std::vector<uint8_t>>& b) {
  size_t differing = 0;
  for (size_t f = 0; f < std::min(a.size(), b.size()); ++f)
    for (size_t p = 0; p < std::min(a[f].size(), b[f].size()); ++p)
      differing += a[f][p] != b[f][p];
  return differing;
}

// The RF noise comes from the clock unless a seed is given; with one, the same input gives the
// same frames, byte for byte. The seed is no key of the configuration.
TEST_F(UltrasoundSimulationHybridTest, ASeedGivesTheSameFramesByteForByte) {
  auto labels = hybridLabelMap();
  auto sweep = hybridSweep(3);
  const auto seeded = simulatedBytes(*labels, *sweep, 7);
  ASSERT_EQ(seeded.size(), 3u);
  EXPECT_EQ(simulatedBytes(*labels, *sweep, 7), seeded);
  EXPECT_GT(differingValues(simulatedBytes(*labels, *sweep, 8), seeded), 100u) << "another seed, other noise";
  EXPECT_GT(differingValues(simulatedBytes(*labels, *sweep, std::nullopt), seeded), 100u) << "the clock";

  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  EXPECT_TRUE(algorithm.drawsRandomNumbers());
  algorithm.setRandomSeed(7);
  Properties configuration;
  algorithm.configuration(&configuration);
  for (std::string name : configuration.paramNames()) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_EQ(name.find("seed"), std::string::npos) << name;
  }
}

class CancelAfter : public Progress {
public:
  explicit CancelAfter(int steps) : m_steps(steps) {}
  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override {
    class Task : public ProgressTask {
    public:
      Task(int steps, std::string d, int stop) : ProgressTask(steps, std::move(d)), m_stop(stop) {}
      void changed() override {
        if (progress() >= m_stop)
          cancel();
      }
      int m_stop;
    };
    return std::make_unique<Task>(steps, std::move(description), m_steps);
  }

private:
  int m_steps;
};

TEST_F(UltrasoundSimulationHybridTest, CancellingKeepsTheFramesDoneAndFailuresAreNotSuccess) {
  auto labels = hybridLabelMap();
  auto sweep = hybridSweep(4);
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  makeSmall(algorithm);
  CancelAfter cancel(2);
  algorithm.setProgress(&cancel);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  OwningDataList out = algorithm.takeOutput();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(static_cast<UltrasoundSweep*>(out[0])->size(), 2);
  algorithm.setProgress(nullptr);

  // Parameters the tracer cannot use: refused before tracing, status 2.
  struct Case {
    const char* what;
    std::function<void(UltrasoundSimulationHybrid&)> change;
  };
  const std::vector<Case> refused = {
      {"zero frequency", [](UltrasoundSimulationHybrid& a) { a.signalFreq = 0; }},
      {"zero smoothness", [](UltrasoundSimulationHybrid& a) { a.beamSmoothness = 0; }},
      {"no samples", [](UltrasoundSimulationHybrid& a) { a.axialSamplePoints = 0; }},
      {"too many ray slots", [](UltrasoundSimulationHybrid& a) { a.setRayTracingParams(128, 10, 64, 15, 1e-6f, 1); }},
  };
  for (const Case& c : refused) {
    UltrasoundSimulationHybrid a(labels.get(), sweep.get());
    makeSmall(a);
    c.change(a);
    a.compute();
    EXPECT_EQ(a.status(), Algorithm::InvalidInput) << c.what;
    EXPECT_EQ(a.takeOutput().size(), 0u) << c.what;
  }
  // Sector geometry: refused, status 2.
  auto sector = std::make_unique<FrameGeometrySector>(CoordinateSystem::Image);
  auto sectorSweep = hybridSweep(1, std::move(sector));
  UltrasoundSimulationHybrid onSector(labels.get(), sectorSweep.get());
  onSector.compute();
  EXPECT_EQ(onSector.status(), Algorithm::InvalidInput);
  // A sweep without frames: nothing to simulate is a failure.
  UltrasoundSweep empty;
  UltrasoundSimulationHybrid onEmpty(labels.get(), &empty);
  onEmpty.compute();
  EXPECT_EQ(onEmpty.status(), Algorithm::Error);
}

TEST_F(UltrasoundSimulationHybridTest, HostileConfigurationsEndInOneClearErrorWithBoundedMemory) {
  auto labels = hybridLabelMap();
  auto sweep = hybridSweep(8);
  struct Case {
    const char* name;
    std::string params;
    bool withSweep;
    const char* reason;
  };
  const auto param = [](const char* key, const char* value) {
    return std::string("<param name=\"") + key + "\" value=\"" + value + "\"/>";
  };
  const std::vector<Case> cases{
      {"frequency not a number", param("signalFreq", "nan"), true, "signalFreq must be a finite number"},
      {"focus not a number", param("focusDepth", "nan"), true, "focusDepth must be a finite number"},
      {"infinite element height", param("elementsHeight", "inf"), true, "elementsHeight must be a finite number"},
      {"compression not a number", param("scaleExponent2", "nan"), true, "scaleExponent2 must be a finite number"},
      {"huge Hilbert filter", param("hilbertLength", "2000000000"), true, "Hilbert filter length"},
      // 64 M values a frame is allowed, but not for eight frames at once (2 GB).
      {"huge sweep", param("linesCount", "8192") + param("axialSamplePoints", "8192"), true,
       "over 8 frames: the RF values of the sweep would need 2048 MB, more than the 1024 MB a sweep may take"},
      // Each limit of the synthetic sweep alone allows 160 GB of frames.
      {"huge synthetic sweep",
       R"(<block name="SyntheticUltrasoundSweepAlgorithm"><param name="frameCount" value="10000"/>
          <param name="pixelsX" value="4096"/><param name="pixelsY" value="4096"/>
          <block name="transducerSpline"><param name="points" value="-6 -18 0 6 -18 0"/></block>
          <block name="directionSpline"><param name="points" value="0 60 0"/></block></block>)",
       false, "Sweep too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string xml = "<block name=\"\">" + c.params + "</block>";
    Velkaron::Test::ResourceBounds bounds;
    const std::unique_ptr<Properties> config = PropertiesXml::fromXml(xml);
    ASSERT_NE(config, nullptr);
    UltrasoundSimulationHybrid algorithm(labels.get(), c.withSweep ? sweep.get() : nullptr);
    makeSmall(algorithm);
    algorithm.configure(config.get());
    Log::Capture capture;
    algorithm.compute();
    EXPECT_NE(algorithm.status(), Algorithm::Success);
    EXPECT_EQ(capture.count(Log::Error, nullptr, c.reason), 1u);
    EXPECT_EQ(algorithm.takeOutput().size(), 0u);
    bounds.expectWithin(xml.size(), 16u << 20);
  }
  // A value outside a declared range is refused as the configuration is read; the former one
  // stays.
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  Log::Capture capture;
  algorithm.configure(PropertiesXml::fromXml("<block name=\"\">" + param("soundSpeed", "nan") + "</block>").get());
  EXPECT_EQ(capture.count(Log::Error, nullptr, "'nan' is not allowed for 'soundSpeed'"), 1u);
  EXPECT_EQ(algorithm.soundSpeed, 1540.0);
}

// Scan lines and samples within the limits of a frame and a sweep but beyond the memory the
// process may use are refused before anything is allocated, naming both counts and the
// megabytes: 4096 x 4096 RF values of 8 frames (640 MB with their images) under a limit of
// 256 MB met a failed allocation half-way.
TEST_F(UltrasoundSimulationHybridTest, CountsBeyondTheMemoryAvailableAreRefusedNamingThem) {
  auto labels = hybridLabelMap();
  auto sweep = hybridSweep(8);
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  makeSmall(algorithm);
  algorithm.setRayTracingParams(4096, 1, 4096, 0, 1e-6f, 1.0f);
  Log::Capture capture;
  {
    const Velkaron::Test::ProcessMemoryLimit limit(RLIMIT_AS, 256ull << 20);
    if (!limit.lowered())
      GTEST_SKIP() << "the test runs under a lower limit of its own";
    algorithm.compute();
  }
  EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
  EXPECT_EQ(capture.count(Log::Error, nullptr,
                          "Cannot simulate with a \"linesCount\" of 4096 and an \"axialSamplePoints\" of 4096 over 8 "
                          "frames: the RF values and frames (8 images of up to 4096 x 4096 x 1 pixels) would need 640 "
                          "MB, more than the "),
            1u);
  EXPECT_EQ(algorithm.takeOutput().size(), 0u);
}

// The one-frame preview holds one frame's RF values: counts that the whole sweep cannot hold
// (32 x 1024 values over 8320 frames, 1040 MB of the 1024 MB a sweep may take) refuse the
// sweep, naming it, and still preview a frame of the counts' size without a word.
TEST_F(UltrasoundSimulationHybridTest, ThePreviewIsCheckedAgainstOneFrameNotTheSweep) {
  auto labels = hybridLabelMap();
  auto sweep = hybridSweep(8320);
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  makeSmall(algorithm);
  algorithm.setRayTracingParams(32, 1, 1024, 0, 1e-6f, 1.0f);
  Log::Capture capture;
  algorithm.compute();
  EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
  EXPECT_EQ(capture.count(Log::Error, nullptr,
                          "over 8320 frames: the RF values of the sweep would need 1040 MB, more than the 1024 MB"),
            1u);
  for (const bool slice : {false, true}) {
    SCOPED_TRACE(slice ? "a slice of the view" : "a frame of the sweep");
    Log::Capture preview;
    if (slice)
      algorithm.computeSlice(Slice(Eigen::Matrix4d::Identity(), 15, 15), nullptr);
    else
      algorithm.computeSlice(4096);
    EXPECT_EQ(preview.count(Log::Error), 0u);
    ASSERT_NE(algorithm.currentFrame(), nullptr);
    EXPECT_EQ(algorithm.currentFrame()->mem()->descriptor().height(), 1024);
  }
}

TEST_F(UltrasoundSimulationHybridTest, LinesFlipsAndTheGeometryTest) {
  auto labels = hybridLabelMap();
  auto sweep = hybridSweep(1);
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  makeSmall(algorithm);
  algorithm.computeSlice(0);
  ASSERT_NE(algorithm.rayModel(), nullptr);
  const int E = 2, S = 64, L = 32;
  // Line 0 starts at -W/2 (x = -15 mm, 5 mm from the label map's corner), the last at +W/2.
  const ClRayModel& rays = *algorithm.rayModel();
  EXPECT_NEAR(rays.positions[0][0], 5.0f, 1e-4);
  EXPECT_NEAR(rays.positions[static_cast<size_t>((L - 1) * E)][0], 35.0f, 1e-4);
  EXPECT_NEAR(rays.positions[0][1], 5.0f, 1e-4) << "the top of the frame, 15 mm above the centre";
  EXPECT_NEAR(rays.positions[0][2] - rays.positions[1][2], -2.0f, 1e-4) << "element height 2 mm";
  EXPECT_NEAR(rays.directions[0][1], 1.0f, 1e-6);

  // sliceFlipX mirrors the scan lines about the frame's vertical axis.
  algorithm.setFlip(true, false, false, false);
  algorithm.computeSlice(0);
  EXPECT_NEAR(algorithm.rayModel()->positions[0][0], 35.0f, 1e-4);

  // Geometry test: the frame holds the media along the lines, nearest voxel, unscaled.
  geometryTestMode = 1;
  algorithm.setFlip(false, false, false, false);
  algorithm.computeSlice(0);
  ASSERT_NE(algorithm.currentFrame(), nullptr);
  // A copy: the next computeSlice replaces the current frame.
  const std::unique_ptr<MemImage> straight = algorithm.currentFrame()->mem()->clone();
  const MemImage& frame = *straight;
  const MemImage& media = *algorithm.labelMap()->mem(-1);
  for (int i = 0; i < L; i += 5)
    for (int k = 0; k < S; k += 7) {
      const double x = -15 + 30.0 * i / (L - 1), y = -15 + 30.0 * k / (S - 1);
      const int vx = static_cast<int>(x + 19.5 + 0.5), vy = static_cast<int>(y + 19.5 + 0.5);
      EXPECT_EQ(frame.valueAsDouble(i, k), media.valueAsDouble(vx, vy, 20)) << i << " " << k;
    }
  EXPECT_EQ(frame.valueAsDouble(L / 2, 2), 3) << "fat on top";
  EXPECT_EQ(frame.valueAsDouble(L / 2, S - 3), 13) << "bone below";
  // dataFlipX mirrors the image instead.
  algorithm.setFlip(false, false, true, false);
  algorithm.computeSlice(0);
  const MemImage& mirrored = *algorithm.currentFrame()->mem();
  for (int k = 0; k < S; k += 9)
    EXPECT_EQ(mirrored.valueAsDouble(0, k), frame.valueAsDouble(L - 1, k));

  // takeOutput after computeSlice: one frame, then nothing.
  EXPECT_EQ(algorithm.takeOutput().size(), 1u);
  EXPECT_EQ(algorithm.takeOutput().size(), 0u);
}

TEST_F(UltrasoundSimulationHybridTest, ConvexFansSlicesAndSingleLines) {
  auto labels = hybridLabelMap();
  auto convex = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
  convex->setOpeningAngle(30);
  convex->setShortRadius(10);
  convex->setDepth(20);
  convex->setOffset(Eigen::Vector2d(0, -15));
  auto sweep = hybridSweep(1, std::move(convex));
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  makeSmall(algorithm);
  algorithm.computeSlice(0);
  ASSERT_NE(algorithm.rayModel(), nullptr);
  const auto& d0 = algorithm.rayModel()->directions[0];
  const auto& dl = algorithm.rayModel()->directions[static_cast<size_t>(31 * 2)];
  EXPECT_NEAR(std::atan2(d0[0], d0[1]) * 180 / M_PI, -30.0, 1e-3);
  EXPECT_NEAR(std::atan2(dl[0], dl[1]) * 180 / M_PI, 30.0, 1e-3);
  ASSERT_NE(algorithm.currentFrame(), nullptr);
  EXPECT_EQ(algorithm.currentFrame()->width(), 64) << "scan-converted to the input's size";

  // A free slice: the slice's pose and extent; sliceChanged compares exactly.
  Slice slice(Eigen::Matrix4d::Identity(), 16, 16);
  EXPECT_TRUE(algorithm.sliceChanged(slice));
  algorithm.computeSlice(slice, nullptr);
  EXPECT_FALSE(algorithm.sliceChanged(slice));
  EXPECT_TRUE(algorithm.sliceChanged(Slice(Eigen::Matrix4d::Identity(), 16, 17)));

  // One line and one elevation ray: traced in the middle, no division by zero.
  auto linear = hybridSweep(1);
  UltrasoundSimulationHybrid single(labels.get(), linear.get());
  makeSmall(single);
  single.setRayTracingParams(1, 1, 64, 0, 1e-6f, 1.0f);
  single.computeSlice(0);
  ASSERT_NE(single.rayModel(), nullptr);
  EXPECT_NEAR(single.rayModel()->positions[0][0], 20.0f, 1e-4);
  EXPECT_TRUE(std::isfinite(single.rayModel()->positions[0][2]));

  // Without convolution every ray is still traced: the frame has echoes.
  UltrasoundSimulationHybrid plain(labels.get(), linear.get());
  makeSmall(plain);
  plain.setConvolutionParams(1, 2, 1, 1, 6, 3, 0.1, 6, 0);
  plain.computeSlice(0);
  ASSERT_NE(plain.currentFrame(), nullptr);
  const auto* bytes = static_cast<const uint8_t*>(plain.currentFrame()->mem()->data());
  EXPECT_GT(std::count_if(bytes, bytes + 32 * 64, [](uint8_t b) { return b > 0; }), 50);
}

// ---- RF post-processing ---------------------------------------------------------------------

class HybridPostProcessingTest : public UltrasoundSimulationHybridTest {
protected:
  void SetUp() override {
    UltrasoundSimulationHybridTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    m_labels = hybridLabelMap();
    m_algorithm = std::make_unique<UltrasoundSimulationHybrid>(m_labels.get(), nullptr);
  }
  std::unique_ptr<SharedImageSet> m_labels;
  std::unique_ptr<UltrasoundSimulationHybrid> m_algorithm;
};

TEST_F(HybridPostProcessingTest, TimeGainCompensationLeavesRowZeroAndGrowsByTheRowGain) {
  UltrasoundSimulationHybrid& a = *m_algorithm;
  a.RFNoise = 0;
  a.linesCount = 2;
  // The defaults make up, there and back, for an attenuation of TGCAlpha dB/(MHz cm).
  std::vector<float> compensated(2 * 512, 1.0f);
  a.TGC(compensated.data());
  const double depthCm = 511 * 100.0 / 512 / 10;
  EXPECT_NEAR(compensated[2 * 511], std::pow(10.0, 2 * 0.5 * 2 * depthCm / 20), 0.002 * compensated[2 * 511]);
  a.TGCScaleFactor = 0.01;
  std::vector<float> frame(2 * 512, 1.0f);
  a.TGC(frame.data());
  EXPECT_EQ(frame[0], 1.0f);
  EXPECT_EQ(frame[1], 1.0f);
  const double g = 1.0 / std::exp(2 * 2 * (0.01 * -2 * 0.5) * (100.0 / 512 / 10));
  EXPECT_NEAR(frame[2], 1.00078, 1e-5);
  EXPECT_NEAR(frame[2 * 511], std::pow(g, 511), 1e-4);
  // Factor 0 and no noise: unchanged.
  a.TGCScaleFactor = 0;
  std::vector<float> flat(2 * 512, 0.5f);
  a.TGC(flat.data());
  EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](float v) { return v == 0.5f; }));
  // Noise stays within its amplitude.
  a.RFNoise = 0.1;
  std::vector<float> zero(2 * 512, 0.0f);
  a.TGC(zero.data());
  EXPECT_EQ(zero[0], 0.0f);
  EXPECT_TRUE(std::all_of(zero.begin(), zero.end(), [](float v) { return v >= -0.1f && v < 0.1f; }));
}

TEST_F(HybridPostProcessingTest, EnvelopeOfAToneBurstIsItsAmplitude) {
  UltrasoundSimulationHybrid& a = *m_algorithm;
  const unsigned n = 400;
  std::vector<double> tone(n);
  for (unsigned k = 0; k < n; ++k)
    tone[k] = 0.7 * std::sin(2 * M_PI * k / 6.5);  // where the 8-tap filter passes the tone evenly
  std::vector<double> envelope = tone;
  a.envelopeDetectionConv(envelope.data(), n, 8);
  for (unsigned k = 0; k < 4; ++k) {
    EXPECT_EQ(envelope[k], 0.0) << k;
    EXPECT_EQ(envelope[n - 1 - k], 0.0) << k;
  }
  for (unsigned k = 20; k < n - 20; ++k)
    EXPECT_NEAR(envelope[k], 0.7, 0.02 * 0.7) << k;

  // The filtering step against a naive sum (before its shift), for m = 6 on 1-based arrays.
  const int count = 30, m = 6;
  std::vector<double> x(count + 2), y(count + 2, 0.0), h(m + 1);
  for (int i = 1; i <= count; ++i)
    x[i] = std::cos(i * 0.7) + 0.1 * i;
  for (int k = 1; k <= m; ++k)
    h[k] = 1.0 / (M_PI * (k - m / 2 - 0.5));
  UltrasoundSimulationHybrid::convolve(x.data(), y.data(), h.data(), count, m);
  std::vector<double> naive(count + 2, 0.0);
  for (int i = 1; i <= count - m + 1; ++i)
    for (int t = 1; t <= m; ++t)
      naive[i] += x[i - 1 + t] * h[m + 1 - t];
  for (int i = m / 2 + 1; i <= count - m / 2; ++i) {
    const int j = i - m / 2;  // shifted by m / 2 after the half-sample correction
    EXPECT_NEAR(y[i], (naive[j] + naive[j + 1]) / 2, 1e-12) << i;
  }

  // Longer lines than 8000 samples and a grown filter: the buffers grow, nothing overruns.
  std::vector<double> longLine(9000, 1.0);
  a.envelopeDetectionConv(longLine.data(), 9000, 8);
  EXPECT_GE(a.hilbertBufferSize(), 9001u);
  EXPECT_NEAR(longLine[8990], 1.0, 0.2);
  a.envelopeDetectionConv(longLine.data(), 9000, 64);
  EXPECT_EQ(longLine[8999], 0.0);
  // A line shorter than the filter is left as it was.
  std::vector<double> shortLine(4, 2.0);
  Log::Capture capture;
  a.envelopeDetectionConv(shortLine.data(), 4, 8);
  EXPECT_EQ(shortLine, std::vector<double>(4, 2.0));
  EXPECT_EQ(capture.count(Log::Error, "", "Hilbert transform: Insufficient data."), 1u);
}

// A line is mirrored over its ends by half the filter before the envelope, so its first and
// last rows keep their echoes up to a filter of twice the line; a longer one cannot be served
// and is refused with the reason, never applied to blacken the ends.
TEST_F(HybridPostProcessingTest, AFilterAsLongAsTheLinesAllowKeepsTheEndsAndALongerOneIsRefused) {
  UltrasoundSimulationHybrid& a = *m_algorithm;
  a.linesCount = 1;
  a.axialSamplePoints = 10;
  for (int taps : {8, 18, 19}) {
    SCOPED_TRACE(taps);
    a.hilbertLength = taps;
    EXPECT_EQ(a.invalidSetup(), "");
    std::vector<float> line(10, 0.5f);
    a.compressAndDetect(line.data());
    EXPECT_GT(line.front(), 0.25f);
    EXPECT_GT(line.back(), 0.25f);
  }
  a.hilbertLength = 20;
  EXPECT_NE(a.invalidSetup().find("A Hilbert filter of 20 taps needs scan lines of at least 11 samples"),
            std::string::npos)
      << a.invalidSetup();
  Log::Capture capture;
  std::vector<float> line(10, 0.5f);
  a.compressAndDetect(line.data());
  EXPECT_EQ(capture.count(Log::Error, nullptr, "A Hilbert filter of 20 taps"), 1u);
  EXPECT_EQ(line, std::vector<float>(10, 0.5f)) << "not enveloped, not blackened";
  a.envelope = false;
  EXPECT_EQ(a.invalidSetup(), "") << "without the envelope the filter is not used";
}

TEST_F(HybridPostProcessingTest, CompressionRejectAndNormalisation) {
  UltrasoundSimulationHybrid& a = *m_algorithm;
  a.linesCount = 2;
  a.axialSamplePoints = 3;
  a.envelope = false;
  // Exponent 2 keeps signs: v -> |v| v; reject 0 zeroes what is not strictly positive.
  a.scaleExponent1 = 2;
  a.rejectThreshold = -10;
  std::vector<float> frame = {-2, 3, 0.5f, -0.5f, 1, 0};
  a.compressAndDetect(frame.data());
  EXPECT_EQ(frame, (std::vector<float>{-4, 9, 0.25f, -0.25f, 1, 0}));
  a.rejectThreshold = 0;
  a.compressAndDetect(frame.data());
  EXPECT_EQ(frame, (std::vector<float>{0, 81, 0.0625f, 0, 1, 0}));
  // An exponent below 1 keeps zeros at zero (|0|^(e - 1) is infinite): a NaN would spread
  // through the envelope filter over the whole line.
  a.scaleExponent1 = 0.5;
  a.rejectThreshold = -10;
  a.envelope = true;
  a.hilbertLength = 2;
  a.axialSamplePoints = 3;
  std::vector<float> withZeros = {0, 4, 0, -4, 0, 0};
  a.compressAndDetect(withZeros.data());
  for (float v : withZeros)
    EXPECT_TRUE(std::isfinite(v)) << v;
  a.envelope = false;
  withZeros = {0, 4, 0, -4, 0, 0};
  a.compressAndDetect(withZeros.data());
  EXPECT_EQ(withZeros, (std::vector<float>{0, 2, 0, -2, 0, 0}));
  a.scaleExponent1 = 2;
  // Exponent 0.5: the brightest value becomes 1, a quarter of it 0.5; NaN and negatives 0.
  std::vector<float> values = {4, 1, 0, NAN, -1};
  a.scaleExponent2 = 0.5;
  a.normalize(values.data(), values.size());
  EXPECT_EQ(values, (std::vector<float>{1, 0.5f, 0, 0, 0}));
  // Nothing echoed: black, not 0 / 0.
  std::vector<float> black = {0, 0, -1};
  a.normalize(black.data(), black.size());
  EXPECT_EQ(black, (std::vector<float>{0, 0, 0}));
}

}  // namespace
}  // namespace Velkaron::US

namespace Velkaron::US {
namespace {

/// The texture of a frame's soft tissue (the CT phantom's band between the fat and the bone,
/// beside the vessel), in bytes.
struct Texture {
  double mean = 0;        ///< mean brightness
  double contrast = 0;    ///< standard deviation / mean
  double banding = 1;     ///< variance of the row means / variance of the pixels (1: rows uniform)
  double boneClipped = 1; ///< share of the bone echo's pixels at 255
  double rowToRow = 0;    ///< correlation of pixels two rows (0.3 mm) apart
  double across2mm = 1;   ///< correlation of pixels five lines (2 mm) apart
};

/// The correlation of the tissue band's pixels with those dx lines across and dy rows down.
double correlationOf(const MemImage& frame, int dx, int dy) {
  namespace P = ::Velkaron::Test::CtPhantom;
  const int w = frame.width(), h = frame.height();
  auto inBand = [&](int x, int y) {
    const double X = P::kFrameLeft + (x + 0.5) * P::kFrameWidth / w, Y = P::kSkin + (y + 0.5) * P::kFrameDepth / h;
    return x < w && y < h && Y > P::kFatEnd + 2 && Y < P::kBoneTop - 2 && X > P::kVesselX + P::kVesselRadius + 2;
  };
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  int n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (inBand(x, y) && inBand(x + dx, y + dy)) {
        const double a = frame.valueAsDouble(x, y), b = frame.valueAsDouble(x + dx, y + dy);
        sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
        ++n;
      }
  const double covariance = sab / n - sa / n * sb / n;
  return covariance / std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
}

Texture textureOf(const MemImage& frame) {
  namespace P = ::Velkaron::Test::CtPhantom;
  const int w = frame.width(), h = frame.height();
  auto X = [&](int x) { return P::kFrameLeft + (x + 0.5) * P::kFrameWidth / w; };
  auto Y = [&](int y) { return P::kSkin + (y + 0.5) * P::kFrameDepth / h; };
  std::vector<double> rowMeans;
  double sum = 0, squares = 0, clipped = 0, bone = 0;
  int count = 0;
  for (int y = 0; y < h; ++y) {
    double row = 0;
    int inRow = 0;
    for (int x = 0; x < w; ++x) {
      const double v = frame.valueAsDouble(x, y);
      if (X(x) > P::kBoneLeft + 1 && X(x) < P::kBoneRight - 1 && std::abs(Y(y) - P::kBoneTop) < 0.5) {
        clipped += v >= 255;
        ++bone;
      }
      if (Y(y) < P::kFatEnd + 2 || Y(y) > P::kBoneTop - 2 || X(x) < P::kVesselX + P::kVesselRadius + 2)
        continue;
      sum += v, squares += v * v, row += v;
      ++count, ++inRow;
    }
    if (inRow)
      rowMeans.push_back(row / inRow);
  }
  Texture t;
  t.mean = sum / count;
  const double variance = squares / count - t.mean * t.mean;
  t.contrast = std::sqrt(std::max(variance, 0.0)) / t.mean;
  double rowVariance = 0;
  for (double m : rowMeans)
    rowVariance += (m - t.mean) * (m - t.mean);
  rowVariance /= rowMeans.size();
  t.banding = variance > 0 ? rowVariance / variance : 1;
  t.boneClipped = bone ? clipped / bone : 1;
  t.rowToRow = correlationOf(frame, 0, 2);
  t.across2mm = correlationOf(frame, 5, 0);
  return t;
}

// The CT phantom's label map as a user brings it (labels 0..4 without names) with the user's
// table of media: the bone echo lies at its surface with a shadow beneath, the vessel is dark,
// and no row is lost to white or black. Default settings but for the image size.
TEST_F(UltrasoundSimulationHybridTest, TheCtPhantomsLabelMapShowsBoneWithItsShadowAndDarkVessels) {
  namespace P = ::Velkaron::Test::CtPhantom;
  auto labels = P::labelVolume();
  auto sweep = P::sweep(128, 256);
  // Noise volumes of 128 voxels: the speckle repeats every 32 mm, beyond the band measured.
  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get(), 128);
  const std::pair<int, Medium> table[] = {{P::Air, Medium::Air}, {P::Fat, Medium::Fat}, {P::Tissue, Medium::SoftTissue},
                                          {P::Bone, Medium::Bone}, {P::Vessel, Medium::Blood}};
  for (const auto& [label, medium] : table)
    algorithm.setLabelMedium(label, medium);
  algorithm.setRayTracingParams(128, 4, 256, 0, 1e-6f, 1.0f);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  OwningDataList output = algorithm.takeOutput();
  auto* simulated = dynamic_cast<UltrasoundSweep*>(output[0]);
  ASSERT_NE(simulated, nullptr);
  for (int i = 0; i < simulated->size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const P::Figures f = P::figuresOf(*simulated->mem(i), 255.0);
    EXPECT_GE(f.boneEchoWithin1mm, 0.9);
    // What the bone reflects and absorbs leaves little beneath it.
    EXPECT_LE(f.shadowRatio, 0.3);
    EXPECT_LE(f.vesselRatio, 0.3);
    EXPECT_EQ(f.saturatedRows, 0);
    EXPECT_EQ(f.blackRows, 0);
    // At the default brightness tissue is mid-grey, speckled (not banded row by row), and the
    // bone echo is not one white band.
    const Texture t = textureOf(*simulated->mem(i));
    EXPECT_GE(t.mean, 100);
    EXPECT_LE(t.mean, 160);
    EXPECT_GE(t.contrast, 0.18);
    EXPECT_LE(t.banding, 0.2);
    // Speckle grains as long as the pulse along the lines, not streaks a row or two tall, and
    // no wider than the beam across them.
    EXPECT_GE(t.rowToRow, 0.6);
    EXPECT_LE(t.across2mm, 0.5);
    EXPECT_LE(t.boneClipped, 0.5);
  }
}

// A bone plate tilted by 10 degrees in a label map of 1 mm voxels: the echo of its surface runs
// straight across the frame instead of in steps of a voxel.
TEST_F(UltrasoundSimulationHybridTest, BoneEdgesAreSmoothBelowTheVoxelGrid) {
  constexpr int kX = 48, kY = 40, kZ = 12;
  const double slope = std::tan(10 * M_PI / 180);
  auto image = std::make_unique<TypedImage<uint8_t>>(kX, kY, kZ);
  image->setSpacing(Eigen::Vector3d::Ones(), true);
  auto surface = [&](double X) { return 12 + slope * X; };  // millimetres from the volume's corner
  for (int z = 0; z < kZ; ++z)
    for (int y = 0; y < kY; ++y)
      for (int x = 0; x < kX; ++x)
        image->at(x, y, z) = static_cast<uint8_t>(y + 0.5 < surface(x + 0.5) ? Medium::SoftTissue : Medium::Bone);
  auto labels = std::make_unique<SharedImageSet>();
  labels->setModality(Data::Modality::Label);
  labels->add(std::make_shared<SharedImage>(std::move(image)));
  // One frame 40 mm wide (X 4..44) and 30 mm deep (Y 2..32) across the middle of the volume.
  constexpr double kLeft = 4, kTop = 2, kWidth = 40, kDepth = 30;
  auto sweep = std::make_unique<UltrasoundSweep>();
  auto frame = std::make_unique<TypedImage<uint8_t>>(128, 256);
  frame->setSpacing(Eigen::Vector3d(kWidth / 128, kDepth / 256, 1), true);
  auto shared = std::make_shared<SharedImage>(std::move(frame));
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.block<3, 1>(0, 3) = Eigen::Vector3d(kLeft + kWidth / 2 - kX / 2.0, kTop + kDepth / 2 - kY / 2.0, 0);
  shared->setMatrix(pose);
  sweep->add(shared);
  auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
  geometry->setOffset(Eigen::Vector2d(0, -kDepth / 2));
  geometry->setWidth(kWidth);
  geometry->setDepth(kDepth);
  sweep->setFrameGeometry(std::move(geometry));
  sweep->setSelection(Selection::fromAll(1));

  UltrasoundSimulationHybrid algorithm(labels.get(), sweep.get());
  algorithm.setRayTracingParams(128, 2, 256, 0, 1e-6f, 1.0f);
  // Tissue without speckle: the surface's echo is all the frame holds above the bone.
  const SimulationMedium tissue = *algorithm.tissueProperties(Medium::SoftTissue);
  algorithm.setTissueProperties(Medium::SoftTissue, tissue.tissueParameters.speedOfSound,
                                tissue.tissueParameters.impedance, tissue.tissueParameters.attenuation, 0, 0, 0);
  algorithm.compute();
  ASSERT_EQ(algorithm.status(), Algorithm::Success);
  OwningDataList output = algorithm.takeOutput();
  const MemImage& simulated = *dynamic_cast<UltrasoundSweep&>(*output[0]).mem(0);

  // Per line, the echo's leading edge (first sample at half the line's largest value), against
  // the straight line fitted through all of them.
  std::vector<double> xs, edges;
  for (int x = 4; x < 124; ++x) {
    double largest = 0;
    for (int y = 0; y < 256; ++y)
      largest = std::max(largest, simulated.valueAsDouble(x, y));
    for (int y = 0; y < 256 && largest > 0; ++y)
      if (simulated.valueAsDouble(x, y) >= largest / 2) {
        xs.push_back(kLeft + (x + 0.5) * kWidth / 128);
        edges.push_back(kTop + (y + 0.5) * kDepth / 256);
        break;
      }
  }
  ASSERT_GT(xs.size(), 100u);
  const double n = static_cast<double>(xs.size());
  const double mx = std::accumulate(xs.begin(), xs.end(), 0.0) / n, my = std::accumulate(edges.begin(), edges.end(), 0.0) / n;
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < xs.size(); ++i)
    sxy += (xs[i] - mx) * (edges[i] - my), sxx += (xs[i] - mx) * (xs[i] - mx);
  const double fitted = sxy / sxx;
  double squares = 0, worst = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    const double residual = edges[i] - (my + fitted * (xs[i] - mx));
    squares += residual * residual;
    worst = std::max(worst, std::abs(residual));
  }
  EXPECT_NEAR(fitted, slope, 0.02);
  // Steps of 1 mm leave about 0.29 mm (1 / sqrt 12) about the line.
  EXPECT_LE(std::sqrt(squares / n), 0.12);
  EXPECT_LE(worst, 0.35);
}

}  // namespace
}  // namespace Velkaron::US
