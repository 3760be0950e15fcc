// Learned-model files as an attacker or a careless user may hand them over: TorchScript
// archives that would overflow libtorch's parser or inflate to gigabytes, configurations whose
// aliases expand beyond reason, and preprocessing that would allocate without bound. Each ends
// in one error naming what is wrong, in bounded memory and time, and whatever a file does to
// libtorch happens in the model check's process, not in this one.
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ModelCheck.h"
#include "sdk/ml/ModelConfiguration.h"
#include "sdk/ml/ResampleOperation.h"
#include "sdk/ml/TorchScriptArchive.h"
#include "tests/support/FolderTest.h"
#include "tests/support/ResourceBounds.h"
#include "tests/support/RunProcess.h"
#include "tests/support/torch/HandMadeArchives.h"
#include "tests/support/torch/ModelCheckSkip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // What the hostile cases below change is all there is between them and a model that loads.
  write("plain.pt", zipArchive(moduleWithCode(codeReturning("((x))"))));
  const auto model = MachineLearningModel::create(configFor("plain.pt"), PredictionOutput::Image);
  TypedImage<uint8_t> frame(4, 3);
  frame.fill(51);
  const auto prediction = model->predictImage(frame);
  EXPECT_FLOAT_EQ(static_cast<float>(prediction->valueAsDouble(1, 1)), 0.2f);
}

TEST_F(HostileModelFiles, DeepCodeAndInflatingMembersAreRefusedBeforeLibtorchReadsThem) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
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
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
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
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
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

/// A pickle (protocol 2) that loads the tensor record "0" of `elements` floats `count` times
/// and keeps every tensor on its stack.
std::string pickleLoadingRecordZero(int count, uint32_t elements) {
  auto text = [](const std::string& s) {
    std::string out = "X";
    for (int i = 0; i < 4; ++i)
      out += static_cast<char>((s.size() >> (8 * i)) & 0xff);
    return out + s;
  };
  std::string numel = "J";
  for (int i = 0; i < 4; ++i)
    numel += static_cast<char>((elements >> (8 * i)) & 0xff);
  const std::string load = "(" + text("storage") + "ctorch\nFloatStorage\n" + text("0") + text("cpu") + numel + "tQ";
  return "\x80\x02" + repeated(load, count) + ".";
}

/// A module whose record "0" of 64 MiB is loaded 48 times: 3 GiB where the archive declares 64 MiB.
std::string reloadingArchive() {
  std::vector<ZipMember> members =
    moduleWithMember("archive/data.pkl", stored("archive/data.pkl", pickleLoadingRecordZero(48, 16u << 20)));
  members.push_back(inflatingTo("archive/data/0", 64));
  return zipArchive(members);
}

/// The code of a module that never loads: libtorch runs a module's __setstate__ while it loads
/// it, and this one never returns.
std::string loadingForever() {
  return originalCode() +
         "  def __getstate__(self: __torch__.VelkaronTestModel) -> Dict[str, int]:\n"
         "    return {}\n"
         "  def __setstate__(self: __torch__.VelkaronTestModel,\n"
         "    state: Dict[str, int]) -> None:\n"
         "    i = 0\n"
         "    while i >= 0:\n"
         "      i = i + 1\n"
         "    return None\n";
}

/// A script standing in for the model check's program.
std::string standIn(const std::filesystem::path& folder, const std::string& name, const std::string& body) {
  const std::filesystem::path script = folder / name;
  std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script.string();
}

}  // namespace HostileModelFilesTest

