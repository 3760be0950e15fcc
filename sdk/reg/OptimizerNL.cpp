#include "sdk/reg/OptimizerNL.h"

#include <nlopt.hpp>

#include <stdexcept>

namespace Velkaron {

namespace {

struct NloptCostContext {
  const OptimizerNL::CostFunction* cost;
  const std::vector<int>* freeIndices;
  Eigen::VectorXd parameters;
  int* evaluations;
};

double nloptCost(const std::vector<double>& x, std::vector<double>& /*gradient*/, void* data) {
  auto* context = static_cast<NloptCostContext*>(data);
  for (size_t i = 0; i < x.size(); ++i)
    context->parameters[(*context->freeIndices)[i]] = x[i];
  ++*context->evaluations;
  return (*context->cost)(context->parameters);
}

}  // namespace

OptimizerNL::OptimizerNL(int dimension, int algorithm)
  : m_dimension(dimension), m_algorithm(algorithm), m_selection(static_cast<size_t>(std::max(0, dimension)), true) {
  if (dimension < 1)
    throw std::invalid_argument("OptimizerNL: the dimension must be at least 1");
  if (algorithm < 0 || algorithm >= NLOPT_NUM_ALGORITHMS)
    throw std::invalid_argument("OptimizerNL: unknown algorithm code " + std::to_string(algorithm));
}

void OptimizerNL::setSelection(const std::vector<bool>& selection) {
  if (static_cast<int>(selection.size()) == m_dimension)
    m_selection = selection;
}

std::vector<int> OptimizerNL::freeIndices() const {
  std::vector<int> indices;
  for (int i = 0; i < m_dimension; ++i)
    if (m_selection[i])
      indices.push_back(i);
  return indices;
}

Eigen::VectorXd OptimizerNL::minimize(const CostFunction& cost, const Eigen::VectorXd& start) {
  if (start.size() != m_dimension)
    throw std::invalid_argument("OptimizerNL: the start has the wrong number of parameters");
  m_evaluations = 0;
  m_succeeded = false;
  m_startValue = cost(start);
  m_optimumValue = m_startValue;
  const std::vector<int> indices = freeIndices();
  if (indices.empty())
    return start;

  NloptCostContext context{&cost, &indices, start, &m_evaluations};
  nlopt::opt optimizer(static_cast<nlopt::algorithm>(m_algorithm), static_cast<unsigned>(indices.size()));
  optimizer.set_min_objective(nloptCost, &context);
  optimizer.set_xtol_abs(m_parameterTolerance);
  optimizer.set_maxeval(m_maxEvaluations);
  optimizer.set_initial_step(m_initialStep);
  std::vector<double> x;
  for (int i : indices)
    x.push_back(start[i]);
  double best = m_startValue;
  try {
    const nlopt::result result = optimizer.optimize(x, best);
    m_succeeded = result > 0;
  } catch (const std::exception&) {
    return start;
  }
  if (!m_succeeded || !(best <= m_startValue))
    return start;
  Eigen::VectorXd optimum = start;
  for (size_t i = 0; i < indices.size(); ++i)
    optimum[indices[i]] = x[i];
  m_optimumValue = best;
  return optimum;
}

}  // namespace Velkaron
