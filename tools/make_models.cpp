// Writes the learned models the project ships: small TorchScript modules defined here, in
// C++, with fixed weights (no training, nothing downloaded), each beside its YAML
// configuration (docs/sdk.md "Learned models", docs/models.md).
//
//   velkaron-make-models <models directory>

#include <torch/script.h>

#include <filesystem>
#include <fstream>
#include <iostream>

namespace {

// Bone surfaces in B-mode frames are bright lines with an acoustic shadow below them. The
// bone model answers that pattern with a fixed filter: the mean of a pixel and its two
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

void writeBoneModel(const std::filesystem::path& folder) {
  torch::jit::Module module("VelkaronBoneModel");
  module.register_buffer("kernel", boneKernel());
  module.define(R"JIT(
def forward(self, x):
    padded = torch.replication_pad2d(x, [1, 1, 24, 24])
    response = torch.conv2d(padded, self.kernel)
    return torch.sigmoid(20.0 * (response - 0.45))
)JIT");
  std::filesystem::create_directories(folder);
  module.save((folder / "model.pt").string());
  std::ofstream yaml(folder / "model.yaml");
  yaml << "# Bone probability of B-mode frames: a bright line over an acoustic shadow.\n"
          "name: Velkaron bone line filter\n"
          "engine: torch\n"
          "model_file: model.pt\n"
          "input_channels: 1\n"
          "normalization: unit\n"
          "scale: 255\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: velkaron-make-models <models directory>\n";
    return 2;
  }
  try {
    const std::filesystem::path root(argv[1]);
    writeBoneModel(root / "US-Bone" /
                   "2020_01_20_14_41_UNet3Levels-Unsplit-TrainingData20191219-CE-Batch1-SubIter5-SingleChannel");
  } catch (const std::exception& e) {
    std::cerr << "velkaron-make-models: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
