#pragma once

#include "sdk/core/Random.h"
#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/MlExport.h"
#include "sdk/ml/Operation.h"

#include <memory>
#include <vector>

namespace Velkaron::ML {

/// Wraps an operation of type T so that it runs with a given probability and with some of
/// its parameters drawn anew for every data element: before the inner operation runs on an
/// element, randomizeOperation() sets the randomised parameters. The generator is seeded
/// (seed 0 unless setSeed() says otherwise), so a pipeline is repeatable.
template <typename T>
class VELKARON_ML_EXPORT RandomOperation : public Operation {
public:
  RandomOperation(std::string name, std::unique_ptr<T> inner, double probability,
                  ProcessingPolicy policy = ProcessingPolicy::Everything)
    : Operation(std::move(name), policy), m_inner(std::move(inner)) {
    this->probability.setValue(probability);
  }

  T& innerOperation() { return *m_inner; }
  const T& innerOperation() const { return *m_inner; }
  Random::Generator& generator() { return m_generator; }
  void setSeed(uint64_t seed) { m_generator.seed(seed); }

  /// The inner operation's parameters that randomizeOperation sets.
  void setRandomizedParameters(std::vector<ParameterBase*> parameters) { m_randomized = std::move(parameters); }
  const std::vector<ParameterBase*>& randomizedParameters() const { return m_randomized; }

  /// Sets the randomised parameters of the inner operation for `element`.
  virtual void randomizeOperation(const DataElement& element) = 0;

  /// Runs the inner operation on the element when the draw falls below "probability".
  void process(DataElement& element) override {
    if (!draw())
      return;
    randomizeOperation(element);
    m_inner->process(element);
  }

  std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) override {
    if (!draw())
      return input;
    randomizeOperation(DataElement());
    return m_inner->processImages(std::move(input));
  }

  AdvancedParameter<double> probability{"probability", 1.0, this, ParamRequired::No,
                                        "chance that the operation runs on a data element"};

private:
  bool draw() { return m_generator.getUniformReal(0.0, 1.0) < probability.value(); }

  std::unique_ptr<T> m_inner;
  Random::Generator m_generator;
  std::vector<ParameterBase*> m_randomized;
};

}  // namespace Velkaron::ML
