#pragma once

#include "sdk/ml/MlExport.h"
#include "sdk/ml/ModelConfiguration.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velkaron {
class MemImage;
class Progress;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::ML {

class Engine;
class Operation;

/// What a model's prediction is taken as (the codes callers pass, docs/sdk.md).
enum class PredictionOutput : int {
  FromConfiguration = -1,  ///< as the configuration's "output" says
  Unknown = 0,
  Image = 1,  ///< one image per input frame (probability maps, feature maps)
};

/// A learned model described by a YAML configuration (docs/sdk.md "Learned models"), run by
/// the engine the configuration names.
class VELKARON_ML_EXPORT MachineLearningModel {
public:
  /// Builds the model of the configuration `path`: a file, or else a name served by the
  /// resource system (a model repository such as "VelkaronUSModels"); the model file named
  /// inside is looked up beside the configuration in the same place. Throws
  /// std::runtime_error with one line saying what is wrong (missing or unreadable file,
  /// invalid configuration, engine not available, not a model, unsupported output kind).
  static std::unique_ptr<MachineLearningModel> create(const std::string& path, PredictionOutput outputKind);
  ~MachineLearningModel();

  const ModelConfiguration& configuration() const { return m_configuration; }
  PredictionOutput outputKind() const { return m_outputKind; }
  /// A digest of what decides the model's predictions (its configuration, its model file and
  /// the output kind): two models with the same digest predict the same for the same input.
  uint64_t digest() const { return m_digest; }
  /// True when predictions are 8-bit label maps (the configuration's "output: labels" taken
  /// with PredictionOutput::FromConfiguration).
  bool predictsLabels() const;

  /// The operations the frames go through before the model, in order; callers may adjust
  /// their parameters (a resampling's target spacing, ...) before predicting.
  const std::vector<std::unique_ptr<Operation>>& preprocessing() const { return m_preprocessing; }
  /// Where predict() reports its frames (may be null, the default).
  void setProgress(Progress* progress) { m_progress = progress; }

  /// One prediction per frame of `input`, as a set of the same kind (a tracked set, a sweep,
  /// gives a tracked set, a sweep, with the same tracking, timestamps and components), every
  /// frame at the input frame's pose and over the same area: a float image, or with
  /// predictsLabels() an unsigned 8-bit label map (set modality Label). The frames pass the
  /// preprocessing first (on a copy; the input stays as it is). Null when `input` is empty;
  /// throws std::runtime_error when an operation or the model fails on a frame. Calls are
  /// serialised: one model may be shared by threads.
  std::unique_ptr<SharedImageSet> predict(const SharedImageSet& input);
  /// The model on one frame, after the configuration's preprocessing, channel reduction and
  /// normalisation; throws std::runtime_error like predict().
  std::unique_ptr<MemImage> predictImage(const MemImage& frame);

private:
  MachineLearningModel(ModelConfiguration configuration, std::unique_ptr<Engine> engine, PredictionOutput kind);
  std::unique_ptr<MemImage> prepareInput(const MemImage& frame) const;
  /// The model on one frame that has passed the preprocessing.
  std::unique_ptr<MemImage> runModel(const MemImage& frame);
  std::unique_ptr<SharedImageSet> preprocess(const SharedImageSet& input) const;

  ModelConfiguration m_configuration;
  std::unique_ptr<Engine> m_engine;
  PredictionOutput m_outputKind;
  std::vector<std::unique_ptr<Operation>> m_preprocessing;
  uint64_t m_digest = 0;
  Progress* m_progress = nullptr;
  std::mutex m_mutex;
};

}  // namespace Velkaron::ML
