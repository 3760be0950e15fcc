// Learned-model files as an attacker or a careless user may hand them over: TorchScript
// archives that would overflow libtorch's parser or inflate to gigabytes, configurations whose
// aliases expand beyond reason, and preprocessing that would allocate without bound. Each ends
// in one error naming what is wrong, in bounded memory and time.
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ModelConfiguration.h"
#include "sdk/ml/ResampleOperation.h"
#include "sdk/ml/TorchScriptArchive.h"
#include "tests/support/FolderTest.h"
#include "tests/support/ResourceBounds.h"
#include "tests/support/torch/HandMadeArchives.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::ML;
using ::testing::HasSubstr;
using Velkaron::Test::ResourceBounds;
using namespace Velkaron::Testing;

namespace HostileModelFilesTest {

class HostileModelFiles : public Test::FolderTest {
protected:
  HostileModelFiles() : FolderTest("hostile_models") {}
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream(path(name), std::ios::binary) << bytes;
    return path(name);
  }
  /// A configuration beside the model file `model`, with `tail` appended.
  std::string configFor(const std::string& model, const std::string& tail = "") {
    return write(model + ".yaml", "engine: torch\nmodel_file: " + model + "\n" + tail);
  }
};

}  // namespace HostileModelFilesTest

using namespace HostileModelFilesTest;

TEST_F(HostileModelFiles, ArchivesBuiltHereFromARealModuleLoad) {
  // What the hostile cases below change is all there is between them and a model that loads.
  write("plain.pt", zipArchive(moduleWithCode(codeReturning("((x))"))));
  const auto model = MachineLearningModel::create(configFor("plain.pt"), PredictionOutput::Image);
  TypedImage<uint8_t> frame(4, 3);
  frame.fill(51);
  const auto prediction = model->predictImage(frame);
  EXPECT_FLOAT_EQ(static_cast<float>(prediction->valueAsDouble(1, 1)), 0.2f);
}

TEST_F(HostileModelFiles, DeepCodeAndInflatingMembersAreRefusedBeforeLibtorchReadsThem) {
  const std::string deep = std::string(10000, '(') + "x" + std::string(10000, ')');
  const std::string indented = "x\n" + std::string(5000, ' ') + "# deep";
  const struct {
    std::string name;
    std::vector<ZipMember> members;
    std::string error;
  } cases[] = {
    {"nested.pt", moduleWithCode(codeReturning(deep)), "the member \"archive/code/__torch__.py\" nests brackets deeper than 256"},
    {"indented.pt", moduleWithCode(codeReturning(indented)), "indents a line by more than 1024 columns"},
    {"bomb.pt", [] {
       auto members = moduleWithCode(originalCode());
       members.push_back(inflatingTo("archive/code/__torch__/extra.py", 1536));
       return members;
     }(), "the archive's members inflate to more than 1073741824 bytes"},
    {"lying.pt", [] {
       auto members = moduleWithCode(originalCode());
       members.push_back(inflatingTo("archive/code/__torch__/extra.py", 40));
       members.back().inflated = 400;
       return members;
     }(), "the member \"archive/code/__torch__/extra.py\" inflates to more than its declared 400 bytes"},
    {"large.pt", [] {
       auto members = moduleWithCode(originalCode());
       members.push_back(inflatingTo("archive/code/__torch__/extra.py", 40));
       return members;
     }(), "declares 41943040 bytes, more than 16777216"},
    {"stray.pt", {stored("archive/version", "3\n")}, ""},  // no code, nothing to refuse here
  };
  // libtorch loads with the first model; that is not the hostile files' doing.
  write("plain.pt", zipArchive(moduleWithCode(originalCode())));
  ASSERT_TRUE(MachineLearningModel::create(configFor("plain.pt"), PredictionOutput::Image));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = zipArchive(c.members);
    write(c.name, bytes);
    const std::string config = configFor(c.name);
    const ResourceBounds bounds;
    if (c.error.empty()) {
      EXPECT_NO_THROW(TorchScriptArchive::check(ByteBufferView(bytes.data(), bytes.size())));
      continue;
    }
    EXPECT_THAT([&] { MachineLearningModel::create(config, PredictionOutput::Image); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::AllOf(
                  HasSubstr("Cannot load the learned model " + config + ": the model file " + c.name + ": "),
                  HasSubstr(c.error))));
    bounds.expectWithin(bytes.size());
  }
}

