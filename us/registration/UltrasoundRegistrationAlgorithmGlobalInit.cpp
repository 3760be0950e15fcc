/*
 * Creates the global initialiser on the first request and hands out that same instance afterwards;
 * the class keeps ownership, and without a sweep the caller gets null.
 */
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

namespace Velkaron::US {

SweepGlobalInitAlgorithm* UltrasoundRegistrationAlgorithm::globalInitAlgorithm() {
  if (!m_sweep)
    return nullptr;
  if (!m_globalInit) {
    m_globalInit = std::make_shared<SweepGlobalInitAlgorithm>(*m_sweep, m_tomographic, nullptr);
    m_globalInit->usePredMap = true;
    m_globalInit->useSkinSurface = true;
  }
  return m_globalInit.get();
}

}  // namespace Velkaron::US
