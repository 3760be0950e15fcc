#pragma once

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/GlExport.h"

#include <string>

namespace Velkaron {

class Deformation;
class SharedImage;

/// A frame's Deformation as a program include: its GLSL source (Deformation::includeName)
/// entering programs under the name "deform" (define "IMAGE_DEFORM"), its arguments set for
/// drawing one image. Holds the two by reference: it lives while one program is built and
/// its arguments are set.
class VELKARON_GL_EXPORT DeformationInclude : public GL::AbstractInclude {
public:
  static constexpr const char* deformName = "deform";

  DeformationInclude(Deformation& deformation, const SharedImage* image);
  ~DeformationInclude() override;

  /// The deformation's dependent includes (Deformation::dependentIncludes) followed by its own
  /// source, every INCLUDE_NAME replaced by `name`. Throws std::runtime_error for a dependent
  /// include that is not in the resource system.
  std::string includeCodeSubstitution(const std::string& code, const std::string& name) const override;
  /// Deformation::setIncludeArguments; the deformation chooses its texture units itself.
  int setIncludeArguments(GL::Program& program, const std::string& prefix, int firstTextureUnit = 0) const override;

private:
  Deformation& m_deformation;
  const SharedImage* m_image;
};

}  // namespace Velkaron
