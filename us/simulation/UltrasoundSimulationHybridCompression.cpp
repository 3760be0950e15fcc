// The hybrid simulation's normalisation: one maximum over the sweep (or the frame) and the
// power law of scaleExponent2.

#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/lib/TypedImage.h"
#include "us/simulation/UltrasoundSimulationHybridInternals.h"

#include <cmath>

namespace Velkaron::US {

using namespace HybridSimulation;


void UltrasoundSimulationHybrid::normalize(float* values, size_t count) const {
  float largest = 0.0f;
  for (size_t i = 0; i < count; ++i)
    if (values[i] > largest)
      largest = values[i];
  const long long n = static_cast<long long>(count);
  if (!(largest > 0.0f) || !std::isfinite(largest)) {
    // Nothing echoed (or only non-finite values): black frames rather than 0 / 0.
    std::fill_n(values, count, 0.0f);
    return;
  }
  const double scale = std::pow(static_cast<double>(largest), scaleExponent2);
#pragma omp parallel for
  for (long long i = 0; i < n; ++i) {
    const double v = values[i];
    values[i] = v > 0 && std::isfinite(v) ? static_cast<float>(std::pow(v, scaleExponent2) / scale) : 0.0f;
  }
}

void UltrasoundSimulationHybrid::logCompress() {
  if (m_scanlineBuffer)
    normalize(static_cast<float*>(m_scanlineBuffer->data()), m_scanlineBuffer->descriptor().byteSize() / sizeof(float));
}

}  // namespace Velkaron::US
