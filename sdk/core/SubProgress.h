#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/Progress.h"

#include <memory>
#include <string>

namespace Velkaron {

/// Progress over a part [begin, end] of a parent task, for work done in stages: a task started
/// on it reports the fraction it has done into that part of the parent, whose steps count the
/// whole (a parent of 100 steps and the part [0.5, 0.75]: a sub-task half done sets the parent
/// to step 63). Stages thus share one bar without knowing each other's size.
///
/// A null parent, or one without a step count, is told nothing. A sub-task reads as canceled
/// once the parent is. The parent must outlive the tasks made here.
class VELKARON_CORE_EXPORT SubProgress : public Progress {
public:
  /// `begin` and `end` are fractions of the parent, clamped to [0, 1], `end` not below `begin`.
  SubProgress(ProgressTask* parent, double begin, double end);

  std::unique_ptr<ProgressTask> addTask(int steps, std::string description) override;

  double begin() const { return m_begin; }
  double end() const { return m_end; }
  ProgressTask* parent() const { return m_parent; }
  /// The parent's step for a fraction (0 to 1) of this part done.
  int parentStep(double fraction) const;

private:
  ProgressTask* m_parent;
  double m_begin;
  double m_end;
};

}  // namespace Velkaron
