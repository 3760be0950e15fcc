/*
 * Owns components through unique_ptr and hands out raw pointers to them. Adding goes by dynamic
 * type, so a second component of a type updates the first in place, while take and remove go by
 * address.
 */
#include "sdk/lib/DataComponentList.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace Velkaron {

DataComponentList::DataComponentList(const DataComponentList& other) { *this = other; }

DataComponentList& DataComponentList::operator=(const DataComponentList& other) {
  if (this == &other)
    return *this;
  // The clones are gathered aside and swapped in at the end, so a clone that throws leaves this
  // list unchanged; the old components die with the local vector.
  std::vector<std::unique_ptr<DataComponent>> copies;
  copies.reserve(other.m_components.size());
  for (const auto& c : other.m_components)
    if (auto copy = c->clone())  // temporary components are not copied
      copies.push_back(std::move(copy));
  m_components.swap(copies);
  return *this;
}

DataComponentList::~DataComponentList() = default;

DataComponent* DataComponentList::add(std::unique_ptr<DataComponent> component) {
  if (!component)
    return nullptr;
  const auto& type = typeid(*component);
  for (const auto& existing : m_components)
    if (typeid(*existing) == type) {
      // The values are assigned to the component already held, so pointers to it stay valid; the
      // one passed in is destroyed with the argument.
      existing->assign(*component);
      return existing.get();
    }
  m_components.push_back(std::move(component));
  return m_components.back().get();
}

bool DataComponentList::remove(const DataComponent* component) { return take(component) != nullptr; }

std::unique_ptr<DataComponent> DataComponentList::take(const DataComponent* component) {
  auto it = std::find_if(m_components.begin(), m_components.end(),
                         [component](const auto& c) { return c.get() == component; });
  if (it == m_components.end() || !component)
    return nullptr;
  // Ownership leaves the slot before the erase, which then removes only a null pointer.
  std::unique_ptr<DataComponent> out = std::move(*it);
  m_components.erase(it);
  return out;
}

DataComponent* DataComponentList::at(size_t i) const {
  if (i >= m_components.size())
    throw std::out_of_range("DataComponentList::at: index " + std::to_string(i) + " out of range (size " +
                            std::to_string(m_components.size()) + ")");
  return m_components[i].get();
}

std::vector<DataComponent*> DataComponentList::all() const {
  std::vector<DataComponent*> out;
  out.reserve(m_components.size());
  for (const auto& c : m_components)
    out.push_back(c.get());
  return out;
}

}  // namespace Velkaron
