/*
 * Loads machine learning models from YAML configurations, runs them on synthetic ultrasound
 * frames, and checks that bad configurations end in a single-line error. The fixture writes
 * configurations into a test folder and hands their paths to MachineLearningModel::create,
 * directly or through expectFailure. A small committed shadow filter serves as the real model, and
 * frames with a bright line at a known row make its answer predictable. Tests that need to run a
 * model start with a skip macro for places where that is not possible.
 */
#include "sdk/core/ResourceRepository.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ModelSettings.h"
#include "tests/support/FolderTest.h"
#include "tests/support/ResourceBounds.h"
#include "tests/support/TemporarySettings.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/torch/ModelCheckSkip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

using namespace Velkaron;
using namespace Velkaron::ML;

namespace {

// The models the plug-in ships, read from where they are committed (the plug-in serves them from
// its model repository; this library's tests run without it).
std::string shippedModels() {
  return Test::buildPath("VELKARON_SHIPPED_MODELS");
}

std::string shadowFilterPath() {
  return shippedModels() + "/US-Bone/FixedShadowFilter/model.yaml";
}

// A B-mode-like frame: tissue of 80, a bright horizontal line of 230 at `lineRow` and a dark
// shadow (10) below it.
std::unique_ptr<TypedImage<uint8_t>> boneFrame(int w, int h, int lineRow) {
  auto image = std::make_unique<TypedImage<uint8_t>>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image->at(x, y) = y < lineRow ? 80 : (y == lineRow ? 230 : 10);
  return image;
}

class MachineLearningModelTest : public Test::FolderTest {
protected:
  MachineLearningModelTest() : FolderTest("ml_model") {}
  // The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
  // the file closed before the path is returned and read. Returning the path lets a call be nested
  // in expectFailure.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  // Fails in three ways: when nothing is thrown, when the message lacks the reason, and when it
  // spans more than one line. It always asks for Image output, so errors about the output argument
  // need a try block of their own.
  void expectFailure(const std::string& config, const std::string& reason) {
    try {
      MachineLearningModel::create(config, PredictionOutput::Image);
      ADD_FAILURE() << "no error for " << config;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << "one line: " << e.what();
    }
  }
};

}  // namespace

namespace {

/// A repository of one model configuration name.
class OneModelRepository : public Resource::Repository {
public:
  // Registration is tied to the object's lifetime, so the global list does not keep a pointer to
  // it once the test ends, even if a fatal check leaves the test early.
  OneModelRepository() { Resource::addRepository(this); }
  ~OneModelRepository() override { Resource::removeRepository(this); }
  std::string name() const override { return "ModelNamesTest"; }
  bool contains(const std::string_view& entry) const override { return entry == "Models/Test/model.yaml"; }
  // There are no bytes to give, so resolving the name has to rest on contains alone.
  std::optional<ByteBuffer> query(const std::string_view&) const override { return std::nullopt; }
};

}  // namespace

// Bone segmentation, the prediction maps and DISA name their models differently (a relative
// path, a path below the models folder, a resource): one rule finds them all.
TEST_F(MachineLearningModelTest, ModelNamesResolveByOneRule) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  const std::string directory = ModelSettings::modelsDirectory();
  const std::string file = write("model.yaml", "engine: torch\n");
  const OneModelRepository repository;
  // An empty name stays empty and does not turn into the models folder itself.
  EXPECT_EQ(ModelSettings::resolve(""), "");
  EXPECT_EQ(ModelSettings::resolve(file), file) << "an absolute path";
  // An absolute path comes back unchanged even when nothing exists there; reporting the missing
  // file is left to loading.
  EXPECT_EQ(ModelSettings::resolve("/no/such/model.yaml"), "/no/such/model.yaml");
  EXPECT_EQ(ModelSettings::resolve("Models/Test/model.yaml"), "Models/Test/model.yaml") << "a resource";
  // Neither absolute nor known to a repository, so the name is taken as relative to the models
  // folder.
  EXPECT_EQ(ModelSettings::resolve("US-Bone/model.yaml"), directory + "/US-Bone/model.yaml");
  // A relative name the models folder holds loads like its full path.
  const Velkaron::Test::TemporarySettings settings;
  // This changes the models folder, so the comparison with `directory` above has to come first.
  ModelSettings::setModelsDirectory(shippedModels());
  EXPECT_NO_THROW(MachineLearningModel::create("US-Bone/FixedShadowFilter/model.yaml", PredictionOutput::Image));
}

