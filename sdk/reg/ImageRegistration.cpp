/*
 * Pairs a parametric cost, picked by model code, with an optimiser and runs the search that aligns
 * two image sets. The constructor fixes the cost; preprocessing, configuration and a caller's
 * optimiser are applied before compute(), which builds a default optimiser when there is none. An
 * exception from the search becomes an Error status.
 */
#include "sdk/reg/ImageRegistration.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/OptimizerNL.h"
#include "sdk/reg/ParametricDeformableRegistration.h"

#include <fmt/format.h>

#include <stdexcept>
#include <vector>

namespace Velkaron {

namespace {

constexpr const char* kImageRegistrationCategory = "ImageRegistration";

/// The first "Optimizer" block at the top of `p` or below it.
const Properties* findOptimizerBlock(const Properties* p) {
  if (!p)
    return nullptr;
  // Looked up before descending, so a block at this level wins over deeper ones.
  if (const Properties* direct = p->subProperties("Optimizer"))
    return direct;
  for (const auto& child : p->allSubProperties())
    if (const Properties* found = findOptimizerBlock(child.get()))
      return found;
  return nullptr;
}

}  // namespace

ImageRegistration::ImageRegistration(SharedImageSet* image1, SharedImageSet* image2, int model, bool moveImage2)
  : m_model(model) {
  if (model == ModelDeformable)
    m_parametric = std::make_unique<ParametricDeformableRegistration>(image1, image2, moveImage2);
  else if (model == ModelLinear || model == ModelLinearGated)
    m_parametric = std::make_unique<ParametricImageRegistration>(image1, image2, moveImage2);
  else
    throw std::invalid_argument(fmt::format("unknown transformation model {}", model));
  // Linear and gated linear share one class and differ only in this flag.
  m_parametric->setGatingParameter(model == ModelLinearGated);
}

ImageRegistration::~ImageRegistration() = default;

void ImageRegistration::setPreprocessingOptions(int options) {
  m_preprocessing = options;
  m_parametric->similarityMeasure().setIgnoreZeros((options & PreprocessingIgnoreZeros) != 0);
}

// Passing null drops the current optimiser, and the next compute() then builds the default one.
void ImageRegistration::setOptimizer(std::shared_ptr<Optimizer> optimizer) {
  m_optimizer = std::move(optimizer);
}

void ImageRegistration::configure(const Properties* p) {
  if (!p)
    return;
  Algorithm::configure(p);
  m_parametric->similarityMeasure().configure(p->subProperties("SimilarityMeasure"));
  if (const Properties* block = findOptimizerBlock(p)) {
    // The count is read here and compute() does not resize the optimiser, so settings that change
    // the number of parameters belong before this call. The lower bound keeps the dimension at 1
    // or more.
    const int dimension = std::max(1, m_parametric->numberOfParameters());
    auto optimizer = std::make_shared<OptimizerNL>(dimension, block->param<int>("algorithm", OptimizerNL::kBobyqa));
    optimizer->setMinimize(false);
    optimizer->configure(block);
    m_optimizer = std::move(optimizer);
  }
}

void ImageRegistration::configuration(Properties* p) const {
  if (!p)
    return;
  Algorithm::configuration(p);
  m_parametric->similarityMeasure().configuration(p->addSubProperties("SimilarityMeasure"));
  if (m_optimizer)
    m_optimizer->configuration(p->addSubProperties("Optimizer"));
}

void ImageRegistration::compute() {
  if (!m_parametric->image1()->size() || !m_parametric->image2()->size()) {
    setStatus(IncompleteInput);
    Log::error(kImageRegistrationCategory, "Registration needs two non-empty image sets");
    return;
  }
  if (!m_optimizer) {
    auto optimizer = std::make_shared<OptimizerNL>(std::max(1, m_parametric->numberOfParameters()), OptimizerNL::kBobyqa);
    optimizer->setMinimize(false);
    m_optimizer = std::move(optimizer);
  }
  // The cast gives null for an optimiser of another type, which then serves without an error sink.
  m_parametric->setErrorSink(dynamic_cast<OptimizerNL*>(m_optimizer.get()));
  m_optimizer->setCostFunction(m_parametric.get());
  // Repeated because an optimiser from setOptimizer() or a configured block may carry another
  // direction.
  m_optimizer->setMinimize(false);
  m_parametric->begin();
  std::vector<double> x(static_cast<size_t>(m_optimizer->dimension()), 0.0);
  try {
    m_optimizer->optimize(x);
  } catch (const std::exception& e) {
    // Leave the data where it started.
    std::vector<double> zeros(x.size(), 0.0);
    // All zeros is also the starting point, so this undoes whatever trial pose the search last
    // applied.
    m_parametric->apply(static_cast<int>(zeros.size()), zeros.data());
    setStatus(Error);
    Log::error(kImageRegistrationCategory, fmt::format("Registration failed: {}", e.what()));
    return;
  }
  m_parametric->setErrorSink(nullptr);
  setStatus(Success);
}

}  // namespace Velkaron