TEST_F(HostileModelFiles, BrokenZipStructuresAreRefusedWithoutReadingOutside) {
  const std::string good = zipArchive(moduleWithCode(originalCode()));
  EXPECT_NO_THROW(TorchScriptArchive::check(ByteBufferView(good.data(), good.size())));
  const size_t directory = good.rfind(std::string("PK\x01\x02", 4));
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
    {"empty", "", "too short"},
    {"no directory", std::string(100, 'x'), "no zip directory"},
    {"cut", good.substr(0, good.size() - 30), "no zip directory"},
    {"directory cut", good.substr(0, directory + 10) + good.substr(good.size() - 22), "outside the file"},
    {"method 12", [&] {
       std::string b = good;
       b[directory + 10] = 12;
       return b;
     }(), "compressed by method 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT([&] { TorchScriptArchive::check(ByteBufferView(c.bytes.data(), c.bytes.size())); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(c.error)));
  }
}

TEST_F(HostileModelFiles, AliasesExpandingBeyondTheBoundAreRefusedWhileReading) {
  // A 512 KiB anchor aliased 6,400 times: 3.2 GiB of parameter text from a 576 KB file.
  std::string text = "engine: torch\nmodel_file: m.pt\npreprocessing:\n  - Resample:\n      k0: &a " +
                     std::string(512u << 10, 'a') + "\n";
  for (int i = 1; i < 6400; ++i)
    text += "      k" + std::to_string(i) + ": *a\n";
  ASSERT_LT(text.size(), ModelConfiguration::maxBytes);
  const ResourceBounds bounds;
  EXPECT_THAT([&] { ModelConfiguration::parse(text); },
              ::testing::ThrowsMessage<std::runtime_error>(
                HasSubstr("the configuration expands (through its aliases) to more than 4194304 bytes")));
  bounds.expectWithin(text.size());
  // A few aliases are as good as their text.
  const auto small = ModelConfiguration::parse(
    "engine: torch\nmodel_file: m.pt\npreprocessing:\n  - Resample: {resolution: &r [2, 2, 1], other: *r}\n");
  EXPECT_EQ(small.preprocessing[0].parameters.paramText("other"), "2 2 1");
}

TEST_F(HostileModelFiles, ResamplingToATinyResolutionFailsItsStepBeforeAllocating) {
  write("identity.pt", zipArchive(moduleWithCode(originalCode())));
  const std::string config = configFor("identity.pt", "preprocessing:\n  - Resample: {resolution: [1e-6, 1e-6, 1e-6]}\n");
  auto model = MachineLearningModel::create(config, PredictionOutput::Image);
  SharedImageSet frames;
  auto frame = std::make_unique<TypedImage<uint8_t>>(64, 64);
  frame->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  frames.add(std::make_shared<SharedImage>(std::move(frame)));
  const ResourceBounds bounds;
  for (const auto& run : {std::function<void()>([&] { model->predict(frames); }),
                          std::function<void()>([&] { model->predictImage(*frames.mem(0)); })}) {
    EXPECT_THAT(run, ::testing::ThrowsMessage<std::runtime_error>(
                       ::testing::AllOf(HasSubstr("the preprocessing failed: Resample: the resolution (1e-06, 1e-06, "
                                                  "1e-06) mm would make frames of 1.02e+21 bytes"),
                                        HasSubstr("more than 1073741824"))));
  }
  bounds.expectWithin(0);
}

TEST_F(HostileModelFiles, ASingleFramePassesTheConfiguredPreprocessingToo) {
  // Callers that predict frame by frame (bone segmentation) get what predict() gives.
  write("identity.pt", zipArchive(moduleWithCode(originalCode())));
  auto model = MachineLearningModel::create(configFor("identity.pt", "preprocessing:\n  - Resample: {resolution: [1, 1, 1]}\n"),
                                            PredictionOutput::Image);
  TypedImage<uint8_t> frame(16, 8);
  frame.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
  const auto single = model->predictImage(frame);
  EXPECT_EQ(single->width(), 8);
  EXPECT_EQ(single->height(), 4);
}

