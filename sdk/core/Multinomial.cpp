/*
 * Draws indices by weight: the constructor checks the weights and turns them into running totals,
 * and a draw looks up a uniform number among those totals by binary search. Distinct draws repeat
 * that and discard duplicates, changing to elimination over a copy of the weights when duplicates
 * pile up. Every draw advances the one generator, so results depend on the seed and on the order
 * of the calls since.
 */
#include "sdk/core/Multinomial.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Velkaron {

Multinomial::Multinomial(std::vector<double> weights) : m_weights(std::move(weights)) {
  if (m_weights.empty())
    throw std::invalid_argument("Multinomial needs at least one weight");
  // Weights 1, 0, 3 give the running totals 1, 1, 4.
  double total = 0.0;
  m_cumulative.reserve(m_weights.size());
  for (double w : m_weights) {
    if (!std::isfinite(w) || w < 0.0)
      throw std::invalid_argument("Multinomial weights must be finite and not negative");
    total += w;
    m_cumulative.push_back(total);
    if (w > 0.0)
      ++m_positive;
  }
  if (!(total > 0.0))
    throw std::invalid_argument("Multinomial weights must not all be zero");
}

void Multinomial::setSeed(uint64_t seed) { m_random.seed(seed); }

int Multinomial::indexAt(double u) const {
  // The first index whose cumulative weight exceeds u; zero weights have empty intervals.
  const auto it = std::upper_bound(m_cumulative.begin(), m_cumulative.end(), u);
  // With totals 1, 1, 4, u = 0.5 gives index 0 and u = 1 gives index 2; the zero weight at index 1
  // is passed over.
  const auto index = static_cast<int>(it - m_cumulative.begin());
  // Keeps the index in range should u reach the total, where the search ends behind the last
  // entry.
  return std::min(index, size() - 1);
}

int Multinomial::sample() { return indexAt(m_random.getUniformReal(0.0, m_cumulative.back())); }

std::vector<int> Multinomial::multisample(int count, bool distinct) {
  if (count < 0)
    throw std::invalid_argument("Multinomial cannot draw " + std::to_string(count) + " indices");
  std::vector<int> drawn;
  drawn.reserve(static_cast<size_t>(count));
  if (!distinct) {
    for (int k = 0; k < count; ++k)
      drawn.push_back(sample());
    return drawn;
  }
  // Once the positive weights were used up, elimination would have a total of zero and return
  // index 0 again.
  if (count > m_positive)
    throw std::invalid_argument("Multinomial cannot draw " + std::to_string(count) + " distinct indices from " +
                                std::to_string(m_positive) + " with a positive weight");
  // Redrawing a repeated index gives exactly the draw without replacement and is cheap while
  // the sample is small against the set; heavily skewed weights fall back to elimination.
  int rejections = 0;
  // For a count of 5 the 81st repeat gives up; the indices found so far are dropped and
  // elimination starts anew.
  while (static_cast<int>(drawn.size()) < count) {
    const int index = sample();
    if (std::find(drawn.begin(), drawn.end(), index) == drawn.end())
      drawn.push_back(index);
    else if (++rejections > 16 * count)
      return distinctByElimination(count);
  }
  return drawn;
}

std::vector<int> Multinomial::distinctByElimination(int count) {
  std::vector<double> remaining = m_weights;
  std::vector<int> drawn;
  for (int k = 0; k < count; ++k) {
    double total = 0.0;
    for (double w : remaining)
      total += w;
    double u = m_random.getUniformReal(0.0, total);
    int index = -1;
    // The last positive weight takes what rounding leaves over.
    int lastPositive = 0;
    // Walks the weights, taking each off u until u falls inside one: with 1, 0, 3 and u = 2.5,
    // index 0 leaves 1.5, index 1 is skipped and index 2 is taken.
    for (int i = 0; i < size(); ++i) {
      if (!(remaining[i] > 0.0))
        continue;
      lastPositive = i;
      if (u < remaining[i]) {
        index = i;
        break;
      }
      u -= remaining[i];
    }
    if (index < 0)
      index = lastPositive;
    // A zero weight is skipped in later rounds, which keeps the indices distinct.
    remaining[index] = 0.0;
    drawn.push_back(index);
  }
  return drawn;
}

}  // namespace Velkaron
