#pragma once

#include "sdk/gl/GlExport.h"

#include <string>

namespace Velkaron::GL {

class Program;

/// A piece of GLSL that a program takes in without knowing which concrete one it is: a mask,
/// a geometric transform, ... The program's own source calls the functions of a contract
/// (for example "transform_frameToPrescan") and tests the include's define; the include
/// object chooses the GLSL (a resource) and fills its uniforms.
///
/// One include may enter a program several times under different names (see
/// MultiIncludable). So that the copies do not clash, an include source writes every
/// identifier that belongs to one inclusion with the placeholder INCLUDE_NAME
/// ("uniform vec2 INCLUDE_NAMEOffset;", "vec2 INCLUDE_NAME_map(vec2 p)"), which
/// includeCodeSubstitution() replaces by the name. A source without the placeholder can enter
/// a program only once. An include source has no #version line and includes nothing itself:
/// it is placed after the program's #version line as it stands.
class VELKARON_GL_EXPORT AbstractInclude {
public:
  /// `defineName` is the macro a program sees when the include is present; `includeName`
  /// the resource name of its GLSL source ("VelkaronUS/FanMask.glh").
  AbstractInclude(std::string defineName, std::string includeName);
  virtual ~AbstractInclude();

  const std::string& defineName() const { return m_defineName; }
  const std::string& includeName() const { return m_includeName; }

  /// The source `code` as it enters a program under `name`: every INCLUDE_NAME replaced by
  /// `name`.
  virtual std::string includeCodeSubstitution(const std::string& code, const std::string& name) const;

  /// The text that makes the include available to a program under `name`: the line
  /// "#define <define>" followed by the include's substituted source. It goes into the
  /// defines argument of Program::createVertexFragment or Program::createCompute (texts of
  /// several includes are simply joined), so the code precedes the program's own source.
  /// Throws std::runtime_error when the source is not in the resource system or `name` is not
  /// a GLSL identifier.
  std::string definitionCode(const std::string& define, const std::string& name) const;

  /// Sets the include's uniforms on `program`, each named after `prefix` as the concrete
  /// include documents, and binds its textures to the units from `firstTextureUnit` on.
  /// Returns the number of texture units it used. Overrides repeat the default argument, so
  /// that callers holding the concrete class may leave it out too.
  virtual int setIncludeArguments(Program& program, const std::string& prefix, int firstTextureUnit = 0) const = 0;

  /// The text that include sources write in place of the inclusion's name.
  static constexpr const char* namePlaceholder = "INCLUDE_NAME";

private:
  std::string m_defineName;
  std::string m_includeName;
};

}  // namespace Velkaron::GL
