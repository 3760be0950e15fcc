#pragma once

#include "sdk/ml/MlExport.h"

#include <string>

namespace Velkaron::ML {

/// Where learned models are looked for: the global setting "modelsDirectory" of the block
/// "ML" (label "Models directory"). Without it, the project's own models: the folder
/// "models" beside the folder that holds the VelkaronML library (build/models in a build
/// tree), where a user keeps models of their own; the project's models are served by the
/// plug-in as resources ("Models/...").
class VELKARON_ML_EXPORT ModelSettings {
public:
  static constexpr const char* blockName = "ML";
  static constexpr const char* directoryKey = "modelsDirectory";

  /// The setting, or the project's own models folder when it is unset or empty.
  static std::string modelsDirectory();
  /// The project's own models folder.
  static std::string defaultModelsDirectory();
  /// Stores the setting (empty: back to the default).
  static void setModelsDirectory(const std::string& directory);

  /// Where the model configuration `name` is read from, the one rule every model load
  /// follows (MachineLearningModel::create applies it): an absolute path, or a relative one
  /// naming an existing file, stays as it is; so does a name the resource repositories hold
  /// ("Models/DISA/..."); any other relative name lies below modelsDirectory(). An empty name
  /// stays empty.
  static std::string resolve(const std::string& name);
};

}  // namespace Velkaron::ML
