#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/OpenGL.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

namespace Velkaron {
class GlImage;
}

namespace Velkaron::GL {

class Buffer;
class Sampler;
class Texture;

/// A linked GLSL program built from shader sources served by the resource system.
///
/// Sources are fetched by resource name (Resource::queryText). Before compiling, a line
/// `#include "Name"` is replaced by the resource "Name", recursively; every resource enters a
/// program at most once, so repeated and circular includes are harmless. The define text (lines
/// such as "#define NEAREST\n") is inserted right after the `#version` line of the main source.
/// `#line` directives keep the driver's line numbers true to each file; its messages number
/// the files as listed at the end of the error.
///
/// Texture units. setArgument(name, image) binds the image on a unit of the program's own:
/// the first such name gets the highest unit of the context (GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS
/// - 1), the next one the unit below, and a name keeps its unit until unbindImages(true).
/// Counting from the top keeps these units clear of the low units that includes
/// (AbstractInclude::setIncludeArguments from 0 on) and callers passing unit numbers as int
/// arguments use. Storage blocks named in bindBuffer() likewise get binding points of their
/// own, from 0 on, per program.
class VELKARON_GL_EXPORT Program {
public:
  /// How createVertexFragment() builds: 1 compiles and links at once (the only mode).
  static constexpr int compileNow = 1;

  /// Builds a program of a vertex and a fragment shader. Throws std::runtime_error naming the
  /// shader when a source or include is missing, when compiling fails (with the driver's log)
  /// or when linking fails; std::runtime_error also without a current context.
  /// `compilation` must be compileNow (std::invalid_argument otherwise).
  static std::unique_ptr<Program> createVertexFragment(const std::string& vertexName, const std::string& fragmentName,
                                                       const std::string& defines = {}, int compilation = compileNow);
  /// Builds a compute program (OpenGL 4.3); errors as createVertexFragment().
  static std::unique_ptr<Program> createCompute(const std::string& name, const std::string& defines = {});

  /// A new program of the same shader sources, built with `extraDefines` placed before this
  /// program's own defines. Errors as createVertexFragment(). Program variants
  /// (GL::ProgramCache) are made this way.
  std::unique_ptr<Program> createVariant(const std::string& extraDefines) const;

  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  GLuint id() const { return m_id; }
  /// The shader names, as errors quote them.
  const std::string& name() const { return m_name; }
  /// The define text the program was built with.
  const std::string& defines() const { return m_defines; }

  /// Makes this the program in use / makes no program in use.
  void enable() const;
  void disable() const;

  /// Sets the uniform `name`, whether the program is in use or not. A name that is no active
  /// uniform of the program (absent, or optimised away) is ignored. Doubles are passed as floats.
  void setArgument(const std::string& name, int value);
  void setArgument(const std::string& name, float value);
  void setArgument(const std::string& name, double value);
  void setArgument(const std::string& name, bool value);
  void setArgument(const std::string& name, const Eigen::Vector2f& value);
  void setArgument(const std::string& name, const Eigen::Vector3f& value);
  void setArgument(const std::string& name, const Eigen::Vector4f& value);
  void setArgument(const std::string& name, const Eigen::Vector2d& value);
  void setArgument(const std::string& name, const Eigen::Vector3d& value);
  void setArgument(const std::string& name, const Eigen::Vector4d& value);
  void setArgument(const std::string& name, const Eigen::Vector2i& value);
  void setArgument(const std::string& name, const Eigen::Vector3i& value);
  void setArgument(const std::string& name, const Eigen::Vector4i& value);
  void setArgument(const std::string& name, const Eigen::Matrix3d& value);
  void setArgument(const std::string& name, const Eigen::Matrix4f& value);
  void setArgument(const std::string& name, const Eigen::Matrix4d& value);

  /// Binds `image` on the texture unit of `name` (see the class comment) and sets the sampler
  /// uniform `name` to that unit. Returns the unit. A name that is no active uniform still
  /// gets its unit and binding, so the call is harmless when the shader optimised it away.
  int setArgument(const std::string& name, const GlImage& image);
  /// The same with a texture, and with a sampler bound on the same unit.
  int setArgument(const std::string& name, const Texture& texture);
  int setArgument(const std::string& name, const Texture& texture, const Sampler& sampler);
  int setArgument(const std::string& name, const GlImage& image, const Sampler& sampler);

  /// Binds `buffer` to the shader storage block `blockName` at a binding point of the
  /// block's own. Returns false (binding nothing) when the program has no active storage
  /// block of that name.
  bool bindBuffer(const std::string& blockName, const Buffer& buffer);

  /// Binds all layers of level 0 of `texture` as the image uniform `name` (image2D/image3D
  /// in the shader, whose format qualifier must match the texture's internal format) with
  /// `access` GL_READ_ONLY, GL_WRITE_ONLY or GL_READ_WRITE. Image units are the program's
  /// own, counted per name from 0. Returns the unit; unbindImages() releases them too.
  int bindImage(const std::string& name, const Texture& texture, GLenum access);
  /// Runs the compute program (enabled by the caller) on that many work groups. Throws
  /// std::invalid_argument for a count below 1 or above the context's limit.
  void dispatchCompute(const Eigen::Vector3i& workGroups) const;

  /// Unbinds the textures and samplers that setArgument(name, image/texture) bound. With
  /// `resetUnits` the names forget their units, so the next image argument starts again at
  /// the highest unit; otherwise each name keeps its unit.
  void unbindImages(bool resetUnits = true);

private:
  struct Sources {
    std::string vertex, fragment, compute;
  };
  Program(GLuint id, std::string name, Sources sources, std::string defines)
    : m_id(id), m_name(std::move(name)), m_sources(std::move(sources)), m_defines(std::move(defines)) {}
  /// Location of the uniform `name`, -1 when it is not an active uniform.
  GLint uniformLocation(const std::string& name);
  /// The unit assigned to the image argument `name`, assigning the next free one.
  int imageUnit(const std::string& name);

  GLuint m_id = 0;
  std::string m_name;
  Sources m_sources;
  std::string m_defines;
  std::unordered_map<std::string, GLint> m_locations;
  std::map<std::string, int> m_imageUnits;
  std::map<std::string, int> m_imageBindings;  // image load/store units of bindImage
  std::map<std::string, GLuint> m_blockBindings;
};

/// Makes writes of shaders (image stores, storage buffers) visible to what follows, for the
/// given barrier bits (default: all).
VELKARON_GL_EXPORT void memoryBarrier(GLbitfield barriers = GL_ALL_BARRIER_BITS);

}  // namespace Velkaron::GL
