#pragma once

#include "sdk/lib/DataComponent.h"
#include "sdk/lib/LibExport.h"

#include <cstddef>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

namespace Velkaron {

/// An owning, ordered list of data components. Lookups by type match the exact dynamic type,
/// so a component derived from T is not taken for a T.
class VELKARON_LIB_EXPORT DataComponentList {
public:
  DataComponentList() = default;
  /// Deep copy: every component is cloned; one whose clone() gives null (a
  /// TemporaryDataComponent) is left out.
  DataComponentList(const DataComponentList& other);
  DataComponentList& operator=(const DataComponentList& other);
  DataComponentList(DataComponentList&&) noexcept = default;
  DataComponentList& operator=(DataComponentList&&) noexcept = default;
  ~DataComponentList();

  /// Appends the component and returns it; null is ignored (and null returned). When the list
  /// already holds a component of the same dynamic type, that one takes the new values
  /// (DataComponent::assign) and is returned instead, so a list holds one of each type.
  DataComponent* add(std::unique_ptr<DataComponent> component);
  /// Removes and destroys the given component; false when it is not in the list.
  bool remove(const DataComponent* component);
  /// Removes and returns the given component, or null when it is not in the list.
  std::unique_ptr<DataComponent> take(const DataComponent* component);
  void clear() { m_components.clear(); }

  size_t size() const { return m_components.size(); }
  bool empty() const { return m_components.empty(); }
  /// Throws std::out_of_range for an index not below size().
  DataComponent* at(size_t i) const;
  std::vector<DataComponent*> all() const;

  /// The first component whose dynamic type is exactly T, or null.
  template <typename T>
  T* get() const {
    for (const auto& c : m_components) {
      const DataComponent& component = *c;
      if (typeid(component) == typeid(T))
        return static_cast<T*>(c.get());
    }
    return nullptr;
  }
  /// get<T>(), or a new T made from `args` (none: default-constructed) appended to the list.
  /// The arguments are only used when the component is missing.
  template <typename T, typename... Args>
  T* getOrCreate(Args&&... args) {
    if (T* existing = get<T>())
      return existing;
    return static_cast<T*>(add(std::make_unique<T>(std::forward<Args>(args)...)));
  }
  /// Removes every component whose dynamic type is exactly T; returns how many.
  template <typename T>
  size_t erase() {
    size_t removed = 0;
    for (auto it = m_components.begin(); it != m_components.end();) {
      const DataComponent& component = **it;
      if (typeid(component) == typeid(T)) {
        it = m_components.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    return removed;
  }

private:
  std::vector<std::unique_ptr<DataComponent>> m_components;
};

}  // namespace Velkaron
