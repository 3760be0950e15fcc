/*
 * Maintains a sorted, duplicate-free list of frame indices and a separate focus. Lookups rely on
 * that order through binary search, so each change either builds the list in ascending order or
 * preserves it. The focus is not tied to the list: clearing or deselecting indices leaves it
 * alone.
 */
#include "sdk/lib/Selection.h"

#include "sdk/core/Properties.h"

#include <algorithm>

namespace Velkaron {

Selection::Selection(std::vector<int> indices, int focus) : m_indices(std::move(indices)) {
  // Negatives go first, then sorting brings equal values together, which std::unique needs: {3,
  // -1, 1, 3} becomes {1, 3}.
  m_indices.erase(std::remove_if(m_indices.begin(), m_indices.end(), [](int i) { return i < 0; }), m_indices.end());
  std::sort(m_indices.begin(), m_indices.end());
  m_indices.erase(std::unique(m_indices.begin(), m_indices.end()), m_indices.end());
  setFocus(focus);
}

Selection Selection::fromAll(int n) {
  Selection s;
  s.setAll(n);
  return s;
}

Selection Selection::fromFirstLastSkip(int first, int last, int skip) {
  Selection s;
  s.setFirstLastSkip(first, last, skip);
  return s;
}

void Selection::setAll(int n) { setFirstLastSkip(0, n - 1, 0); }

void Selection::setSingle(int i) {
  m_indices.clear();
  if (i >= 0)
    m_indices.push_back(i);
  setFocus(i);
}

// With first 2, last 9 and skip 2 the step is 3, giving 2, 5, 8. A last below first selects
// nothing.
void Selection::setFirstLastSkip(int first, int last, int skip) {
  m_indices.clear();
  first = std::max(first, 0);
  // Counting in long long keeps the step and the loop index from overflowing when skip or last is
  // near the int maximum.
  const long long step = static_cast<long long>(std::max(skip, 0)) + 1;
  for (long long i = first; i <= last; i += step)
    m_indices.push_back(static_cast<int>(i));
}

void Selection::clear() { m_indices.clear(); }

void Selection::setSelected(int i, bool selected) {
  if (i < 0)
    return;
  auto it = std::lower_bound(m_indices.begin(), m_indices.end(), i);
  const bool present = it != m_indices.end() && *it == i;
  if (selected && !present)
    m_indices.insert(it, i);
  else if (!selected && present)
    m_indices.erase(it);
}

bool Selection::isSelected(int i, NonePolicy policy) const {
  if (m_indices.empty()) {
    switch (policy) {
      case NonePolicy::All:
        return i >= 0;
      case NonePolicy::Focus:
        return i >= 0 && i == m_focus;
      case NonePolicy::Empty:
        return false;
    }
    return false;
  }
  return std::binary_search(m_indices.begin(), m_indices.end(), i);
}

int Selection::firstSelected() const { return m_indices.empty() ? -1 : m_indices.front(); }

int Selection::lastSelected() const { return m_indices.empty() ? -1 : m_indices.back(); }

// Indices 0, 3, 5 have gaps 3 and 2, so the result is 1.
int Selection::skip() const {
  if (m_indices.size() < 2)
    return 0;
  int gap = m_indices[1] - m_indices[0];
  for (size_t k = 2; k < m_indices.size(); ++k)
    gap = std::min(gap, m_indices[k] - m_indices[k - 1]);
  return gap - 1;
}

// Inserting 3 frames at 2 turns {1, 2, 5} into {1, 5, 8}; the frame at the insertion point moves
// too.
void Selection::framesInserted(int at, int count) {
  if (count <= 0)
    return;
  for (int& i : m_indices)
    if (i >= at)
      i += count;
  if (m_focus >= at)
    m_focus += count;
}

// Removing 3 frames at 2 from 8 leaves 5: {1, 3, 6} becomes {1, 3}, a focus of 6 becomes 3, and a
// removed focus of 4 becomes 2.
void Selection::framesRemoved(int at, int count, int remaining) {
  if (count <= 0)
    return;
  const int end = at + count;
  std::vector<int> kept;
  kept.reserve(m_indices.size());
  for (int i : m_indices) {
    if (i < at)
      kept.push_back(i);
    else if (i >= end)
      kept.push_back(i - count);
  }
  m_indices.swap(kept);
  if (m_focus >= end)
    m_focus -= count;
  else if (m_focus >= at)
    m_focus = std::min(at, remaining - 1);
  if (m_focus >= remaining)
    m_focus = remaining - 1;
}

void Selection::configure(const Properties* p) {
  if (!p)
    return;
  std::vector<int> indices;
  if (p->getParam("indices", indices)) {
    // Carries the focus over, since the assignment would otherwise reset it when the block has no
    // "focus".
    const int focus = m_focus;
    *this = Selection(std::move(indices), focus);
  }
  int focus = m_focus;
  if (p->getParam("focus", focus))
    setFocus(focus);
}

void Selection::configuration(Properties* p) const {
  if (!p)
    return;
  p->setParam("indices", m_indices);
  p->setParam("focus", m_focus);
}

}  // namespace Velkaron
