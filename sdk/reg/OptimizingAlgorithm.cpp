/*
 * Stores the optimiser shared with its callers; setOptimizer() replaces the held one, and null
 * leaves none.
 */
#include "sdk/reg/OptimizingAlgorithm.h"

#include "sdk/reg/Optimizer.h"

namespace Velkaron {

OptimizingAlgorithm::OptimizingAlgorithm() = default;

OptimizingAlgorithm::~OptimizingAlgorithm() = default;

void OptimizingAlgorithm::setOptimizer(std::shared_ptr<Optimizer> optimizer) {
  m_optimizer = std::move(optimizer);
}

}  // namespace Velkaron
