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
#include "tests/support/torch/TorchScriptWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace Velkaron;
using namespace Velkaron::ML;
using ::testing::HasSubstr;
using Velkaron::Test::ResourceBounds;

namespace HostileModelFilesTest {

const std::string identityForward = "def forward(self, x):\n  return x\n";

/// One member of a hand-made zip archive; `declared` replaces the true inflated size in the
/// headers when not zero.
struct ZipMember {
  std::string name;
  std::string data;  // as stored: raw deflate data when `deflated`
  bool deflated = false;
  uint64_t inflated = 0;
  uint32_t crc = 0;
};

void put(std::string& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xff);
}

ZipMember stored(const std::string& name, const std::string& data) {
  return {name, data, false, data.size(),
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())))};
}

std::string rawDeflate(const std::string& data, int flush) {
  z_stream s{};
  deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, flush);
  out.resize(static_cast<size_t>(s.total_out));
  deflateEnd(&s);
  return out;
}

ZipMember deflated(const std::string& name, const std::string& data) {
  ZipMember m = stored(name, data);
  m.data = rawDeflate(data, Z_FINISH);
  m.deflated = true;
  return m;
}

/// A deflated member of `mebibytes` MiB of blanks that takes some 1 KiB per MiB: one flushed
/// block of a MiB, repeated (it refers to nothing before it), and an empty last block.
ZipMember inflatingTo(const std::string& name, uint32_t mebibytes) {
  const std::string mebibyte(1u << 20, ' ');
  const std::string block = rawDeflate(mebibyte, Z_FULL_FLUSH);
  ZipMember m{name, "", true, uint64_t(mebibytes) << 20, 0};
  m.data.reserve(block.size() * mebibytes + 8);
  const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef*>(mebibyte.data()), static_cast<uInt>(mebibyte.size()));
  uLong crc = 0;
  for (uint32_t i = 0; i < mebibytes; ++i) {
    m.data += block;
    crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(mebibyte.size()));
  }
  m.data += rawDeflate("", Z_FINISH);
  m.crc = static_cast<uint32_t>(crc);
  return m;
}

std::string zipArchive(const std::vector<ZipMember>& members) {
  std::string out, directory;
  for (const ZipMember& m : members) {
    const uint64_t offset = out.size();
    auto header = [&](std::string& to, bool central) {
      put(to, central ? 0x02014b50 : 0x04034b50, 4);
      if (central)
        put(to, 20, 2);  // made by
      put(to, 20, 2);    // needed
      put(to, 0, 2);     // flags
      put(to, m.deflated ? 8 : 0, 2);
      put(to, 0, 4);  // time and date
      put(to, m.crc, 4);
      put(to, m.data.size(), 4);
      put(to, m.inflated, 4);
      put(to, m.name.size(), 2);
      put(to, 0, 2);  // extra
      if (central) {
        put(to, 0, 2);  // comment
        put(to, 0, 2);  // disk
        put(to, 0, 2);  // internal attributes
        put(to, 0, 4);  // external attributes
        put(to, offset, 4);
      }
      to += m.name;
    };
    header(out, false);
    out += m.data;
    header(directory, true);
  }
  const uint64_t directoryOffset = out.size();
  out += directory;
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  put(out, members.size(), 2);
  put(out, members.size(), 2);
  put(out, directory.size(), 4);
  put(out, directoryOffset, 4);
  put(out, 0, 2);
  return out;
}

/// The members of a real module whose code member is `code` (the rest as libtorch saved them,
/// the debug information of the code left out).
std::vector<ZipMember> moduleWithCode(const std::string& code) {
  std::vector<ZipMember> members;
  for (const auto& [name, data] : Testing::torchScriptMembers(identityForward)) {
    if (name.ends_with(".debug_pkl"))
      continue;
    const std::string path = "archive/" + name;
    members.push_back(name == "code/__torch__.py" ? deflated(path, code)
                      : name.starts_with("code/") ? deflated(path, data)
                                                  : stored(path, data));
  }
  return members;
}

std::string originalCode() {
  for (const auto& [name, data] : Testing::torchScriptMembers(identityForward))
    if (name == "code/__torch__.py")
      return data;
  return {};
}

/// The original code with the body of forward returning `expression`.
std::string codeReturning(const std::string& expression) {
  std::string code = originalCode();
  const size_t at = code.rfind("return x");
  return code.substr(0, at) + "return " + expression + code.substr(at + 8);
}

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
