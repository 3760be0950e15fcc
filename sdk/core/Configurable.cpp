#include "sdk/core/Configurable.h"

#include "sdk/core/ParameterBase.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"

#include <algorithm>
#include <string>

namespace Velkaron {

Configurable::~Configurable() {
  // Parameters normally die first (they are members of the derived class); one that lives
  // on must not reach back into this object.
  for (ParameterBase* parameter : m_parameters)
    parameter->m_owner = nullptr;
}

void Configurable::configure(const Properties* p) {
  if (!p)
    return;
  Properties copy;
  const Properties& values = acceptedValues(*this, *p, copy);
  // A copy: slots of the change signals may add or remove parameters.
  const std::vector<ParameterBase*> parameters = m_parameters;
  for (ParameterBase* parameter : parameters)
    parameter->readFrom(values);
}

void Configurable::configuration(Properties* p) const {
  if (!p)
    return;
  for (const ParameterBase* parameter : m_parameters)
    parameter->writeTo(*p);
}

void Configurable::declareConfigureOnly(Properties&) const {}

Properties Configurable::declarations() const {
  Properties declared;
  configuration(&declared);
  for (const ParameterBase* parameter : m_parameters)
    if (!declared.hasParam(parameter->name()))
      parameter->declareIn(declared);
  Properties configureOnly;
  declareConfigureOnly(configureOnly);
  addDeclarations(declared, configureOnly);
  return declared;
}

void Configurable::configureDefaults() {
  const std::vector<ParameterBase*> parameters = m_parameters;
  for (ParameterBase* parameter : parameters)
    parameter->resetToDefault();
}

ParameterBase* Configurable::parameter(std::string_view name) const {
  for (ParameterBase* parameter : m_parameters)
    if (parameter->name() == name)
      return parameter;
  return nullptr;
}

void Configurable::registerParameter(ParameterBase* parameter) {
  if (!parameter || std::find(m_parameters.begin(), m_parameters.end(), parameter) != m_parameters.end())
    return;
  // A parameter registered after construction still unregisters itself when it dies.
  if (!parameter->m_owner)
    parameter->m_owner = this;
  m_parameters.push_back(parameter);
}

void Configurable::unregisterParameter(ParameterBase* parameter) {
  m_parameters.erase(std::remove(m_parameters.begin(), m_parameters.end(), parameter), m_parameters.end());
  if (parameter && parameter->m_owner == this)
    parameter->m_owner = nullptr;
}

}  // namespace Velkaron
