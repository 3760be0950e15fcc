#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/ParameterBase.h"

#include <memory>
#include <utility>

namespace Velkaron {

/// An optional sub-object of a Configurable, stored as a child block of the owner's block.
///
/// T is a Configurable with a default constructor and a copy constructor. When present it is
/// written as a child block named after the parameter, holding T's own configuration and
/// the block attribute "doNotDeleteIfEmpty" = "1" (so that a present sub-object whose block
/// happens to be empty survives a round trip). Reading: a child block makes the sub-object
/// present (default-constructed first, then configured from the block); a missing child
/// block makes it absent. Every change of presence emits signalChanged.
template <typename T>
class VELKARON_CORE_EXPORT SubProperty : public ParameterBase {
public:
  explicit SubProperty(std::string name, Configurable* owner = nullptr) : ParameterBase(std::move(name), owner) {}

  bool has_value() const { return m_value != nullptr; }
  explicit operator bool() const { return has_value(); }
  /// The sub-object; only valid when present.
  T& operator*() { return *m_value; }
  const T& operator*() const { return *m_value; }
  T* operator->() { return m_value.get(); }
  const T* operator->() const { return m_value.get(); }
  T* get() { return m_value.get(); }
  const T* get() const { return m_value.get(); }

  /// Makes the sub-object present with a copy of `value`.
  SubProperty& operator=(const T& value) {
    m_value = std::make_unique<T>(value);
    signalChanged.emitSignal();
    return *this;
  }
  /// Copies presence and contents of another sub-property (its name stays this one's).
  void assignFrom(const SubProperty& other) {
    if (other.has_value())
      *this = *other;
    else
      reset();
  }
  /// The present sub-object, created with its defaults when absent.
  T& emplace() {
    if (!m_value) {
      m_value = std::make_unique<T>();
      signalChanged.emitSignal();
    }
    return *m_value;
  }
  void reset() {
    if (!m_value)
      return;
    m_value.reset();
    signalChanged.emitSignal();
  }

  void writeTo(Properties& p) const override {
    if (!m_value)
      return;
    Properties* child = p.addSubProperties(name());
    m_value->configuration(child);
    child->setAttribute("doNotDeleteIfEmpty", "1");
    if (const std::optional<std::string> description = attribute("description"))
      child->setAttribute("description", *description);
  }
  bool readFrom(const Properties& p) override {
    const Properties* child = p.subProperties(name());
    if (!child) {
      reset();
      return false;
    }
    // A block describes the whole sub-object: what an earlier block set must not survive
    // into this one, so reading starts from a default-constructed value.
    auto fresh = std::make_unique<T>();
    fresh->configure(child);
    m_value = std::move(fresh);
    signalChanged.emitSignal();
    return true;
  }
  void resetToDefault() override { reset(); }
  std::string valueText() const override { return has_value() ? "present" : "absent"; }

private:
  std::unique_ptr<T> m_value;
};

}  // namespace Velkaron
