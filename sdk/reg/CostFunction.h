#pragma once

#include "sdk/reg/RegExport.h"

namespace Velkaron {

/// A function of a parameter vector that an Optimizer minimises or maximises.
class VELKARON_REG_EXPORT CostFunction {
public:
  virtual ~CostFunction() = default;
  /// The value at the n parameters x. `gradient` is null for derivative-free optimisers;
  /// otherwise the function may fill its n entries (left as they are, they read as zeros).
  virtual double evaluate(int n, const double* x, double* gradient) = 0;
};

}  // namespace Velkaron
