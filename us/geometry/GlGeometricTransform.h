#pragma once

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/MultiIncludable.h"
#include "us/UsExport.h"

#include <string>

namespace Velkaron::US {

/// The mapping between prescan and frame coordinates of one frame geometry, as a GLSL
/// include. Each geometry kind that has a prescan layout makes its own through
/// FrameGeometry::glGeometricTransform().
///
/// Include contract. Included under a name N (default "transform"; the program sees the
/// define multiIncludeDefine(N), "IMAGE_TRANSFORM" for the default), the source offers
///
///     vec2 N_prescanToFrame(vec2 uv);   // FrameGeometry::PrescanToFrame
///     vec2 N_frameToPrescan(vec2 p);    // FrameGeometry::FrameToPrescan
///
/// with (u, v) the normalised prescan position (u across the beams, v along the depth, both
/// 0..1 over the fan) and p a frame point in the geometry's own unit (pixels or millimetres).
/// Its uniforms are "u_" + N + a fixed name; the uniform "u_" + N + "PrescanSize" (beams,
/// samples) is there for programs that turn (u, v) into prescan pixels.
class VELKARON_US_EXPORT GlGeometricTransform : public GL::AbstractInclude, public GL::MultiIncludable<GlGeometricTransform> {
public:
  explicit GlGeometricTransform(const std::string& includeName);
  ~GlGeometricTransform() override;

  /// Sets the uniforms "u_" + prefix + name; uses no texture unit (returns 0).
  int setIncludeArguments(GL::Program& program, const std::string& prefix, int firstTextureUnit = 0) const override = 0;

  /// "IMAGE_TRANSFORM": the define of the default inclusion.
  static std::string defineName();
  /// "TRANSFORM".
  static std::string defineSuffix();
  /// "IMAGE_" + `name` in upper case: the define of an inclusion under `name`.
  static std::string multiIncludeDefine(const std::string& name);
};

}  // namespace Velkaron::US
