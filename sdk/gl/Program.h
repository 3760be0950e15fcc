#pragma once

#include "sdk/gl/OpenGL.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <unordered_map>

namespace Velkaron::GL {

/// A linked GLSL program built from shader sources served by the resource system.
///
/// Sources are fetched by resource name (Resource::queryText). Before compiling, a line
/// `#include "Name"` is replaced by the resource "Name", recursively; every resource enters a
/// program at most once, so repeated and circular includes are harmless. The define text (lines
/// such as "#define NEAREST\n") is inserted right after the `#version` line of the main source.
/// `#line` directives keep the driver's line numbers true to each file; its messages number
/// the files as listed at the end of the error.
class Program {
public:
  /// Builds a program of a vertex and a fragment shader. Throws std::runtime_error naming the
  /// shader when a source or include is missing, when compiling fails (with the driver's log)
  /// or when linking fails; std::runtime_error also without a current context.
  static std::unique_ptr<Program> createVertexFragment(const std::string& vertexName, const std::string& fragmentName,
                                                       const std::string& defines = {});
  /// Builds a compute program (OpenGL 4.3); errors as createVertexFragment().
  static std::unique_ptr<Program> createCompute(const std::string& name, const std::string& defines = {});

  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  GLuint id() const { return m_id; }
  /// The shader names, as errors quote them.
  const std::string& name() const { return m_name; }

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

private:
  Program(GLuint id, std::string name) : m_id(id), m_name(std::move(name)) {}
  /// Location of the uniform `name`, -1 when it is not an active uniform.
  GLint uniformLocation(const std::string& name);

  GLuint m_id = 0;
  std::string m_name;
  std::unordered_map<std::string, GLint> m_locations;
};

}  // namespace Velkaron::GL
