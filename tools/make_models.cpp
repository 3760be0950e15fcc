// Writes the fixed-filter models the project ships: small TorchScript modules defined here, in
// C++, with fixed weights (no training, nothing downloaded), each beside its YAML
// configuration (docs/sdk.md "Learned models"). The trained models come from tools/train_*.py.
//
//   velkaron-make-models <model folder>
//
// writes them below <model folder>: the DISA registration's brain weighting filter
// (DISA/Weighting), the prediction maps (US-PredictionMap) and the fixed shadow filter
// (US-Bone/FixedShadowFilter). The plug-in serves them from its model repository, so their
// output is committed in us/resources/models/Models: run it there after changing one, and the
// test CommittedModelsMatchTheirGenerator keeps the committed bytes and this source in step.
// The files replace the ones they overwrite together, and only once every one is complete.

#include "sdk/core/write/AtomicFileSet.h"
#include "sdk/core/CommandLineHelp.h"
#include "sdk/core/ProgramOutput.h"
#include "sdk/core/write/InputFile.h"
#include "sdk/core/TemporaryFolder.h"

#include <caffe2/serialize/inline_container.h>
#include <torch/script.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using Velkaron::AtomicFileSet;

/// The fixed filters are a few kilobytes; anything near this is a fault.
constexpr uint64_t kMaxModelBytes = uint64_t(64) << 20;

constexpr const char* kUsage =
  "usage: velkaron-make-models MODEL_FOLDER\n"
  "  writes the fixed-filter models below MODEL_FOLDER (DISA/Weighting, US-PredictionMap,\n"
  "  US-Bone/FixedShadowFilter); the files replace earlier ones together, once all are complete\n";

// Every file goes to a temporary beside it, and the set replaces them together once all are
// complete, so a failed run leaves the models as they were; a FIFO, folder or device in a
// file's place is refused rather than opened (opening a FIFO would wait for a reader).
void saveFile(AtomicFileSet& files, const std::filesystem::path& path, std::string_view content) {
  files.addFile(path.string(), content);
}

// Why a file written by someone else stops short. torch writes its archive through a buffered
// std::ofstream and does not check its last flush, so a full disk leaves a cut-off file behind a
// save that reported nothing; the file system tells the cause when the file is extended by a
// byte.
std::string whyCutOff(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0)
    return std::strerror(errno);
  const char byte = 0;
  const bool extended = ::write(fd, &byte, 1) == 1;
  const int error = errno;
  ::close(fd);
  return extended ? "cause unknown" : std::strerror(error);
}

