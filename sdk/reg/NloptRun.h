#pragma once

#include "sdk/reg/RegExport.h"

#include <functional>
#include <vector>

namespace nlopt {
class opt;
}

namespace Velkaron {

/// One run of an NLopt method whose random numbers come from the run's own seed.
///
/// NLopt's stochastic methods (randomised DIRECT-L, CRS2, MLSL, ISRES, ESCH, PRAXIS) draw from a
/// generator per thread that only nlopt::srand seeds. Seeding the calling thread would tie a
/// run's sequence to whatever else drives NLopt there: an optimisation run inside an evaluation
/// of another re-seeds that generator and draws from it. So a method that may draw runs on a
/// thread of its own, whose generator is seeded with the run's seed, and hands every evaluation
/// back to the calling thread (where the GL context, the progress and the cost's state live):
/// its sequence depends on the seed and the values alone, however many runs go on at once,
/// nested or on other threads. A method known to draw nothing runs on the calling thread.
class VELKARON_REG_EXPORT NloptRun {
public:
  /// The objective at `x`, filling `gradient` when it is not null; throws nlopt::forced_stop to
  /// end the run.
  using Objective = std::function<double(const double* x, double* gradient)>;

  /// Whether NLopt's method `algorithm` is known to draw no random number.
  static bool drawsNothing(int algorithm);

  /// opt.optimize(x, value) with `objective` minimised (or maximised) and the method's random
  /// numbers seeded with `seed`: returns NLopt's result code and throws what opt.optimize
  /// throws, as if called here.
  static int optimize(nlopt::opt& opt, bool minimize, Objective objective, std::vector<double>& x, double& value,
                      unsigned long seed);
};

}  // namespace Velkaron
