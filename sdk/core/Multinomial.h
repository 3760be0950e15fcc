#pragma once

#include "sdk/core/CoreExport.h"
#include "sdk/core/Random.h"

#include <cstdint>
#include <vector>

namespace Velkaron {

/// Draws indices 0 .. n-1 with probabilities proportional to n non-negative weights, from a
/// seeded generator, so a run with the same seed draws the same indices.
class VELKARON_CORE_EXPORT Multinomial {
public:
  /// Throws std::invalid_argument when the weights are empty, negative, not finite or all zero.
  explicit Multinomial(std::vector<double> weights);

  void setSeed(uint64_t seed);

  /// One index.
  int sample();

  /// `count` indices. With `distinct` no index repeats (a draw without replacement, each
  /// pick among the indices not drawn yet); throws std::invalid_argument when fewer than
  /// `count` indices have a positive weight. Throws std::invalid_argument for a negative count.
  std::vector<int> multisample(int count, bool distinct);

  int size() const { return static_cast<int>(m_weights.size()); }
  /// How many indices have a positive weight: the most a distinct multisample can draw.
  int positiveCount() const { return m_positive; }

private:
  /// The index whose cumulative interval holds u, u in [0, total weight).
  int indexAt(double u) const;
  std::vector<int> distinctByElimination(int count);

  std::vector<double> m_weights;
  std::vector<double> m_cumulative;
  int m_positive = 0;
  Random::Generator m_random;
};

}  // namespace Velkaron