// Reads every record of a saved archive, which checks its directory and each record's checksum:
// a cut-off or damaged save does not pass.
bool isCompleteArchive(const std::string& bytes) {
  try {
    std::istringstream in(bytes);
    caffe2::serialize::PyTorchStreamReader reader(&in);
    for (const std::string& record : reader.getAllRecords())
      reader.getRecord(record);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// torch names the archive's top folder after the file it saves to ("model" for model.pt; saved
// to a stream it would be "archive"), and the committed files hold that name. So the module is
// saved under its own file name in a temporary folder, checked whole, and its bytes go through
// saveFile.
void saveModule(AtomicFileSet& files, const torch::jit::Module& module, const std::filesystem::path& path) {
  const Velkaron::TemporaryFolder scratch("velkaron-make-models-");
  const std::filesystem::path saved = scratch.path() / path.filename();
  std::string bytes;
  try {
    module.save(saved.string());
    bytes = Velkaron::InputFile::readText(saved.string(), kMaxModelBytes);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot write '" + path.string() + "': the model could not be saved (" + e.what() + ")");
  }
  if (!isCompleteArchive(bytes))
    throw std::runtime_error("cannot write '" + path.string() + "': the model library's save stopped after " +
                             std::to_string(bytes.size()) + " bytes (" + whyCutOff(saved) + ")");
  saveFile(files, path, bytes);
}

// Bone surfaces in B-mode frames are bright lines with an acoustic shadow below them. The
// fixed shadow filter answers that pattern with fixed weights (nothing learned; the default
// bone model is the trained network of tools/train_bone_model.py): the mean of a pixel and its two
// horizontal neighbours (the line), minus the mean of the same columns from 4 to 24 rows
// below (the shadow). A bright line over a dark shadow gives about 0.8, soft tissue (bright
// below as above) about 0, so a steep sigmoid around 0.45 turns the response into a bone
// probability. Replicated borders keep the response of the last rows, which have nothing
// below them, that of tissue rather than of a shadow.
constexpr int shadowStart = 4;
constexpr int shadowEnd = 24;

torch::Tensor boneKernel() {
  torch::Tensor kernel = torch::zeros({1, 1, 2 * shadowEnd + 1, 3});
  auto k = kernel.accessor<float, 4>();
  const float shadowWeight = -1.0f / (3.0f * float(shadowEnd - shadowStart + 1));
  for (int x = 0; x < 3; ++x) {
    k[0][0][shadowEnd][x] = 1.0f / 3.0f;
    for (int r = shadowStart; r <= shadowEnd; ++r)
      k[0][0][shadowEnd + r][x] = shadowWeight;
  }
  return kernel;
}

void writeFixedShadowFilter(AtomicFileSet& files, const std::filesystem::path& folder) {
  torch::jit::Module module("VelkaronFixedShadowFilter");
  module.register_buffer("kernel", boneKernel());
  module.define(R"JIT(
def forward(self, x):
    padded = torch.replication_pad2d(x, [1, 1, 24, 24])
    response = torch.conv2d(padded, self.kernel)
    return torch.sigmoid(20.0 * (response - 0.45))
)JIT");
  std::filesystem::create_directories(folder);
  saveModule(files, module, folder / "model.pt");
  saveFile(files, folder / "model.yaml",
           "# Fixed shadow filter (no training): a bright line over an acoustic shadow, in pixels\n"
           "# of the frame as it comes (tools/make_models.cpp).\n"
           "name: Velkaron fixed shadow filter\n"
           "engine: torch\n"
           "model_file: model.pt\n"
           "input_channels: 1\n"
           "normalization: unit\n"
           "scale: 255\n");
}

// Central differences along x, y and z (three output channels).
torch::Tensor gradientKernel3d() {
  torch::Tensor kernel = torch::zeros({3, 1, 3, 3, 3});
  auto k = kernel.accessor<float, 5>();
  k[0][0][1][1][0] = -0.5f;  // d/dx
  k[0][0][1][1][2] = 0.5f;
  k[1][0][1][0][1] = -0.5f;  // d/dy
  k[1][0][1][2][1] = 0.5f;
  k[2][0][0][1][1] = -0.5f;  // d/dz
  k[2][0][2][1][1] = 0.5f;
  return kernel;
}

// DISA's brain weighting is a fixed filter, not a trained model (there are no brain data to
// train one on; the feature models and the abdominal weighting are trained by
// tools/train_disa_models.py): a per-pixel weight of B-mode frames that trusts bright,
// structured tissue and ignores dark pixels (acoustic shadows, the outside of the fan), a
// steep sigmoid of the 5 x 5 mean intensity around 0.05.
void writeBrainWeightingFilter(AtomicFileSet& files, const std::filesystem::path& folder) {
  torch::jit::Module module("VelkaronDisaWeightingFilter");
  module.register_buffer("box", torch::full({1, 1, 5, 5}, 1.0f / 25.0f));
  module.register_buffer("threshold", torch::full({1}, 0.05f));
  module.register_buffer("steepness", torch::full({1}, 40.0f));
  module.define(R"JIT(
def forward(self, x):
    mean = torch.conv2d(torch.replication_pad2d(x, [2, 2, 2, 2]), self.box)
    return torch.sigmoid(self.steepness * (mean - self.threshold))
)JIT");
  std::filesystem::create_directories(folder);
  saveModule(files, module, folder / "Brain.pt");
  const std::string settings = "engine: torch\nmodel_file: Brain.pt\ninput_channels: 1\nnormalization: unit\nscale: 255\n";
  saveFile(files, folder / "Brain-Torch.yaml",
           "# Fixed filter, not trained: a steep sigmoid of the 5 x 5 mean brightness of B-mode frames\n"
           "# (dark pixels, shadows and the outside of the fan near 0).\n"
           "name: Velkaron DISA Brain weighting filter\n" +
               settings);
  saveFile(files, folder / "Brain-ONNX.yaml",
           "# The same filter for an ONNX runtime (none is built in: loading it fails clearly).\n"
           "name: Velkaron DISA Brain weighting filter\n"
           "engine: onnx\nmodel_file: Brain.onnx\ninput_channels: 1\nnormalization: unit\nscale: 255\n");
}

// The prediction maps of abdominal registration (RegistrationFromPredictionMapAlgorithm):
// where structure boundaries lie in a volume (organ walls such as the diaphragm's, vessel and
// gall bladder walls), so that an ultrasound and a CT or MR volume, which show those walls
// with different intensities, can be compared by correlating their maps. Both models take a
// volume [1, 1, D, H, W] as stored and answer with the gradient magnitude of the volume
// smoothed over 5 voxels (a binomial kernel), scaled so that the strongest edge is 1.
// - The CT/MR model first clamps the values to the soft-tissue window -150 to 250 (HU), so
//   bone edges do not outshine the organ walls, and marks air (below -500) and the 3 voxels
//   next to it with -1: the skin line lies where an ultrasound sweep begins, so the sweep never
//   shows it inside its field of view and it must not pull the registration.
// - The ultrasound model marks voxels that were not imaged (value 0 after compounding, and
//   the 2 voxels next to them, where the gradient would answer the edge of the swept region)
//   with -1; registration skips them.
torch::Tensor smoothingKernel() {
  const float binomial[5] = {1, 4, 6, 4, 1};
  torch::Tensor kernel = torch::zeros({1, 1, 5, 5, 5});
  auto k = kernel.accessor<float, 5>();
  for (int z = 0; z < 5; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x)
        k[0][0][z][y][x] = binomial[z] * binomial[y] * binomial[x] / 4096.0f;
  return kernel;
}

constexpr const char* edgeMapMethod = R"JIT(
def edges(self, v):
    smooth = torch.conv3d(torch.replication_pad3d(v, [2, 2, 2, 2, 2, 2]), self.smooth)
    g = torch.conv3d(torch.replication_pad3d(smooth, [1, 1, 1, 1, 1, 1]), self.gradient)
    magnitude = torch.sqrt((g * g).sum(1, keepdim=True) + 1e-12)
    return magnitude / (torch.max(magnitude) + 1e-6)
)JIT";

void writePredictionMapModel(AtomicFileSet& files, const std::filesystem::path& folder, const std::string& forward, const char* comment,
                             const char* name) {
  torch::jit::Module module("VelkaronPredictionMapModel");
  module.register_buffer("smooth", smoothingKernel());
  module.register_buffer("gradient", gradientKernel3d());
  module.define(edgeMapMethod);
  module.define(forward);
  std::filesystem::create_directories(folder);
  saveModule(files, module, folder / "model.pt");
  saveFile(files, folder / "model.yaml", std::string("# ") + comment + "\nname: " + name +
                                      "\nengine: torch\nmodel_file: model.pt\ninput_channels: 1\nnormalization: none\n");
}

void writePredictionMapModels(AtomicFileSet& files, const std::filesystem::path& folder) {
  writePredictionMapModel(files, folder / "volume", R"JIT(
def forward(self, x):
    body = (x > -500.0).float()
    inside = -torch.max_pool3d(-body, [7, 7, 7], [1, 1, 1], [3, 3, 3], [1, 1, 1], False)
    return self.edges(torch.clamp(x, -150.0, 250.0)) * inside + (inside - 1.0)
)JIT",
                          "Structure boundaries of a CT or MR volume (soft-tissue window), 0 to 1; -1 in and next to air.",
                          "Velkaron prediction map, CT/MR");
  writePredictionMapModel(files, folder / "ultrasound", R"JIT(
def forward(self, x):
    imaged = (x != 0.0).float()
    inside = -torch.max_pool3d(-imaged, [5, 5, 5], [1, 1, 1], [2, 2, 2], [1, 1, 1], False)
    return self.edges(x) * inside + (inside - 1.0)
)JIT",
                          "Structure boundaries of a compounded ultrasound volume, 0 to 1; -1 where nothing "
                          "was imaged.",
                          "Velkaron prediction map, ultrasound");
}

