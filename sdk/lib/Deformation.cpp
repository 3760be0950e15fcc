#include "sdk/lib/Deformation.h"

namespace Velkaron {

Deformation::Deformation(std::string includeName) : m_includeName(std::move(includeName)) {}

// A copy has listeners of its own: none.
Deformation::Deformation(const Deformation& other) : Configurable(), m_includeName(other.m_includeName) {}

Deformation::~Deformation() = default;

}  // namespace Velkaron
