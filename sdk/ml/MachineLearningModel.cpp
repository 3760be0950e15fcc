/*
 * Turns a configuration and its model file into a ready model, and runs frames through it. Loading
 * goes from the cheap steps to the costly ones: configuration, engine name, model bytes, archive
 * check, preprocessing operations, and the engine last. Prediction passes a copy of the frames
 * through the operations, converts each frame to a float image and hands it to the engine under a
 * mutex. Single frames and whole sets meet in runModel(), so both get the same treatment.
 */
#include "sdk/ml/MachineLearningModel.h"

#include "sdk/core/write/InputFile.h"
#include "sdk/core/ResourceRepository.h"
#include "sdk/ml/ModelSettings.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/core/Progress.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/ModelCheck.h"
#include "sdk/ml/ModelFile.h"
#include "sdk/ml/Operation.h"
#include "sdk/ml/OperationError.h"
#include "sdk/ml/OperationFactory.h"
#include "sdk/ml/TorchScriptArchive.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>

namespace Velkaron::ML {

namespace {

/// Where a configuration and its model file come from.
struct Source {
  std::string text;
  bool fromFile = false;
  std::string folder;  // of the configuration, to resolve the model file
};

// A file on disk wins over a resource of the same name. The choice is kept in fromFile, because
// readModel() must look for the model file in the same place.
Source readConfiguration(const std::string& path) {
  Source source;
  std::error_code ec;
  if (!path.empty() && std::filesystem::exists(path, ec)) {
    source.text = InputFile::readText(path, ModelConfiguration::maxBytes);
    source.fromFile = true;
    source.folder = std::filesystem::path(path).parent_path().string();
    return source;
  }
  if (!path.empty()) {
    if (auto text = Resource::queryText(path)) {
      if (text->size() > ModelConfiguration::maxBytes)
        throw std::runtime_error("the configuration is larger than " + std::to_string(ModelConfiguration::maxBytes) +
                                 " bytes");
      source.text = std::move(*text);
      source.folder = std::filesystem::path(path).parent_path().generic_string();
      return source;
    }
  }
  throw std::runtime_error("no such file or model resource");
}

/// A model's bytes and, when they were read from a file (not served by the plug-in's model
/// repository), its path.
struct ModelBytes {
  ByteBuffer bytes;
  std::string path;
};

ModelBytes readModel(const Source& source, const std::string& modelFile) {
  std::filesystem::path relative(modelFile);
  if (!source.fromFile) {
    // Resource names are compared as text, so the joined path is normalised: folder "a/b" with
    // model file "../m.pt" asks for "a/m.pt".
    std::string name = (std::filesystem::path(source.folder) / relative).lexically_normal().generic_string();
    auto bytes = Resource::query(name);
    if (!bytes)
      throw std::runtime_error("the model \"" + name + "\" is not among the resources");
    // The empty path marks bytes from the repository, for which checkTorchScript() starts no
    // separate process.
    return {std::move(*bytes), {}};
  }
  const std::string path = relative.is_absolute() ? modelFile : (std::filesystem::path(source.folder) / relative).string();
  try {
    return {ModelFile::read(path), path};
  } catch (const std::exception& e) {
    throw std::runtime_error("the model file " + path + ": " + e.what());
  }
}

// libtorch parses the code of a TorchScript file recursively and inflates its members as they
// declare: an archive that would overflow the stack or take gigabytes is refused first, and
// a file the plug-in does not ship is loaded in a process of its own before it is loaded here
// (what a scan of the file cannot bound, that process's end bounds).
void checkTorchScript(const ModelBytes& model, const std::string& modelFile) {
  try {
    // The scan comes first for both origins, since the inflated size it returns also sets the
    // memory the checking process may use.
    const uint64_t inflatedBytes = TorchScriptArchive::check(model.bytes.view());
    if (!model.path.empty())
      ModelCheck::shared().require(model.path, model.bytes.view(), inflatedBytes);
  } catch (const std::exception& e) {
    throw std::runtime_error("the model file " + modelFile + ": " + e.what());
  }
}

// The label of every pixel: the channel of the highest score, or for one channel its value
// rounded into 0..255. Spacing and size stay those of the scores.
std::unique_ptr<MemImage> labelsOf(const MemImage& scores) {
  ImageDescriptor d = scores.descriptor();
  // Read before the descriptor is cut to one channel: the loop needs the original count to step
  // from pixel to pixel through the interleaved scores.
  const int channels = d.channels();
  d.setPixelType(PixelType::UByte);
  d.setChannels(1);
  auto labels = std::make_unique<TypedImage<uint8_t>>(d);
  // The cast is unchecked, so the scores must be a float image, as Engine::predict() promises.
  const float* in = static_cast<const TypedImage<float>&>(scores).pointer();
  uint8_t* out = labels->pointer();
  const size_t pixels = labels->valueCount();
  for (size_t i = 0; i < pixels; ++i, in += channels) {
    if (channels == 1) {
      // For example, 2.6 becomes 3, -3.2 becomes 0 and 300.2 becomes 255.
      out[i] = static_cast<uint8_t>(std::clamp(std::lround(double(in[0])), 0L, 255L));
    } else {
      // max_element keeps the first of equal maxima, so scores 0.2, 0.5, 0.5 give label 1.
      // Channels beyond 255 share the label 255, the largest a byte holds.
      out[i] = static_cast<uint8_t>(std::min<std::ptrdiff_t>(std::max_element(in, in + channels) - in, 255));
    }
  }
  return labels;
}

// What decides a model's predictions, in 64 bits: its configuration, its model file, its output.
uint64_t digestOf(const std::string& configuration, const ByteBuffer& model, PredictionOutput outputKind) {
  const std::hash<std::string_view> hash;
  uint64_t digest = hash(configuration);
  // Multiplying before each xor makes the order of the parts count. std::hash promises equal
  // results for equal input only within one run of a program, so digests are comparable only
  // within that run.
  digest = digest * 0x9E3779B97F4A7C15ull ^ hash(model.view().asStringView());
  return digest * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(static_cast<int>(outputKind));
}

// Keeps the configuration's order, which is the order preprocess() applies. An entry that cannot
// be made fails the whole model instead of being skipped, since the model would otherwise get
// frames prepared differently from what its configuration says.
std::vector<std::unique_ptr<Operation>> makeOperations(const ModelConfiguration& configuration) {
  std::vector<std::unique_ptr<Operation>> operations;
  for (const auto& entry : configuration.preprocessing) {
    auto operation = OperationFactory::create(entry.name, &entry.parameters);
    if (!operation)
      throw std::runtime_error("the preprocessing operation \"" + entry.name + "\" cannot be made");
    operations.push_back(std::move(operation));
  }
  return operations;
}

}  // namespace

MachineLearningModel::MachineLearningModel(ModelConfiguration configuration, std::unique_ptr<Engine> engine,
                                           PredictionOutput kind)
  : m_configuration(std::move(configuration)), m_engine(std::move(engine)), m_outputKind(kind) {}

// Defined here because destroying the unique_ptr members needs the complete Engine and Operation
// types, which the header only declares.
MachineLearningModel::~MachineLearningModel() = default;

// A caller that asks for PredictionOutput::Image gets the raw scores even when the configuration
// says labels.
bool MachineLearningModel::predictsLabels() const {
  return m_outputKind == PredictionOutput::FromConfiguration &&
         m_configuration.output == ModelConfiguration::Output::Labels;
}

std::unique_ptr<MachineLearningModel> MachineLearningModel::create(const std::string& path, PredictionOutput outputKind) {
  try {
    if (outputKind != PredictionOutput::Image && outputKind != PredictionOutput::FromConfiguration)
      throw std::runtime_error("the prediction output kind " + std::to_string(static_cast<int>(outputKind)) +
                               " is not supported (1: image, -1: as configured)");
    Source source = readConfiguration(ModelSettings::resolve(path));
    ModelConfiguration configuration = ModelConfiguration::parse(source.text);
    // This call is made for its exception, which tells an unknown name from one without a runtime.
    // Asking before readModel() spares reading a possibly large file for nothing.
    if (!Engine::isAvailable(configuration.engine))
      Engine::create(configuration.engine, ByteBuffer());  // throws the reason
    const ModelBytes model = readModel(source, configuration.modelFile);
    // Must come before Engine::create(), which hands the same bytes to libtorch in this process.
    if (configuration.engine == "torch")
      checkTorchScript(model, configuration.modelFile);
    auto operations = makeOperations(configuration);
    auto engine = Engine::create(configuration.engine, model.bytes);
    // std::make_unique cannot reach the private constructor.
    std::unique_ptr<MachineLearningModel> result(
        new MachineLearningModel(std::move(configuration), std::move(engine), outputKind));
    result->m_preprocessing = std::move(operations);
    // The raw text is hashed, not the parsed values, so even an edited comment in the
    // configuration gives another digest.
    result->m_digest = digestOf(source.text, model.bytes, outputKind);
    return result;
  } catch (const std::exception& e) {
    // Names the path the caller passed, not the resolved one, in front of the reason.
    throw std::runtime_error("Cannot load the learned model " + path + ": " + e.what());
  }
}

std::unique_ptr<MemImage> MachineLearningModel::prepareInput(const MemImage& frame) const {
  std::unique_ptr<MemImage> reduced;
  // Points at the caller's frame or at the grey copy; the copy is owned by reduced, which must
  // therefore outlive the conversion below.
  const MemImage* source = &frame;
  // Only a one-channel model triggers a reduction. For other channel counts the frame's channels
  // go to the engine as they are.
  if (m_configuration.inputChannels == 1 && frame.channels() > 1) {
    reduced = ImageProcessing::createGrayscale(frame);
    source = reduced.get();
  }
  using ImageProcessing::FloatNormalization;
  const bool minMax = m_configuration.normalization == ModelConfiguration::Normalization::MinMax;
  auto input = ImageProcessing::createFloat(*source, minMax ? FloatNormalization::MinMax : FloatNormalization::None);
  // Unit divides by the configured scale: with a scale of 255, a pixel of 51 becomes 0.2. It works
  // in place on the float image just made, so the caller's frame is untouched.
  if (m_configuration.normalization == ModelConfiguration::Normalization::Unit) {
    auto& typed = static_cast<TypedImage<float>&>(*input);
    const float s = static_cast<float>(1.0 / m_configuration.scale);
    std::for_each(typed.pointer(), typed.pointer() + typed.valueCount(), [s](float& v) { v *= s; });
  }
  return input;
}

// Returns the engine's float scores even when predictsLabels() is true; the conversion to labels
// happens only in predict().
std::unique_ptr<MemImage> MachineLearningModel::predictImage(const MemImage& frame) {
  if (m_preprocessing.empty())
    return runModel(frame);
  // The configuration's preprocessing belongs to the model: a single frame passes it too.
  SharedImageSet single;
  // The frame is only borrowed from the caller, so the set gets a clone to own.
  single.add(std::make_shared<SharedImage>(frame.clone()));
  const std::unique_ptr<SharedImageSet> prepared = preprocess(single);
  // Index 0 exists because preprocess() throws when the number of frames changes.
  return runModel(*prepared->mem(0));
}

std::unique_ptr<MemImage> MachineLearningModel::runModel(const MemImage& frame) {
  auto input = prepareInput(frame);
  // Preparation reads only the configuration and stays outside the lock, so just the engine runs
  // are serialised. Frames of concurrent predict() calls may therefore alternate.
  std::lock_guard lock(m_mutex);
  return m_engine->predict(*input);
}

std::unique_ptr<SharedImageSet> MachineLearningModel::preprocess(const SharedImageSet& input) const {
  std::shared_ptr<SharedImageSet> prepared = input.clone();
  for (const auto& operation : m_preprocessing) {
    try {
      prepared = operation->processImages(prepared);
    } catch (const OperationError& e) {
      throw std::runtime_error(std::string("the preprocessing failed: ") + e.what());
    }
    // predict() pairs prepared frames with the input's poses and timestamps by index, so a dropped
    // or added frame would shift the rest onto the wrong pose.
    if (!prepared || prepared->size() != input.size())
      throw std::runtime_error("the preprocessing operation \"" + operation->name() + "\" did not keep the frames");
  }
  // A shared_ptr cannot give up its ownership to a unique_ptr, so the caller gets a new set that
  // shares the frames.
  return prepared->clone(ImageSetCloneOption::ShareFrames);
}

std::unique_ptr<SharedImageSet> MachineLearningModel::predict(const SharedImageSet& input) {
  if (input.size() == 0)
    return nullptr;
  std::unique_ptr<SharedImageSet> prepared;
  if (!m_preprocessing.empty())
    prepared = preprocess(input);
  const SharedImageSet& frames = prepared ? *prepared : input;
  const bool labels = predictsLabels();
  auto output = input.clone(ImageSetCloneOption::NoFrames);
  output->setModality(labels ? Data::Modality::Label : Data::Modality::None);
  std::unique_ptr<ProgressTask> task;
  if (m_progress)
    task = m_progress->addTask(input.size(), "Model inference");
  for (int i = 0; i < input.size(); ++i) {
    auto scores = runModel(*frames.mem(i));
    auto image = std::make_shared<SharedImage>(labels ? labelsOf(*scores) : std::move(scores));
    // Pose and timestamp come from the input, not from the prepared frames, so an operation that
    // changes them does not move the result.
    image->setMatrix(input.get(i)->matrix());
    output->add(image);
    output->setTimestamp(input.timestamp(i), i);
    if (task)
      task->incrementProgress();
  }
  output->setSelection(input.selection());
  return output;
}

}  // namespace Velkaron::ML
