/*
 * Hands a deformation's shader source and arguments to the program machinery, putting the sources
 * it depends on in front of its own.
 */
#include "sdk/gl/DeformationInclude.h"

#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/MultiIncludable.h"
#include "sdk/lib/Deformation.h"

#include <optional>
#include <stdexcept>

namespace Velkaron {

DeformationInclude::DeformationInclude(Deformation& deformation, const SharedImage* image)
    : AbstractInclude(GL::multiIncludeDefineFor(deformName), deformation.includeName()),
      m_deformation(deformation),
      m_image(image) {}

DeformationInclude::~DeformationInclude() = default;

std::string DeformationInclude::includeCodeSubstitution(const std::string& code, const std::string& name) const {
  std::string joined;
  for (const std::string& dependent : m_deformation.dependentIncludes()) {
    const std::optional<std::string> source = Resource::queryText(dependent);
    if (!source)
      throw std::runtime_error("Include \"" + dependent + "\" is not in the resource system");
    // The newline keeps a source's last line, perhaps a directive or a line comment, from
    // swallowing the start of the next.
    joined += *source + "\n";
  }
  // Dependents go first because GLSL needs declarations before use, and joining before the base
  // call makes it process them together with the main code.
  return AbstractInclude::includeCodeSubstitution(joined + code, name);
}

int DeformationInclude::setIncludeArguments(GL::Program& program, const std::string& prefix, int) const {
  return m_deformation.setIncludeArguments(program, m_image, prefix);
}

}  // namespace Velkaron
