#pragma once

#include "sdk/core/ParameterBase.h"

namespace Velkaron {

/// A typed parameter of a Configurable. setValue emits signalValueChanged (and the untyped
/// signalChanged) only when the new value differs from the current one.
template <typename T>
class Parameter : public ParameterBase {
public:
  Parameter(std::string name, T defaultValue, Configurable* owner = nullptr)
    : ParameterBase(std::move(name), owner), m_value(defaultValue), m_default(std::move(defaultValue)) {}

  const T& value() const { return m_value; }
  operator const T&() const { return m_value; }
  const T& defaultValue() const { return m_default; }
  void setDefaultValue(T value) { m_default = std::move(value); }

  void setValue(const T& value) {
    if (m_value == value)
      return;
    m_value = value;
    signalValueChanged.emitSignal(m_value);
    signalChanged.emitSignal();
  }
  Parameter& operator=(const T& value) {
    setValue(value);
    return *this;
  }

  void writeTo(Properties& p) const override {
    p.setParam(name(), m_value);
    writeAttributesTo(p);
  }
  bool readFrom(const Properties& p) override {
    T value = m_value;
    if (!p.getParam(name(), value))
      return false;
    setValue(value);
    return true;
  }
  void resetToDefault() override { setValue(m_default); }
  std::string valueText() const override { return PropertyValue<T>::toText(m_value); }

  Signal<const T&> signalValueChanged;

private:
  T m_value;
  T m_default;
};

}  // namespace Velkaron