TEST_F(HostileModelFiles, ModelsThatCrashLibtorchAreRefusedAndTheProgramLives) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // A scan of brackets and indentation cannot bound libtorch's recursive parser and unpickler:
  // each of these passes it and overflows libtorch's stack (`not` and `~` chains take the path
  // of the minus signs). They are loaded in the model check's process first, which they end
  // instead of this one.
  const struct {
    std::string name;
    std::vector<ZipMember> members;
  } cases[] = {
    {"minus.pt", moduleWithCode(codeReturning(std::string(100000, '-') + "x"))},
    {"sum.pt", moduleWithCode(codeReturning("x" + repeated(" + x", 300000)))},
    {"power.pt", moduleWithCode(codeReturning("x" + repeated(" ** x", 100000)))},
    {"conditional.pt", moduleWithCode(codeReturning("x" + repeated(" if x else x", 100000)))},
    {"tuples.pt", moduleWithMember("archive/constants.pkl",
                                   deflated("archive/constants.pkl", "\x80\x02)" + std::string(1000000, '\x85') + "."))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = zipArchive(c.members);
    ASSERT_LT(bytes.size(), 64u << 10);
    write(c.name, bytes);
    ASSERT_NO_THROW(TorchScriptArchive::check(ByteBufferView(bytes.data(), bytes.size())));
    const std::string config = configFor(c.name);
    EXPECT_THAT([&] { MachineLearningModel::create(config, PredictionOutput::Image); },
                ::testing::ThrowsMessage<std::runtime_error>(
                  HasSubstr("Cannot load the learned model " + config + ": the model file " + c.name +
                            ": not a usable model: loading it crashed the model check (Segmentation fault)")));
  }
}

TEST_F(HostileModelFiles, ARecordLoadedOverAndOverEndsAtTheChecksMemoryLimit) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // libtorch reads a tensor record afresh for every load of it: 48 loads of one 64 MiB record
  // take 3 GiB where the archive declares 64 MiB (in a file of 70 KB).
  const std::string bytes = reloadingArchive();
  write("reloading.pt", bytes);
  const uint64_t inflated = TorchScriptArchive::check(ByteBufferView(bytes.data(), bytes.size()));
  EXPECT_GT(inflated, 64u << 20);
  const std::string limit = std::to_string(ModelCheck::memoryLimit(bytes.size(), inflated) >> 20);
  const std::string config = configFor("reloading.pt");
  const ResourceBounds bounds;
  EXPECT_THAT([&] { MachineLearningModel::create(config, PredictionOutput::Image); },
              ::testing::ThrowsMessage<std::runtime_error>(
                HasSubstr("the model file reloading.pt: not a usable model: loading it needs more than the " + limit +
                          " MiB of memory the check allows")));
  // This process reads the file and inflates the record once, in pieces, to check it. (The
  // check's process takes its time to fill its memory: only memory is bounded here.)
  EXPECT_LE(bounds.peakGrowth(), 2 * bytes.size() + ResourceBounds::slackBytes());
}

TEST_F(HostileModelFiles, AFileIsCheckedOnceWhileItsBytesStayTheSame) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  ModelCheck& check = ModelCheck::shared();
  const int before = check.runs();
  const std::string tripling = zipArchive(moduleWithCode(codeReturning("x * 3.0")));
  write("once.pt", tripling);
  TypedImage<uint8_t> frame(4, 3);
  frame.fill(51);
  const auto prediction = [&](const std::string& model) {
    return MachineLearningModel::create(configFor(model), PredictionOutput::Image)->predictImage(frame)->valueAsDouble(1, 1);
  };
  EXPECT_FLOAT_EQ(float(prediction("once.pt")), 0.6f);
  EXPECT_EQ(check.runs(), before + 1);
  // The same bytes again, under another name and time: known.
  EXPECT_FLOAT_EQ(float(prediction("once.pt")), 0.6f);
  write("copy.pt", tripling);
  EXPECT_FLOAT_EQ(float(prediction("copy.pt")), 0.6f);
  EXPECT_EQ(check.runs(), before + 1);
  // Other bytes under the same name: checked again.
  write("once.pt", zipArchive(moduleWithCode(codeReturning("x * 4.0"))));
  EXPECT_FLOAT_EQ(float(prediction("once.pt")), 0.8f);
  EXPECT_EQ(check.runs(), before + 2);
}

