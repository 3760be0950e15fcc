/*
 * Adds the deformation parameters of image 2 to a parametric registration. begin() takes a
 * snapshot of them after the base class has recorded its own state, and applyExtra(), reached
 * through the base apply(), writes snapshot plus offset back.
 */
#include "sdk/reg/ParametricDeformableRegistration.h"

#include "sdk/lib/Deformation.h"
#include "sdk/lib/SharedImageSet.h"

namespace Velkaron {

ParametricDeformableRegistration::ParametricDeformableRegistration(SharedImageSet* image1, SharedImageSet* image2,
                                                                   bool moveImage2)
  : ParametricImageRegistration(image1, image2, moveImage2) {}

ParametricDeformation* ParametricDeformableRegistration::deformation() const {
  return dynamic_cast<ParametricDeformation*>(image2()->deformation(-1).get());
}

void ParametricDeformableRegistration::begin() {
  ParametricImageRegistration::begin();
  m_startParameters.clear();
  if (ParametricDeformation* d = deformation())
    d->parameters(m_startParameters);
}

int ParametricDeformableRegistration::numberOfExtraParameters() const {
  const ParametricDeformation* d = deformation();
  return d ? d->numberOfParameters() : 0;
}

void ParametricDeformableRegistration::applyExtra(int n, const double* x) {
  ParametricDeformation* d = deformation();
  // The sizes differ when the parameter count is no longer the one begin() recorded; the
  // deformation then stays as it is.
  if (!d || static_cast<int>(m_startParameters.size()) != n)
    return;
  // Starting from the snapshot keeps evaluations from adding up: 2.0 with offset 0.5 gives 2.5
  // each time.
  std::vector<double> values = m_startParameters;
  for (int i = 0; i < n; ++i)
    values[static_cast<size_t>(i)] += x[i];
  d->setParameters(values);
}

}  // namespace Velkaron
