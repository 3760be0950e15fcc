#pragma once

#include "sdk/core/CoreExport.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Velkaron {

/// Keeps the N items of highest score among those offered. Until N are held every item is
/// kept in the order offered; from then on the list is a heap with the lowest score first,
/// and an item replaces that lowest one only with a strictly higher score.
template <typename T>
class VELKARON_CORE_EXPORT BestNSelector {
public:
  using ScoreOf = std::function<double(const T&)>;

  /// `scoreOf` reads an item's score. Throws std::invalid_argument for a capacity below 1.
  BestNSelector(int capacity, ScoreOf scoreOf) : m_capacity(capacity), m_scoreOf(std::move(scoreOf)) {
    if (capacity < 1)
      throw std::invalid_argument("BestNSelector needs a capacity of at least 1");
    m_items.reserve(static_cast<size_t>(capacity));
  }

  void add(T item) {
    if (!m_full) {
      m_items.push_back(std::move(item));
      if (static_cast<int>(m_items.size()) == m_capacity) {
        std::make_heap(m_items.begin(), m_items.end(), lowestFirst());
        m_full = true;
      }
      return;
    }
    if (!(m_scoreOf(item) > m_scoreOf(m_items.front())))
      return;
    std::pop_heap(m_items.begin(), m_items.end(), lowestFirst());
    m_items.back() = std::move(item);
    std::push_heap(m_items.begin(), m_items.end(), lowestFirst());
  }

  bool full() const { return m_full; }
  int capacity() const { return m_capacity; }
  const std::vector<T>& items() const { return m_items; }

  /// The score an item must exceed to enter: the lowest kept score once full; while there is
  /// room every item enters, so there is no bound.
  std::optional<double> entryBound() const {
    if (!m_full)
      return std::nullopt;
    return m_scoreOf(m_items.front());
  }

  /// The kept items, highest score first (equal scores keep no particular order).
  std::vector<T> takeSortedDescending() {
    std::vector<T> sorted = std::move(m_items);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [this](const T& a, const T& b) { return m_scoreOf(a) > m_scoreOf(b); });
    m_items.clear();
    m_full = false;
    return sorted;
  }

private:
  // std heaps put the greatest element first; ordering by "greater score" puts the lowest first.
  auto lowestFirst() const {
    return [this](const T& a, const T& b) { return m_scoreOf(a) > m_scoreOf(b); };
  }

  int m_capacity;
  ScoreOf m_scoreOf;
  std::vector<T> m_items;
  bool m_full = false;
};

}  // namespace Velkaron
