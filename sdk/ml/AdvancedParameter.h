#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/ml/MlExport.h"
#include "sdk/ml/ParamRequired.h"

#include <string>

namespace Velkaron::ML {

/// What every operation parameter says beside its value, whatever its type.
class VELKARON_ML_EXPORT AdvancedParameterInfo {
public:
  AdvancedParameterInfo(ParamRequired required, std::string description)
    : m_required(required), m_description(std::move(description)) {}
  virtual ~AdvancedParameterInfo() = default;
  ParamRequired required() const { return m_required; }
  const std::string& description() const { return m_description; }

private:
  ParamRequired m_required;
  std::string m_description;
};

/// A parameter of a learning operation: a typed parameter that also says whether a
/// configuration must give it and what it means.
template <typename T>
class VELKARON_ML_EXPORT AdvancedParameter : public Parameter<T>, public AdvancedParameterInfo {
public:
  AdvancedParameter(std::string name, T defaultValue, Configurable* owner, ParamRequired required,
                    std::string description = {})
    : Parameter<T>(std::move(name), std::move(defaultValue), owner),
      AdvancedParameterInfo(required, std::move(description)) {}
  using Parameter<T>::operator=;
};

}  // namespace Velkaron::ML