// A known name and an available engine are separate things: "onnx" is listed, yet creating it
// throws just as the unlisted "tensorflow" does.
TEST(EngineTest, OnnxIsKnownButNotAvailable) {
  auto names = Engine::knownNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "onnx"), names.end());
  EXPECT_TRUE(Engine::isAvailable("torch"));
  EXPECT_FALSE(Engine::isAvailable("onnx"));
  EXPECT_THROW(Engine::create("onnx", ByteBuffer()), std::runtime_error);
  EXPECT_THROW(Engine::create("tensorflow", ByteBuffer()), std::runtime_error);
  // A model file's mistyped engine is answered with the one meant.
  try {
    Engine::create("trch", ByteBuffer());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "unknown ML engine \"trch\" (did you mean torch?)");
  }
}

TEST_F(MachineLearningModelTest, FixedShadowFilterAnswersABrightLineOverAShadow) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  auto model = MachineLearningModel::create(shadowFilterPath(), PredictionOutput::Image);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->configuration().engine, "torch");
  auto frame = boneFrame(40, 64, 30);
  auto probability = model->predictImage(*frame);
  ASSERT_EQ(probability->width(), 40);
  ASSERT_EQ(probability->height(), 64);
  ASSERT_EQ(probability->pixelType(), PixelType::Float);
  // Row 30 is the bright line. Rows 28 and 10 are tissue, the first close enough to show a smeared
  // answer; rows 50 and 63 are shadow, the second being the last row, where the image border could
  // cause a false response.
  for (int x = 0; x < 40; ++x) {
    EXPECT_GT(probability->valueAsDouble(x, 30), 0.9) << x;
    EXPECT_LT(probability->valueAsDouble(x, 28), 0.1) << x;
    EXPECT_LT(probability->valueAsDouble(x, 10), 0.1) << x;
    EXPECT_LT(probability->valueAsDouble(x, 50), 0.1) << x;
    EXPECT_LT(probability->valueAsDouble(x, 63), 0.1) << x;
  }
}

TEST_F(MachineLearningModelTest, ATrackedSetGivesATrackedSetWithItsPoses) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  auto model = MachineLearningModel::create(shadowFilterPath(), PredictionOutput::Image);
  TrackedSharedImageSet sweep;
  auto tracking = std::make_unique<TrackingSequence>();
  // The line moves one row down per frame, to rows 20, 21 and 22, and the pose 5 mm in x, so
  // swapped or repeated frames would be noticed. Frame and pose carry the same time, 0.1 * i.
  for (int i = 0; i < 3; ++i) {
    sweep.add(std::make_shared<SharedImage>(boneFrame(16, 48, 20 + i)));
    sweep.setTimestamp(0.1 * i, i);
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose(0, 3) = 5.0 * i;
    tracking->add(pose, 0.1 * i);
  }
  sweep.addTracking(std::move(tracking));
  auto output = model->predict(sweep);
  ASSERT_TRUE(output);
  // predict returns the base type; a plain image set would give a null pointer here and end the
  // test before it is used.
  auto* tracked = dynamic_cast<TrackedSharedImageSet*>(output.get());
  ASSERT_NE(tracked, nullptr);
  ASSERT_EQ(tracked->size(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tracked->matrix(i).isApprox(sweep.matrix(i))) << i;
    EXPECT_DOUBLE_EQ(tracked->timestamp(i), 0.1 * i);
    EXPECT_GT(tracked->mem(i)->valueAsDouble(8, 20 + i), 0.9);
  }
}

