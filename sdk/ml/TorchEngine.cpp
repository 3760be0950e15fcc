#include "sdk/ml/TorchEngine.h"

#include "sdk/lib/TypedImage.h"

// libtorch's script header is the lightest that loads and runs TorchScript modules; it stays
// in this file (and the model tool) only.
#include <torch/script.h>
#include <caffe2/serialize/read_adapter_interface.h>

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace Velkaron::ML {

struct TorchEngine::Module {
  torch::jit::Module module;
};

namespace {

/// Hands libtorch the model bytes where they are: a model file is read once, not copied.
class BufferReader final : public caffe2::serialize::ReadAdapterInterface {
public:
  explicit BufferReader(const ByteBuffer& bytes) : m_bytes(bytes) {}
  size_t size() const override { return m_bytes.size(); }
  size_t read(uint64_t pos, void* buf, size_t n, const char* /*what*/) const override {
    if (pos >= m_bytes.size())
      return 0;
    const size_t count = std::min<size_t>(n, m_bytes.size() - static_cast<size_t>(pos));
    std::memcpy(buf, m_bytes.data() + pos, count);
    return count;
  }

private:
  const ByteBuffer& m_bytes;
};

/// A prediction allocates and frees the same few megabytes of intermediate tensors every time.
/// glibc maps each block above 128 KiB afresh, or hands freed memory at the heap's top back to
/// the kernel, so every page is faulted in again on the next prediction (12 to 90 us a page on a
/// virtual machine): a 256 x 256 frame took 35 ms, 24 of them in page faults. Blocks up to 32 MiB
/// (glibc's largest threshold) now come from the heap, and up to 256 MiB of freed memory stays
/// there to be reused: a CT described at 2 mm (80 x 56 x 80 voxels) passes tensors of 18 and 16
/// channels, 26 and 23 MB, and with 16 and 64 MiB the DISA recoveries faulted in 1.5 million pages
/// (187,000 now; 62 -> 30 CPU-seconds for six held-out bodies).
void keepTensorMemoryInTheHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  });
}

}  // namespace

TorchEngine::TorchEngine(const ByteBuffer& model) : m_module(std::make_unique<Module>()) {
  keepTensorMemoryInTheHeap();
  try {
    m_module->module = torch::jit::load(std::make_shared<BufferReader>(model), torch::kCPU);
    m_module->module.eval();
  } catch (const std::exception& e) {
    // libtorch's messages span many lines with a C++ backtrace; the first line says what.
    std::string what = e.what();
    throw std::runtime_error("not a TorchScript module: " + what.substr(0, what.find('\n')));
  }
}

TorchEngine::~TorchEngine() = default;

std::unique_ptr<MemImage> TorchEngine::predict(const MemImage& input) {
  if (input.pixelType() != PixelType::Float)
    throw std::invalid_argument("the torch engine takes float images");
  const ImageDescriptor& d = input.descriptor();
  const int64_t w = d.width(), h = d.height(), s = d.slices(), c = d.channels();
  const bool volume = s > 1;
  // The image stores channels interleaved (x fastest after the channel); the model wants
  // planes per channel.
  auto interleaved = torch::from_blob(const_cast<void*>(input.data()), {s, h, w, c}, torch::kFloat32);
  torch::Tensor tensor = interleaved.permute({3, 0, 1, 2}).unsqueeze(0);
  if (!volume)
    tensor = tensor.squeeze(2);
  tensor = tensor.contiguous();

  torch::Tensor output;
  try {
    c10::InferenceMode guard;
    torch::jit::IValue result = m_module->module.forward({tensor});
    if (result.isTuple())
      result = result.toTuple()->elements().at(0);
    if (!result.isTensor())
      throw std::runtime_error("the model's output is not a tensor");
    output = result.toTensor().to(torch::kFloat32).contiguous();
  } catch (const c10::Error& e) {
    std::string what = e.what();
    throw std::runtime_error("the model failed: " + what.substr(0, what.find('\n')));
  }
  const int64_t rank = volume ? 5 : 4;
  if (output.dim() != rank || output.size(0) != 1)
    throw std::runtime_error("the model's output has the shape " + c10::str(output.sizes()) + ", not [1, C, ...]");
  if (!volume)
    output = output.unsqueeze(2);  // [1, C, 1, H, W]
  const int64_t oc = output.size(1), os = output.size(2), oh = output.size(3), ow = output.size(4);
  ImageDescriptor od(PixelType::Float, static_cast<int>(ow), static_cast<int>(oh), static_cast<int>(os),
                     static_cast<int>(oc));
  const Eigen::Vector3d scale(double(w) / double(ow), double(h) / double(oh), double(s) / double(os));
  od.setSpacing(d.spacing().cwiseProduct(scale), d.isMetric());
  auto image = std::make_unique<TypedImage<float>>(od);
  torch::Tensor planes = output.squeeze(0).permute({1, 2, 3, 0}).contiguous();  // [D, H, W, C]
  std::memcpy(image->data(), planes.data_ptr<float>(), od.byteSize());
  return image;
}

}  // namespace Velkaron::ML

// The entry point the engine registry looks up after loading this module.
extern "C" __attribute__((visibility("default"))) Velkaron::ML::Engine* velkaronCreateTorchEngine(
    const Velkaron::ByteBuffer& model) {
  return new Velkaron::ML::TorchEngine(model);
}