TEST_F(HostileModelFiles, TheCheckAcceptsOnlyWhatItsProgramLoadedAndSaidSo) {
  // Stand-ins for the program, each ending as a check may end. A refusal is kept (the second
  // check runs no program) only when it concerns the bytes the caller holds.
  const std::string bytes = "the bytes the program holds";
  write("m.pt", bytes);
  const ByteBufferView view(bytes.data(), bytes.size());
  const std::string held = ModelCheck::digest(view);
  const std::string other = ModelCheck::digest(ByteBufferView("other bytes", 11));
  const std::chrono::seconds ample(60);
  const struct {
    std::string name;
    std::string script;  // empty: no program there
    std::chrono::milliseconds limit;
    std::string reason;
    bool kept;
  } cases[] = {
    {"hangs", "exec sleep 60", std::chrono::milliseconds(300), "loading it took more than 1.2 s", false},
    {"crashes loading them", "echo loading " + held + "; kill -SEGV $$", ample,
     "loading it crashed the model check (Segmentation fault)", true},
    {"crashes before reading", "kill -SEGV $$", ample, "loading it crashed the model check (Segmentation fault)", false},
    {"crashes loading others", "echo loading " + other + "; kill -SEGV $$", ample, "the file changed while it was checked", false},
    {"refuses them", "echo 'unusable " + held + " not a TorchScript module: no'; exit 1", ample,
     "not a TorchScript module: no", true},
    {"refuses others", "echo 'unusable " + other + " not a TorchScript module: no'; exit 1", ample,
     "the file changed while it was checked", false},
    {"cannot set its limits", "echo 'unusable the limits cannot be set (Operation not permitted)'; exit 1", ample,
     "the limits cannot be set (Operation not permitted)", false},
    {"refuses without a reason", "echo 'unusable " + held + " '; exit 1", ample, "the model check gave no reason", true},
    {"loaded other bytes", "echo usable " + other + "; exit 0", ample, "the file changed while it was checked", false},
    {"says nothing", "exit 0", ample, "the model check ended without an answer (exit code 0)", false},
    {"missing", "", ample, "the model check cannot be started: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = c.script.empty() ? path("missing") : standIn(folder, "check", c.script);
    ModelCheck check(program, c.limit);
    for (int i = 0; i < 2; ++i)
      EXPECT_THAT([&] { check.require(path("m.pt"), view, bytes.size()); },
                  ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("not a usable model: " + c.reason)));
    EXPECT_EQ(check.runs(), c.kept ? 1 : 2);
  }
  // The answer that vouches for the bytes: the digest of what was loaded.
  ModelCheck vouching(standIn(folder, "check", "echo usable " + held));
  EXPECT_NO_THROW(vouching.require(path("m.pt"), view, bytes.size()));
  EXPECT_NO_THROW(vouching.require(path("m.pt"), view, bytes.size()));
  EXPECT_EQ(vouching.runs(), 1);
}

TEST_F(HostileModelFiles, ARefusalOfOtherBytesOrOfTheMomentIsAskedAgain) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // A model file not there yet, then rewritten (other bytes than the caller holds), then
  // restored: the caller's bytes load in the end.
  ModelCheck check(ModelCheck::programPath());
  const std::string bytes = zipArchive(moduleWithCode(originalCode()));
  const ByteBufferView view(bytes.data(), bytes.size());
  const std::string model = path("m.pt");
  const auto require = [&] { check.require(model, view, bytes.size()); };
  EXPECT_THAT(require, ::testing::ThrowsMessage<std::runtime_error>(
                         HasSubstr("not a usable model: the model file " + model + ": cannot open the file")));
  write("m.pt", "being rewritten");
  EXPECT_THAT(require, ::testing::ThrowsMessage<std::runtime_error>(
                         HasSubstr("not a usable model: the file changed while it was checked")));
  write("m.pt", bytes);
  EXPECT_NO_THROW(require());
  EXPECT_EQ(check.runs(), 3);
}