TEST_F(MachineLearningModelTest, BrokenConfigurationsFailWithOneClearLine) {
  // This test writes none of the model files it names, so the expected reason also fixes the order
  // of checks: the bad "scale" and "input_channels" must be reported rather than the absent m.pt.
  const std::string onnx = write("onnx.yaml", "engine: onnx\nmodel_file: m.onnx\n");
  expectFailure(onnx, "not available");
  expectFailure(path("missing.yaml"), "no such file");
  expectFailure(write("nomodel.yaml", "engine: torch\nmodel_file: absent.pt\n"), "absent.pt");
  expectFailure(write("noengine.yaml", "model_file: m.pt\n"), "\"engine\" is missing");
  expectFailure(write("list.yaml", "- 1\n- 2\n"), "no YAML mapping");
  expectFailure(write("broken.yaml", "engine: [torch\nmodel_file: {"), "not a model configuration");
  expectFailure(write("nan.yaml", "engine: torch\nmodel_file: m.pt\nscale: .nan\n"), "\"scale\"");
  // 99999999999 is beyond the largest 32-bit integer, 2147483647, and must be refused instead of
  // wrapping round to some other count.
  expectFailure(write("channels.yaml", "engine: torch\nmodel_file: m.pt\ninput_channels: 99999999999\n"),
                "\"input_channels\"");
  try {
    // The configuration is a good one, so only the requested output kind can cause the error.
    MachineLearningModel::create(shadowFilterPath(), PredictionOutput::Unknown);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("output kind"), std::string::npos);
  }
}

TEST_F(MachineLearningModelTest, HostileFilesEndInOneErrorWithBoundedMemory) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // Truncated and garbage model files, a huge configuration, a FIFO as configuration and as
  // model.
  std::ifstream in(std::filesystem::path(shadowFilterPath()).parent_path() / "model.pt", std::ios::binary);
  std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A stream that could not open the file leaves the string empty without an error; this check
  // keeps the truncated copy from being an empty file.
  ASSERT_GT(model.size(), 100u);
  write("truncated.pt", model.substr(0, model.size() / 2));
  write("garbage.pt", std::string(4096, '\x7f'));
  write("truncated.yaml", "engine: torch\nmodel_file: truncated.pt\n");
  write("garbage.yaml", "engine: torch\nmodel_file: garbage.pt\n");
  // Opening a FIFO for reading normally blocks until a writer opens it, and nothing here ever
  // writes. A loader that simply opened these paths would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path("fifo.yaml").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(path("fifo.pt").c_str(), 0600), 0);
  write("fifomodel.yaml", "engine: torch\nmodel_file: fifo.pt\n");
  // The name alone is 8 * 1048576 = 8388608 characters long, in a file that is otherwise valid
  // YAML, so its size is what must stop it.
  std::string huge = "engine: torch\nmodel_file: m.pt\nname: " + std::string(8u << 20, 'a') + "\n";
  write("huge.yaml", huge);
  // clear keeps the string's capacity; shrink_to_fit asks for the eight megabytes to be given back
  // before the memory bounds start.
  huge.clear();
  huge.shrink_to_fit();

  // libtorch itself is loaded with the first model; that is not the hostile files' doing.
  ASSERT_TRUE(MachineLearningModel::create(shadowFilterPath(), PredictionOutput::Image));
  // Created after the warm-up load, so that only the five failing loads count. The figure passed
  // at the end is the size of the intact model file.
  Velkaron::Test::ResourceBounds bounds;
  expectFailure(path("truncated.yaml"), "not a TorchScript module");
  expectFailure(path("garbage.yaml"), "not a TorchScript module");
  expectFailure(path("fifo.yaml"), "FIFO");
  expectFailure(path("fifomodel.yaml"), "FIFO");
  expectFailure(path("huge.yaml"), "more than");
  bounds.expectWithin(model.size());
}

