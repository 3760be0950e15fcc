#pragma once

#include "sdk/core/BestNSelector.h"
#include "sdk/core/CoreExport.h"
#include "sdk/core/Log.h"
#include "sdk/core/Multinomial.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace Velkaron {

/// Random sample consensus over a data set of `Data` (anything with size()) and hypotheses of
/// `Model`: samples of data indices are fitted by the model function, each hypothesis is
/// scored per datum by the score function, and the hypotheses of highest total score are kept.
/// A model function returns false when the sample gives no usable model; such a hypothesis is
/// never scored.
template <typename Data, typename Model>
class VELKARON_CORE_EXPORT RANSAC {
public:
  using ModelFunction = std::function<bool(const Data&, const std::vector<int>& indices, Model& model)>;
  using ScoreFunction = std::function<double(const Data&, int index, const Model& model, double eps)>;

  struct Result {
    Model model;
    /// The sum of the per-datum scores.
    double score = 0.0;
    /// One score per datum once complete; a hypothesis cut short by early termination holds
    /// the scores up to where it stopped.
    std::vector<double> scores;
  };

  RANSAC(const Data& data, ModelFunction modelFunction, ScoreFunction scoreFunction)
      : m_data(&data), m_modelFunction(std::move(modelFunction)), m_scoreFunction(std::move(scoreFunction)) {}

  /// How many data (from the first) score a hypothesis; -1 for all.
  void setEvaluationCap(int cap) { m_evaluationCap = cap; }
  void setEps(double eps) { m_eps = eps; }
  void setIterations(int iterations) { m_iterations = iterations; }
  void setSeed(int seed) { m_seed = seed; }
  /// The score that ends the search; at or below 0 it is a perfect score (every datum scored 1).
  void setTargetScore(double target) { m_targetScore = target; }
  /// Stop scoring a hypothesis as soon as it can no longer enter the kept list (assumes
  /// per-datum scores of at most 1).
  void setEarlyTermination(bool enabled) { m_earlyTermination = enabled; }

  /// Draws the hypotheses from samples of `sampleSize` distinct indices, drawn with the
  /// given weights (uniform when empty), and keeps the `keepBest` of highest score, best
  /// first. False (with an error in the log) on a bad argument, and when no hypothesis was kept.
  bool compute(int sampleSize, int keepBest, const std::vector<double>& weights = {});

  /// Completes the per-datum scores of results `first` to `last` (a negative `last` counts
  /// from the end: -1 is the last result). The total scores stay as they are.
  void computeScores(int first, int last);

  /// Re-fits every result on its inliers (data scoring above `threshold`) and scores it again
  /// on all data; the results are sorted again. A result whose re-fit gives no model is
  /// dropped rather than kept with the model of its sample.
  void refine(double threshold) { refine(threshold, m_modelFunction); }
  /// As above, with `refit` in place of the model function (a fit on many inliers may
  /// ask for other criteria than one on a minimal sample).
  void refine(double threshold, const ModelFunction& refit);

  const std::vector<Result>& results() const { return m_results; }

private:
  int dataSize() const { return static_cast<int>(m_data->size()); }
  int evaluatedSize() const {
    return m_evaluationCap < 0 ? dataSize() : std::min(m_evaluationCap, dataSize());
  }
  /// Scores a hypothesis; stops early once its best possible total is below `bound`.
  Result score(Model model, std::optional<double> bound) const;
  void scoreAll(Result& result) const;
  static void sortDescending(std::vector<Result>& results) {
    std::stable_sort(results.begin(), results.end(),
                     [](const Result& a, const Result& b) { return a.score > b.score; });
  }

  const Data* m_data;
  ModelFunction m_modelFunction;
  ScoreFunction m_scoreFunction;
  int m_evaluationCap = -1;
  double m_eps = 1.0;
  int m_iterations = 1000;
  int m_seed = 0;
  double m_targetScore = -1.0;
  bool m_earlyTermination = true;
  std::unique_ptr<Multinomial> m_sampler;
  std::vector<Result> m_results;
};

