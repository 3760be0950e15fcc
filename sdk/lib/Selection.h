#pragma once

#include "sdk/lib/DataCodes.h"
#include "sdk/lib/LibExport.h"

#include <vector>

namespace Velkaron {

class Properties;

/// A selection of frame indices plus a focus (the current frame).
///
/// The selected indices are kept sorted and unique; the focus is -1 when there is none and
/// is independent of the selected set (the focus need not be selected).
class VELKARON_LIB_EXPORT Selection {
public:
  using NonePolicy = SelectionNonePolicy;

  Selection() = default;
  /// Selects the given indices (negative ones are ignored, duplicates merged).
  explicit Selection(std::vector<int> indices, int focus = -1);

  /// All indices 0 .. n-1.
  static Selection fromAll(int n);
  /// first, first + skip + 1, first + 2 (skip + 1), ... up to last (inclusive).
  static Selection fromFirstLastSkip(int first, int last, int skip);

  void setAll(int n);
  /// Only index i, which also becomes the focus.
  void setSingle(int i);
  void setFirstLastSkip(int first, int last, int skip);
  void clear();

  void setSelected(int i, bool selected);
  /// Whether index i is selected; an empty selection counts as the policy says.
  bool isSelected(int i, NonePolicy policy = NonePolicy::Empty) const;

  /// Number of selected indices.
  int size() const { return static_cast<int>(m_indices.size()); }
  /// No index selected.
  bool isNone() const { return m_indices.empty(); }
  const std::vector<int>& selectedIndices() const { return m_indices; }
  /// Smallest and largest selected index; -1 for an empty selection.
  int firstSelected() const;
  int lastSelected() const;
  /// One past the largest selected index (0 when empty): the frame count a selection needs.
  int range() const { return lastSelected() + 1; }
  /// Frames left out between consecutive selected indices: the smallest gap minus one;
  /// 0 with fewer than two selected indices.
  int skip() const;

  int focus() const { return m_focus; }
  void setFocus(int focus) { m_focus = focus < 0 ? -1 : focus; }

  /// Adjusts indices and focus for `count` frames inserted before index `at`.
  void framesInserted(int at, int count);
  /// Adjusts indices and focus for frames [at, at + count) removed from a set that now has
  /// `remaining` frames: removed indices drop out, later ones move down, and a focus that
  /// was removed moves to the nearest remaining frame (-1 when none remains).
  void framesRemoved(int at, int count, int remaining);

  /// Reads "indices" (the selected indices) and "focus" from a block, each only when present
  /// and readable; negative indices are dropped as by the constructor. Null: nothing.
  void configure(const Properties* p);
  /// Writes "indices" and "focus". Null: nothing.
  void configuration(Properties* p) const;

  bool operator==(const Selection& other) const = default;

private:
  std::vector<int> m_indices;
  int m_focus = -1;
};

}  // namespace Velkaron
