/*
 * Base of the GLSL transform includes: it hands each include's name to the GL include base and
 * supplies the defines of the default inclusion and of one under a name of its own.
 */
#include "us/geometry/GlGeometricTransform.h"

namespace Velkaron::US {

namespace {
constexpr const char* defaultName = "transform";
}

GlGeometricTransform::GlGeometricTransform(const std::string& includeName)
    : GL::AbstractInclude(defineName(), includeName), GL::MultiIncludable<GlGeometricTransform>(defaultName, this) {}

GlGeometricTransform::~GlGeometricTransform() = default;

std::string GlGeometricTransform::defineName() {
  return "IMAGE_" + defineSuffix();
}

std::string GlGeometricTransform::defineSuffix() {
  return "TRANSFORM";
}

std::string GlGeometricTransform::multiIncludeDefine(const std::string& name) {
  return GL::multiIncludeDefineFor(name);
}

}  // namespace Velkaron::US
