/*
 * Turns a parameter vector into a placement of the image data and scores it. evaluate() runs
 * apply(), which moves the data relative to the state recorded by begin(), and then
 * currentValue(), which picks the images to compare, computes their similarity and applies the
 * penalty. begin() has to run first, since apply() works from the recorded poses and gating offset
 * and not from the current ones.
 */
#include "sdk/reg/ParametricImageRegistration.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/OptimizerNL.h"

#include <algorithm>
#include <stdexcept>

namespace Velkaron {

namespace {

GatingMetadata* gatingOf(SharedImageSet* set) {
  return set ? set->components().get<GatingMetadata>() : nullptr;
}

/// The linear transform of the first 6 or 12 entries (missing entries 0).
Eigen::Matrix4d linearTransform(int n, const double* x, bool affine) {
  std::vector<double> v(affine ? 12 : 6, 0.0);
  for (int i = 0; i < std::min<int>(n, static_cast<int>(v.size())); ++i)
    v[static_cast<size_t>(i)] = x[i];
  if (!affine)
    return Pose::eulerToMat(v);
  // Percent changes become factors around 1: an entry of 5 gives 1.05, and a zero or missing entry
  // gives 1.0 and not a collapsing scale of 0.
  for (int i = 6; i < 9; ++i)
    v[static_cast<size_t>(i)] = 1.0 + v[static_cast<size_t>(i)] / 100.0;
  for (int i = 9; i < 12; ++i)
    v[static_cast<size_t>(i)] /= 100.0;
  return Pose::affineToMat(v, false);
}

}  // namespace

ParametricImageRegistration::ParametricImageRegistration(SharedImageSet* image1, SharedImageSet* image2,
                                                         bool moveImage2)
  : m_image1(image1), m_image2(image2), m_moving(moveImage2 ? image2 : image1) {
  if (!image1 || !image2)
    throw std::invalid_argument("a registration needs two image sets");
}

ParametricImageRegistration::~ParametricImageRegistration() = default;

void ParametricImageRegistration::setWeights(SharedImage* weights1, SharedImage*) {
  m_weights1 = weights1;
}

int ParametricImageRegistration::numberOfParameters() const {
  return (usesLinear() ? numberOfLinearParameters() : 0) + numberOfExtraParameters() + (m_gating ? 1 : 0);
}

SharedImageSet* ParametricImageRegistration::gatedSet() const {
  if (gatingOf(m_image1))
    return m_image1;
  if (gatingOf(m_image2))
    return m_image2;
  return nullptr;
}

void ParametricImageRegistration::begin() {
  m_startPoses.clear();
  if (m_moving)
    for (int i = 0; i < m_moving->size(); ++i)
      m_startPoses.push_back(m_moving->matrix(i));
  if (GatingMetadata* gating = gatingOf(gatedSet()))
    m_startGatingOffset = gating->offset();
}

void ParametricImageRegistration::apply(int n, const double* x) {
  int next = 0;
  if (usesLinear()) {
    const Eigen::Matrix4d t = linearTransform(n, x, m_affine);
    // Read from right to left: into the reference frame, transform there, back to world. When t is
    // the identity, so is the product, and the images return to their start poses.
    const Eigen::Matrix4d change = m_reference.inverse() * t * m_reference;
    // The recorded poses are the base at each call, so successive evaluations do not accumulate.
    // An image without a recorded pose is not moved.
    for (int i = 0; m_moving && i < m_moving->size() && i < static_cast<int>(m_startPoses.size()); ++i)
      m_moving->setMatrixToWorld(change * m_startPoses[static_cast<size_t>(i)], i);
    next = numberOfLinearParameters();
  }
  if (numberOfExtraParameters() > 0) {
    std::vector<double> extra(static_cast<size_t>(numberOfExtraParameters()), 0.0);
    for (int i = 0; i < numberOfExtraParameters() && next + i < n; ++i)
      extra[static_cast<size_t>(i)] = x[next + i];
    applyExtra(static_cast<int>(extra.size()), extra.data());
    next += numberOfExtraParameters();
  }
  // The gating entry comes last: after 12 affine and 3 extra entries it is x[15]. An entry of 10
  // on a start offset of 0.25 sets 0.35.
  if (m_gating)
    if (GatingMetadata* gating = gatingOf(gatedSet()))
      gating->setOffset(m_startGatingOffset + (next < n ? x[next] : 0.0) / 100.0);
}

void ParametricImageRegistration::chooseComparedImages() {
  SharedImage* first = m_image1->get(-1);
  SharedImage* second = m_image2->get(-1);
  if (m_gating) {
    SharedImageSet* gated = gatedSet();
    GatingMetadata* gating = gatingOf(gated);
    // With a single image in the other set there is nothing to choose. A negative reference index
    // keeps the image taken by get(-1) above.
    if (gated == m_image1 && m_image2->size() > 1) {
      const int index = gating->referenceIndex(m_image1->focus(), m_image2->size());
      if (index >= 0)
        second = m_image2->get(index);
    } else if (gated == m_image2 && m_image1->size() > 1) {
      const int index = gating->referenceIndex(m_image2->focus(), m_image1->size());
      if (index >= 0)
        first = m_image1->get(index);
    }
  }
  // Images, weights and deformation are handed over anew for each value, so a change made between
  // two evaluations takes effect at the next.
  m_similarity.setImages(first, second);
  m_similarity.setWeights(m_weights1);
  const std::shared_ptr<Deformation> deformation = m_image2->deformation(-1);
  m_similarity.setDeformation(deformation.get());
}

double ParametricImageRegistration::currentValue() {
  chooseComparedImages();
  const SimilarityMeasureWrapper::Result r = m_similarity.compute();
  // An undefined similarity counts as 0 and still passes through the penalty. The error sink is
  // served only while a penalty is set.
  double value = r.defined ? r.value : 0.0;
  if (ErrorFunction* p = penalty()) {
    std::vector<double> errors;
    p->evaluateError(errors);
    value = p->penalizedScore(value, ScoreDirection::Maximised, errors);
    if (m_errorSink)
      m_errorSink->reportErrors(errors);
  }
  return value;
}

double ParametricImageRegistration::evaluate(int n, const double* x, double*) {
  apply(n, x);
  return currentValue();
}

}  // namespace Velkaron