TEST_F(HostileModelFiles, TheCheckTakesTheLowerLimitsItInherits) {
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
  // A shell's hard limits below the check's own: 30 s of CPU time, 390 MiB of data memory.
  const std::string bytes = zipArchive(moduleWithCode(originalCode()));
  write("m.pt", bytes);
  const ByteBufferView view(bytes.data(), bytes.size());
  ModelCheck check(
    standIn(folder, "limited", "ulimit -t 30 && ulimit -d 400000 && exec '" + ModelCheck::programPath() + "' \"$@\""));
  EXPECT_NO_THROW(check.require(path("m.pt"), view, bytes.size()));
}

TEST_F(HostileModelFiles, TheChecksCpuTimeLimitGivesItsReason) {
  write("forever.pt", zipArchive(moduleWithCode(loadingForever())));
  const auto outcome = Velkaron::Test::runProcess("'" + ModelCheck::programPath() + "' --time-limit 1 '" + path("forever.pt") + "'");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_THAT(outcome.out, HasSubstr("\nunusable loading it took more than 1 s of CPU time\n"));
}

TEST_F(HostileModelFiles, TheCheckAnswersEveryLimitItRunsIntoWithItsFigure) {
  // Limits a shell sets before it starts the check: each is a limit, soft or hard, and the answer
  // names it; a hard CPU limit of a second leaves none between the answer and the kill, and an
  // address space too small for libtorch leaves no room for the engine: said at once, about the
  // moment (no digest: the same bytes may load under other limits).
  write("plain.pt", zipArchive(moduleWithCode(originalCode())));
  write("forever.pt", zipArchive(moduleWithCode(loadingForever())));
  write("reloading.pt", reloadingArchive());
  const struct {
    std::string limits;
    std::string model;
    std::string answer;  // the last line of its output
    bool ofMemory;       // a sanitizer's runtime reserves terabytes, which no such limit allows
  } cases[] = {
    {"ulimit -S -t 1", "forever.pt", "(^|\n)unusable loading it took more than 1 s of CPU time\n$", false},
    {"ulimit -t 1", "plain.pt", "^unusable the CPU time limit of 1 s leaves no time to load it\n$", false},
    {"ulimit -v 300000", "plain.pt",
     "\nunusable the torch engine cannot be loaded: .* \\(the 292 MiB of address space the check allows\\)\n$", true},
    {"ulimit -S -d 400000", "reloading.pt",
     "\nunusable [0-9a-f]{64} loading it needs more than the 390 MiB of memory the check allows\n$", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limits);
    if (c.ofMemory && ResourceBounds::underSanitizer())
      continue;
    const auto outcome =
      Velkaron::Test::runProcess(c.limits + " && '" + ModelCheck::programPath() + "' '" + path(c.model) + "'");
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.out, ::testing::ContainsRegex(c.answer));
  }
}

TEST_F(HostileModelFiles, TheCheckByHandScansAsTheProgramDoes) {
  // An unread data record that inflates past 1 GiB: libtorch alone would load the module.
  std::vector<ZipMember> members = moduleWithCode(originalCode());
  members.push_back(inflatingTo("archive/data/0", 1100));
  const std::string bytes = zipArchive(members);
  write("large.pt", bytes);
  const ByteBufferView view(bytes.data(), bytes.size());
  std::string scan;
  try {
    TorchScriptArchive::check(view);
  } catch (const std::exception& e) {
    scan = e.what();
  }
  EXPECT_EQ(scan, "the archive's members inflate to more than 1073741824 bytes");
  const auto outcome = Velkaron::Test::runProcess("'" + ModelCheck::programPath() + "' '" + path("large.pt") + "'");
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.out, "unusable " + ModelCheck::digest(view) + " " + scan + "\n");
}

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
  VELKARON_SKIP_WHERE_THE_MODEL_CHECK_CANNOT_RUN();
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
