#include "sdk/gl/DeformationInclude.h"

#include "sdk/gl/MultiIncludable.h"
#include "sdk/lib/Deformation.h"

namespace Velkaron {

DeformationInclude::DeformationInclude(Deformation& deformation, const SharedImage* image)
    : AbstractInclude(GL::multiIncludeDefineFor(deformName), deformation.includeName()),
      m_deformation(deformation),
      m_image(image) {}

DeformationInclude::~DeformationInclude() = default;

int DeformationInclude::setIncludeArguments(GL::Program& program, const std::string& prefix, int) const {
  return m_deformation.setIncludeArguments(program, m_image, prefix);
}

}  // namespace Velkaron
