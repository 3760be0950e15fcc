#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/reg/CostFunction.h"
#include "sdk/reg/RegExport.h"

#include <memory>

namespace Velkaron {

class Optimizer;

/// An algorithm whose work is the optimisation of its own cost function: it holds the
/// optimiser that compute() runs (shared, so that a panel or a calling registration may keep
/// and reuse it across runs) and offers a default one for callers that bring none.
///
/// The optimiser's cost function is set by the algorithm when it runs, never by the caller.
class VELKARON_REG_EXPORT OptimizingAlgorithm : public Algorithm, public CostFunction {
public:
  OptimizingAlgorithm();
  ~OptimizingAlgorithm() override;

  /// The optimiser the next compute() runs; null: the algorithm makes its default one.
  void setOptimizer(std::shared_ptr<Optimizer> optimizer);
  Optimizer* optimizer() const { return m_optimizer.get(); }
  const std::shared_ptr<Optimizer>& sharedOptimizer() const { return m_optimizer; }
  /// A new optimiser with the algorithm's own parameter layout and settings.
  virtual std::shared_ptr<Optimizer> createDefaultOptimizer() = 0;

private:
  std::shared_ptr<Optimizer> m_optimizer;
};

}  // namespace Velkaron
