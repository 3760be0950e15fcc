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

  const std::vector<ParameterBase*>& parameters() const { return m_parameters; }
  ParameterBase* parameter(std::string_view name) const;

  void registerParameter(ParameterBase* parameter);
  void unregisterParameter(ParameterBase* parameter);

private:
  std::vector<ParameterBase*> m_parameters;
};

}  // namespace Velkaron