/// The folders at and below `root` that exist now.
std::set<std::filesystem::path> foldersAt(const std::filesystem::path& root) {
  std::set<std::filesystem::path> folders;
  std::error_code error;
  if (!std::filesystem::is_directory(root, error))
    return folders;
  folders.insert(root);
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error))
      folders.insert(it->path());
  return folders;
}

/// A failed run writes nothing: the folders it made for its files go again, deepest first (only
/// while empty, so nothing of anyone else's is lost).
void removeFoldersMadeSince(const std::filesystem::path& root, const std::set<std::filesystem::path>& before) {
  const std::set<std::filesystem::path> now = foldersAt(root);
  for (auto it = now.rbegin(); it != now.rend(); ++it) {
    std::error_code ignored;
    if (!before.count(*it))
      std::filesystem::remove(*it, ignored);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (Velkaron::CommandLineHelp::asked(argc, argv))
    return Velkaron::CommandLineHelp::printUsage(kUsage);
  if (argc != 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  const std::set<std::filesystem::path> foldersBefore = foldersAt(root);
  try {
    AtomicFileSet files;
    writeBrainWeightingFilter(files, root / "DISA" / "Weighting");
    writePredictionMapModels(files, root / "US-PredictionMap");
    writeFixedShadowFilter(files, root / "US-Bone" / "FixedShadowFilter");
    files.commit();
  } catch (const std::exception& e) {
    removeFoldersMadeSince(root, foldersBefore);
    std::cerr << "velkaron-make-models: " << e.what() << "\n";
    return 1;
  }
  return Velkaron::ProgramOutput::exitCode(0);
}
