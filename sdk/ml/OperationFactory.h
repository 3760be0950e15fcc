#pragma once

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/ml/MlExport.h"
#include "sdk/ml/Operation.h"
#include "sdk/ml/OperationError.h"

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace Velkaron::ML {

/// The learning operations by name: pipelines create their steps from a name and a property
/// block. Plug-ins register theirs at start.
class VELKARON_ML_EXPORT OperationFactory {
public:
  /// Makes a new operation configured from the block (null: defaults); null when it cannot.
  using Maker = std::function<std::unique_ptr<Operation>(const Properties*)>;

  static void registerOperation(const std::string& name, Maker maker);
  static void unregisterOperation(const std::string& name);
  static bool has(const std::string& name);
  static std::vector<std::string> names();
  /// The operation `name` made by its maker; null for an unknown name (logged at level 4)
  /// and when the maker gives none.
  static std::unique_ptr<Operation> create(const std::string& name, const Properties* p = nullptr);

  /// The standard maker: default-constructs T, then configures it from the block when one
  /// is given. A configuration that fails is logged at level 4, in the category of T's
  /// name, as "Failed to configure operation with the given properties." (or the text of
  /// the operation error thrown), and gives no operation.
  template <typename T>
  static Maker standardMaker() {
    return [](const Properties* p) -> std::unique_ptr<Operation> {
      auto operation = std::make_unique<T>();
      if (!p)
        return operation;
      const std::string category = GlobalSettings::demangledName(typeid(T).name());
      try {
        if (!operation->configureOperation(*p)) {
          Log::error(category, "Failed to configure operation with the given properties.");
          return nullptr;
        }
      } catch (const OperationError& e) {
        Log::error(category, e.what());
        return nullptr;
      }
      return operation;
    };
  }
};

}  // namespace Velkaron::ML