template <typename Data, typename Model>
bool RANSAC<Data, Model>::compute(int sampleSize, int keepBest, const std::vector<double>& weights) {
  m_results.clear();
  if (sampleSize < 1) {
    Log::logf(Log::Error, "RANSAC", "sampleSize must be greater than zero, got {}", sampleSize);
    return false;
  }
  if (keepBest < 1) {
    Log::logf(Log::Error, "RANSAC", "keepBest must be greater than zero, got {}", keepBest);
    return false;
  }
  const int n = dataSize();
  if (n < sampleSize) {
    Log::logf(Log::Error, "RANSAC", "Got dataset size {} < sample size {}", n, sampleSize);
    return false;
  }
  if (!weights.empty() && static_cast<int>(weights.size()) != n) {
    Log::logf(Log::Error, "RANSAC", "Got {} weights for a dataset of size {}", weights.size(), n);
    return false;
  }
  try {
    m_sampler = std::make_unique<Multinomial>(weights.empty() ? std::vector<double>(n, 1.0) : weights);
  } catch (const std::invalid_argument& e) {
    Log::logf(Log::Error, "RANSAC", "Cannot draw samples: {}", e.what());
    return false;
  }
  if (m_sampler->positiveCount() < sampleSize) {
    Log::logf(Log::Error, "RANSAC", "Got {} data with a positive weight < sample size {}", m_sampler->positiveCount(),
              sampleSize);
    return false;
  }
  m_sampler->setSeed(static_cast<uint64_t>(m_seed));

  const double target = m_targetScore > 0.0 ? m_targetScore : static_cast<double>(evaluatedSize());
  BestNSelector<Result> selector(keepBest, [](const Result& r) { return r.score; });
  for (int iteration = 0; iteration < m_iterations; ++iteration) {
    Model model;
    if (!m_modelFunction(*m_data, m_sampler->multisample(sampleSize, true), model))
      continue;
    Result hypothesis = score(std::move(model), m_earlyTermination ? selector.entryBound() : std::nullopt);
    const bool reachedTarget = hypothesis.score >= target;
    selector.add(std::move(hypothesis));
    if (reachedTarget)
      break;
  }
  m_results = selector.takeSortedDescending();
  return !m_results.empty();
}

template <typename Data, typename Model>
typename RANSAC<Data, Model>::Result RANSAC<Data, Model>::score(Model model, std::optional<double> bound) const {
  Result result{std::move(model), 0.0, {}};
  const int evaluated = evaluatedSize();
  result.scores.reserve(static_cast<size_t>(evaluated));
  for (int j = 0; j < evaluated; ++j) {
    const double s = m_scoreFunction(*m_data, j, result.model, m_eps);
    result.scores.push_back(s);
    result.score += s;
    // With per-datum scores of at most 1 the hypothesis cannot reach the bound any more.
    if (bound && *bound > result.score + (evaluated - 1 - j))
      break;
  }
  return result;
}

template <typename Data, typename Model>
void RANSAC<Data, Model>::scoreAll(Result& result) const {
  result.scores.clear();
  result.scores.reserve(m_data->size());
  for (int j = 0; j < dataSize(); ++j)
    result.scores.push_back(m_scoreFunction(*m_data, j, result.model, m_eps));
}

template <typename Data, typename Model>
void RANSAC<Data, Model>::computeScores(int first, int last) {
  const int count = static_cast<int>(m_results.size());
  if (last < 0)
    last += count;
  for (int i = std::max(first, 0); i <= std::min(last, count - 1); ++i)
    if (static_cast<int>(m_results[i].scores.size()) != dataSize())
      scoreAll(m_results[i]);
}

template <typename Data, typename Model>
void RANSAC<Data, Model>::refine(double threshold, const ModelFunction& refit) {
  std::vector<Result> refined;
  for (Result& result : m_results) {
    if (static_cast<int>(result.scores.size()) != dataSize())
      scoreAll(result);
    std::vector<int> inliers;
    for (int j = 0; j < dataSize(); ++j)
      if (result.scores[j] > threshold)
        inliers.push_back(j);
    Model model = result.model;
    if (!refit(*m_data, inliers, model))
      continue;
    Result again{std::move(model), 0.0, {}};
    scoreAll(again);
    for (double s : again.scores)
      again.score += s;
    refined.push_back(std::move(again));
  }
  sortDescending(refined);
  m_results = std::move(refined);
}

}  // namespace Velkaron
