#pragma once

#include "sdk/core/CoreExport.h"

#include <string_view>
#include <vector>

namespace Velkaron {

class ParameterBase;
class Properties;

/// An object whose state is a set of registered parameters that can be written to and
/// read from a Properties block. Parameters register themselves on construction (in
/// member order) and unregister on destruction.
class VELKARON_CORE_EXPORT Configurable {
public:
  Configurable() = default;
  Configurable(const Configurable&) = delete;
  Configurable& operator=(const Configurable&) = delete;
  virtual ~Configurable();

  /// Reads every registered parameter present in `p`; others keep their values. Null: nothing.
  virtual void configure(const Properties* p);
  /// Writes every registered parameter into `p`, in registration order. Null: nothing.
  virtual void configuration(Properties* p) const;
  /// Resets every registered parameter to its default value.
  virtual void configureDefaults();

  /// Declares in `declarations` what configure() reads beyond what configuration() writes: a
  /// one-shot operation, a key or block of older files, one written only when set. A key is
  /// declared as a parameter declares itself, with its type and attributes but no value
  /// (declareKey, sdk/core/ParameterDeclaration.h); a block by its "description" and what it
  /// holds. Hosts list these and check what they are given by the same rules as the parameters.
  /// None by default.
  virtual void declareConfigureOnly(Properties& declarations) const;
  /// Everything configure() takes, declared: what configuration() writes, each registered
  /// parameter it leaves out (an unset optional one with its type and no value), then what
  /// declareConfigureOnly() declares where the name is not declared yet (in blocks too).
  Properties declarations() const;

  const std::vector<ParameterBase*>& parameters() const { return m_parameters; }
  ParameterBase* parameter(std::string_view name) const;

  void registerParameter(ParameterBase* parameter);
  void unregisterParameter(ParameterBase* parameter);

private:
  std::vector<ParameterBase*> m_parameters;
};

}  // namespace Velkaron