TEST_F(HostileModelFiles, AnEngineThatIsATagWithoutAValueIsRefused) {
  // Found by the configuration fuzzer: "!torch" is a YAML tag, and the value it tags is empty.
  EXPECT_THAT([] { ModelConfiguration::parse("engine: !torch\nmodel_file: m.pt\n"); },
              ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("the key \"engine\" is empty")));
}

namespace HostileModelFilesTest {

std::string repeated(const std::string& part, int count) {
  std::string text;
  text.reserve(part.size() * size_t(count));
  for (int i = 0; i < count; ++i)
    text += part;
  return text;
}

/// The real module's members with the member `name` replaced by `member`.
std::vector<ZipMember> moduleWithMember(const std::string& name, const ZipMember& member) {
  std::vector<ZipMember> members = moduleWithCode(originalCode());
  for (ZipMember& m : members)
    if (m.name == name)
      m = member;
  return members;
}

}  // namespace HostileModelFilesTest

TEST_F(HostileModelFiles, TheScanReadsTheDirectoryAndTheStreamsLibtorchReads) {
  const std::vector<ZipMember> module = moduleWithCode(originalCode());
  // A second directory, named by a zip64 end record that libtorch's reader takes, in which the
  // module's code is other code than in the directory the end record names.
  const std::string deep = std::string(10000, '(') + "x" + std::string(10000, ')');
  std::vector<ZipMember> both = module;
  both.push_back(deflated("archive/code/__torch__.py", codeReturning(deep)));
  const ZipParts parts = zipParts(both);
  std::string shown, listed;
  for (size_t i = 0; i < module.size(); ++i) {
    shown += parts.entries[i];
    listed += module[i].name == both.back().name ? parts.entries.back() : parts.entries[i];
  }
  const uint64_t records = parts.data.size() + shown.size() + listed.size();
  const std::string twoDirectories =
    parts.data + shown + listed +
    zip64EndRecords(module.size(), listed.size(), parts.data.size() + shown.size(), records) +
    endRecord(module.size(), shown.size(), parts.data.size());
  // Indentation by vertical tabs and form feeds, which TorchScript's lexer counts as columns.
  const std::string blanks = "x\n" + repeated("\v\f", 600) + "# deep";
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } refused[] = {
    {"directories.pt", twoDirectories, "not a TorchScript module: the zip end records name two different directories"},
    {"blanks.pt", zipArchive(moduleWithCode(codeReturning(blanks))),
     "the member \"archive/code/__torch__.py\" indents a line by more than 1024 columns"},
    {"data.pt", [&] {
       std::vector<ZipMember> members = module;
       members.push_back(inflatingTo("archive/data/0", 64));
       members.back().inflated = 588;
       return zipArchive(members);
     }(), "the member \"archive/data/0\" inflates to more than its declared 588 bytes"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    write(c.name, c.bytes);
    const std::string config = configFor(c.name);
    const ResourceBounds bounds;
    EXPECT_THAT([&] { MachineLearningModel::create(config, PredictionOutput::Image); },
                ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("the model file " + c.name + ": " + c.error)));
    bounds.expectWithin(c.bytes.size());
  }
}

TEST_F(HostileModelFiles, ArchivesAsZipWritersWriteThemLoad) {
  // 65,535 members without zip64 records, as Python's zipfile writes them, load; the scan takes
  // zip64 end records that agree with the end record, as writers add them.
  std::vector<ZipMember> many = moduleWithCode(originalCode());
  for (size_t i = many.size(); i < 0xffff; ++i)
    many.push_back(stored("archive/extra/" + std::to_string(i), ""));
  const ZipParts parts = zipParts(many);
  std::string directory;
  for (const std::string& entry : parts.entries)
    directory += entry;
  const uint64_t records = parts.data.size() + directory.size();
  const std::string zip64 = parts.data + directory +
                            zip64EndRecords(many.size(), directory.size(), parts.data.size(), records) +
                            endRecord(many.size(), directory.size(), parts.data.size());
  EXPECT_NO_THROW(TorchScriptArchive::check(ByteBufferView(zip64.data(), zip64.size())));
  write("many.pt", zipArchive(many));
  const auto model = MachineLearningModel::create(configFor("many.pt"), PredictionOutput::Image);
  TypedImage<uint8_t> frame(4, 3);
  frame.fill(51);
  EXPECT_FLOAT_EQ(static_cast<float>(model->predictImage(frame)->valueAsDouble(1, 1)), 0.2f);
}