TEST_F(MachineLearningModelTest, PreprocessingAndLabelOutputGiveLabelMapsOverTheSameArea) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  const std::string modelFile = (std::filesystem::path(shadowFilterPath()).parent_path() / "model.pt").string();
  // The model file is named by its absolute path because the configuration lies in the test folder
  // while the model stays where it is committed.
  const std::string config = write("labels.yaml", "engine: torch\nmodel_file: " + modelFile +
                                                      "\noutput: labels\npreprocessing:\n"
                                                      "  - Resample: {resolution: [1.0, 1.0, 1.0]}\n");
  // FromConfiguration lets the "output: labels" entry decide what the model gives.
  auto model = MachineLearningModel::create(config, PredictionOutput::FromConfiguration);
  ASSERT_TRUE(model->predictsLabels());
  ASSERT_EQ(model->preprocessing().size(), 1u);
  EXPECT_EQ(model->preprocessing()[0]->name(), "Resample");

  TrackedSharedImageSet sweep;
  auto frame = boneFrame(16, 48, 20);
  // Halving averages rows 20 and 21. With only row 20 bright the result would be (230 + 10) / 2 =
  // 120; with both it stays 230.
  for (int x = 0; x < 16; ++x)
    frame->at(x, 21) = 230;  // two rows, so that the line survives halving
  frame->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  sweep.add(std::make_shared<SharedImage>(std::move(frame)));
  auto labels = model->predict(sweep);
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->modality(), Data::Modality::Label);
  const MemImage& map = *labels->mem(0);
  // From 16 by 48 pixels of 0.5 mm, resampling to 1 mm makes 8 by 24. Row 10 of the map covers
  // source rows 20 and 21, the line; row 2 covers rows 4 and 5, plain tissue.
  ASSERT_EQ(map.pixelType(), PixelType::UByte);
  EXPECT_EQ(map.width(), 8);
  EXPECT_EQ(map.height(), 24);
  EXPECT_DOUBLE_EQ(map.descriptor().spacing().x() * map.width(), 8.0);  // 16 pixels of 0.5 mm
  EXPECT_EQ(sweep.mem(0)->width(), 16);                                  // the input is not resampled
  EXPECT_EQ(map.valueAsDouble(4, 10), 1.0);                              // the line, now at row 10
  EXPECT_EQ(map.valueAsDouble(4, 2), 0.0);

  // Asked for images, the same model gives its float scores.
  auto scores = MachineLearningModel::create(config, PredictionOutput::Image);
  // The output kind passed to create wins over the "output: labels" entry in the same
  // configuration.
  EXPECT_FALSE(scores->predictsLabels());
  EXPECT_EQ(scores->predict(sweep)->mem(0)->pixelType(), PixelType::Float);
}

TEST_F(MachineLearningModelTest, BrokenPreprocessingFailsWithOneClearLine) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  const std::string modelFile = (std::filesystem::path(shadowFilterPath()).parent_path() / "model.pt").string();
  // The engine and model file in front of the tail are valid, so only the tail can be at fault.
  auto configWith = [&](const std::string& name, const std::string& tail) {
    return write(name, "engine: torch\nmodel_file: " + modelFile + "\n" + tail);
  };
  expectFailure(configWith("unknown.yaml", "preprocessing:\n  - NoSuchOperation: {}\n"), "\"NoSuchOperation\"");
  expectFailure(configWith("notlist.yaml", "preprocessing: {Resample: {}}\n"), "not a list");
  expectFailure(configWith("twokeys.yaml", "preprocessing:\n  - {Resample: {}, Other: {}}\n"), "one operation");
  expectFailure(configWith("nested.yaml", "preprocessing:\n  - Resample: {resolution: [[1], 2, 3]}\n"),
                "nested list");
  // The shape is right, a flat list of three, but the entries are not numbers. This only shows
  // when the operation is configured, so the message names the operation.
  expectFailure(configWith("badvalue.yaml", "preprocessing:\n  - Resample: {resolution: [a, b, c]}\n"),
                "\"Resample\" cannot be made");
  expectFailure(configWith("output.yaml", "output: volume\n"), "\"output\"");
}

TEST_F(MachineLearningModelTest, TheDigestChangesWithTheModelFileAndTheOutputOnly) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // Feature maps are remembered by the digest of the model that made them: a model file
  // written anew at the same path must not be taken for the one before.
  const std::filesystem::path shipped = std::filesystem::path(shadowFilterPath()).parent_path();
  // A copy in the test folder, because the file is overwritten below and the committed one must
  // stay intact.
  std::filesystem::copy_file(shipped / "model.pt", path("model.pt"));
  const std::string config = write("digest.yaml", "engine: torch\nmodel_file: model.pt\n");
  const uint64_t first = MachineLearningModel::create(config, PredictionOutput::Image)->digest();
  // Loading again with nothing changed must give the same digest, or remembered feature maps would
  // never be found again.
  EXPECT_EQ(MachineLearningModel::create(config, PredictionOutput::Image)->digest(), first);
  // The file is the same; only the requested output kind differs.
  EXPECT_NE(MachineLearningModel::create(config, PredictionOutput::FromConfiguration)->digest(), first);
  // Without overwrite_existing, copy_file reports an error when the target exists. The path and
  // the configuration text stay the same, so the new digest can only come from the file's content.
  std::filesystem::copy_file(shippedModels() + "/DISA/Weighting/Brain.pt", path("model.pt"),
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_NE(MachineLearningModel::create(config, PredictionOutput::Image)->digest(), first);
}
