/*
 * Holds a named setting's current value and default, next to the name and attributes kept by the
 * base. Assignment, reset and reading from a Properties block all pass through setValue, where one
 * comparison decides whether listeners hear of a change. The form for std::optional stores a plain
 * T in the block and lets the missing key stand for the missing value.
 */
#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/ParameterBase.h"

#include <optional>

namespace Velkaron {

/// A typed parameter of a Configurable. setValue emits signalValueChanged (and the untyped
/// signalChanged) only when the new value differs from the current one.
template <typename T>
class VELKARON_CORE_EXPORT Parameter : public ParameterBase {
public:
  Parameter(std::string name, T defaultValue, Configurable* owner = nullptr)
    : ParameterBase(std::move(name), owner), m_value(defaultValue), m_default(std::move(defaultValue)) {}

  const T& value() const { return m_value; }
  operator const T&() const { return m_value; }
  const T& defaultValue() const { return m_default; }
  // Leaves the current value as it is and emits nothing; the new default takes effect at the next
  // resetToDefault().
  void setDefaultValue(T value) { m_default = std::move(value); }

  void setValue(const T& value) {
    // A floating-point NaN is unequal to itself, so setting NaN again stores and emits every time.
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
    // The conversion works on a copy, so m_value changes only through setValue, after the read has
    // succeeded.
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
  // Must stay declared before m_default: members initialise in this order, so the constructor
  // copies its argument here before m_default moves from it.
  T m_value;
  T m_default;
};

/// A parameter whose value may be absent. A present value is written like Parameter<T>; an
/// absent one writes no key. Reading a block that lacks the key leaves the value unchanged,
/// as for every parameter; reset() makes it absent.
template <typename T>
class VELKARON_CORE_EXPORT Parameter<std::optional<T>> : public ParameterBase {
public:
  Parameter(std::string name, std::optional<T> defaultValue, Configurable* owner = nullptr)
    : ParameterBase(std::move(name), owner), m_value(defaultValue), m_default(std::move(defaultValue)) {}

  const std::optional<T>& value() const { return m_value; }
  operator const std::optional<T>&() const { return m_value; }
  const std::optional<T>& defaultValue() const { return m_default; }
  bool has_value() const { return m_value.has_value(); }
  // Needs a present value, as does operator->; check has_value() first.
  const T& operator*() const { return *m_value; }
  const T* operator->() const { return &*m_value; }

  void setValue(const std::optional<T>& value) {
    if (m_value == value)
      return;
    m_value = value;
    signalValueChanged.emitSignal(m_value);
    signalChanged.emitSignal();
  }
  Parameter& operator=(const std::optional<T>& value) {
    setValue(value);
    return *this;
  }
  Parameter& operator=(const T& value) {
    setValue(std::optional<T>(value));
    return *this;
  }
  void reset() { setValue(std::nullopt); }

  void writeTo(Properties& p) const override {
    // An absent value leaves p untouched, so a key already in the block stays there.
    if (!m_value)
      return;
    p.setParam(name(), *m_value);
    writeAttributesTo(p);
  }
  void declareIn(Properties& p) const override {
    if (m_value) {
      writeTo(p);
      return;
    }
    p.setParamText(name(), std::string(), PropertyValue<T>::typeName());
    writeAttributesTo(p);
  }
  bool readFrom(const Properties& p) override {
    T value{};
    if (!p.getParam(name(), value))
      return false;
    setValue(value);
    return true;
  }
  void resetToDefault() override { setValue(m_default); }
  std::string valueText() const override { return m_value ? PropertyValue<T>::toText(*m_value) : std::string(); }

  Signal<const std::optional<T>&> signalValueChanged;

private:
  std::optional<T> m_value;
  std::optional<T> m_default;
};

}  // namespace Velkaron
