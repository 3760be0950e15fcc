/*
 * Turns GLSL sources held as resources into linked programs and feeds them uniforms, textures and
 * buffers. Source text is first assembled with its includes and defines, then compiled per stage
 * and linked; a failure at any of these steps throws with the shader names in the message. A
 * finished program keeps its source names and defines, from which variants are rebuilt. Uniform
 * locations, texture units, image units and storage bindings are handed out by name on first use
 * and remembered, so later calls for the same name reuse them. Building needs a current GL
 * context.
 */
#include "sdk/gl/Program.h"

#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/Buffer.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ErrorCheck.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/Sampler.h"
#include "sdk/gl/Texture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Velkaron::GL {

namespace {

// A shader's text with its includes resolved, and the resources it was made of, indexed by
// their GLSL source-string numbers as the #line directives give them (the main file is 0).
struct AssembledSource {
  std::string text;
  std::vector<std::string> files;
};

// Builds the text by appending to one shared result while it walks the includes depth first. Each
// instance serves a single shader, because the set of included names and the file numbers hold for
// one source only.
class SourceAssembler {
public:
  static AssembledSource assemble(const std::string& name, const std::string& defines) {
    SourceAssembler assembler(defines);
    assembler.m_result.files.push_back(name);
    // The main file counts as included from the start, so an include that names it again is
    // skipped instead of recursing.
    assembler.m_included.insert(name);
    assembler.append(name, fetch(name, name), 0);
    return std::move(assembler.m_result);
  }

private:
  explicit SourceAssembler(std::string defines) : m_defines(std::move(defines)) {
    // The defines are followed directly by a #line directive, which has to start on a line of its
    // own.
    if (!m_defines.empty() && m_defines.back() != '\n')
      m_defines += '\n';
  }

  // Equal names mean the main shader itself is being fetched. A file that includes itself does not
  // get here, since append() finds its name already taken.
  static std::string fetch(const std::string& name, const std::string& requestedBy) {
    if (auto text = Resource::queryText(name))
      return std::move(*text);
    if (name == requestedBy)
      throw std::runtime_error(fmt::format("Shader \"{}\" is not in the resource system", name));
    throw std::runtime_error(
        fmt::format("Shader \"{}\": its include \"{}\" is not in the resource system", requestedBy, name));
  }

  void append(const std::string& name, const std::string& text, size_t fileNumber) {
    static const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)"\s*(//.*)?$)re");
    static const std::regex versionLine(R"(^\s*#\s*version\b.*$)");
    static const std::regex anyVersion(R"((^|\n)\s*#\s*version\b)");
    const bool isMain = fileNumber == 0;
    // Only the main file places the defines; for an include they count as placed, so its lines are
    // copied without looking for a version.
    bool definesPlaced = !isMain;
    if (isMain && !std::regex_search(text, anyVersion)) {
      // Without a #version line the defines open the source.
      m_result.text += m_defines + "#line 1 0\n";
      definesPlaced = true;
    }
    std::istringstream lines(text);
    std::string line;
    for (size_t number = 1; std::getline(lines, line); ++number) {
      // Text with CRLF line ends keeps the '\r' after getline; it is dropped so that the patterns
      // and the output see plain lines.
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      std::smatch match;
      if (!definesPlaced && std::regex_match(line, versionLine)) {
        m_result.text += line + '\n' + m_defines + fmt::format("#line {} {}\n", number + 1, fileNumber);
        definesPlaced = true;
      } else if (std::regex_match(line, match, includeLine)) {
        const std::string included = match[1].str();
        // Entering the name before its text is expanded is what stops circular includes. The one
        // comment line written in place of a repeated include keeps the line count right without a
        // #line directive.
        if (!m_included.insert(included).second) {
          m_result.text += "// already included: " + included + '\n';
          continue;
        }
        const std::string includedText = fetch(included, name);
        // Taken before the push, so it equals the index the file gets in the list. It is kept in a
        // local because nested includes lengthen the list during the recursion.
        const size_t includedNumber = m_result.files.size();
        m_result.files.push_back(included);
        m_result.text += fmt::format("#line 1 {}\n", includedNumber);
        append(included, includedText, includedNumber);
        m_result.text += fmt::format("#line {} {}\n", number + 1, fileNumber);
      } else {
        m_result.text += line + '\n';
      }
    }
  }

  std::string m_defines;
  AssembledSource m_result;
  std::set<std::string> m_included;
};

// Maps the file numbers in the driver's messages back to names, for example (files: 0 = "A", 1 =
// "B").
std::string legend(const std::vector<std::string>& files) {
  std::string text = "(files: ";
  for (size_t i = 0; i < files.size(); ++i)
    text += fmt::format("{}{} = \"{}\"", i ? ", " : "", i, files[i]);
  return text + ")";
}

// The info log of a shader (glGetShaderiv, glGetShaderInfoLog) or a program (glGetProgramiv,
// glGetProgramInfoLog), without trailing blanks.
std::string infoLog(GLuint object, void (*getiv)(GLuint, GLenum, GLint*),
                    void (*getLog)(GLuint, GLsizei, GLsizei*, GLchar*)) {
  GLint length = 0;
  getiv(object, GL_INFO_LOG_LENGTH, &length);
  // The reported length counts the terminating null and is 0 when there is no log; at least one
  // byte is kept so that the result is an empty string then.
  std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
  getLog(object, std::max(length, 1), nullptr, log.data());
  log.resize(std::strlen(log.c_str()));
  while (!log.empty() && (log.back() == '\n' || log.back() == ' '))
    log.pop_back();
  return log;
}

// Owns a shader object until the program is linked.
struct Shader {
  GLuint id = 0;
  Shader() = default;
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;
  ~Shader() {
    if (id)
      glDeleteShader(id);
  }
};

// The id is stored in the caller's object as soon as it exists, so a throw on a failed compile
// still deletes the shader there.
void compile(Shader& shader, GLenum stage, const std::string& name, const std::string& defines) {
  const AssembledSource source = SourceAssembler::assemble(name, defines);
  shader.id = glCreateShader(stage);
  if (!shader.id)
    throw std::runtime_error(fmt::format("Shader \"{}\": the driver made no shader object", name));
  const char* text = source.text.c_str();
  glShaderSource(shader.id, 1, &text, nullptr);
  glCompileShader(shader.id);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader.id, GL_COMPILE_STATUS, &ok);
  if (!ok)
    throw std::runtime_error(
        fmt::format("Compiling shader \"{}\" failed:\n{}\n{}", name,
                    infoLog(shader.id, glGetShaderiv, glGetShaderInfoLog), legend(source.files)));
}

GLuint link(const std::vector<const Shader*>& shaders, const std::string& name) {
  const GLuint program = glCreateProgram();
  for (const Shader* shader : shaders)
    glAttachShader(program, shader->id);
  glLinkProgram(program);
  // Detaching, whether or not linking worked, lets the shaders really go when their owners delete
  // them; a shader still attached would only be marked for deletion.
  for (const Shader* shader : shaders)
    glDetachShader(program, shader->id);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    // The log has to be read before the program is deleted, as it goes with the program.
    const std::string log = infoLog(program, glGetProgramiv, glGetProgramInfoLog);
    glDeleteProgram(program);
    throw std::runtime_error(fmt::format("Linking program {} failed:\n{}", name, log));
  }
  return program;
}

}  // namespace

std::unique_ptr<Program> Program::createVertexFragment(const std::string& vertexName, const std::string& fragmentName,
                                                       const std::string& defines, int compilation) {
  if (compilation != compileNow)
    throw std::invalid_argument(fmt::format("Program: compilation mode {} is not known (1 builds at once)", compilation));
  requireCurrentContext("Program creation");
  // Both live to the end of the function, past linking, and are deleted on each way out, also when
  // the second one fails to compile.
  Shader vertex, fragment;
  compile(vertex, GL_VERTEX_SHADER, vertexName, defines);
  compile(fragment, GL_FRAGMENT_SHADER, fragmentName, defines);
  const std::string name = fmt::format("\"{}\" + \"{}\"", vertexName, fragmentName);
  return std::unique_ptr<Program>(
      new Program(link({&vertex, &fragment}, name), name, Sources{vertexName, fragmentName, {}}, defines));
}

std::unique_ptr<Program> Program::createCompute(const std::string& name, const std::string& defines) {
  requireCurrentContext("Program creation");
  // The version is held as major times ten plus minor, so 4.3 is 43 and a 4.2 context is refused.
  if (ContextManager::get().glVersion() < 43)
    throw std::runtime_error(fmt::format("Compute shader \"{}\" needs OpenGL 4.3", name));
  Shader compute;
  compile(compute, GL_COMPUTE_SHADER, name, defines);
  const std::string quoted = fmt::format("\"{}\"", name);
  return std::unique_ptr<Program>(new Program(link({&compute}, quoted), quoted, Sources{{}, {}, name}, defines));
}

// The new program stores the joined text as its own defines, so a variant made from a variant puts
// its extra lines in front of both. The added newline keeps the last extra line from running into
// the first own one.
std::unique_ptr<Program> Program::createVariant(const std::string& extraDefines) const {
  std::string defines = extraDefines;
  if (!defines.empty() && defines.back() != '\n')
    defines += '\n';
  defines += m_defines;
  if (!m_sources.compute.empty())
    return createCompute(m_sources.compute, defines);
  return createVertexFragment(m_sources.vertex, m_sources.fragment, defines);
}

Program::~Program() {
  // Deleting is a GL call and needs a current context; without one it is skipped.
  if (m_id && ContextManager::hasCurrentContext())
    glDeleteProgram(m_id);
}

void Program::enable() const {
  glUseProgram(m_id);
}

void Program::disable() const {
  glUseProgram(0);
}

// Locations are fixed once a program is linked, so they can be cached for its lifetime. A missing
// name is cached too, as -1, and costs one query.
GLint Program::uniformLocation(const std::string& name) {
  if (const auto it = m_locations.find(name); it != m_locations.end())
    return it->second;
  const GLint location = glGetUniformLocation(m_id, name.c_str());
  m_locations.emplace(name, location);
  return location;
}

void Program::setArgument(const std::string& name, int value) {
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniform1i(m_id, location, value);
}

void Program::setArgument(const std::string& name, float value) {
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniform1f(m_id, location, value);
}

void Program::setArgument(const std::string& name, double value) {
  setArgument(name, static_cast<float>(value));
}

// GL has no uniform call for bools; an int of 0 or 1 is accepted for them.
void Program::setArgument(const std::string& name, bool value) {
  setArgument(name, value ? 1 : 0);
}

void Program::setArgument(const std::string& name, const Eigen::Vector2f& value) {
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniform2fv(m_id, location, 1, value.data());
}

void Program::setArgument(const std::string& name, const Eigen::Vector3f& value) {
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniform3fv(m_id, location, 1, value.data());
}

void Program::setArgument(const std::string& name, const Eigen::Vector4f& value) {
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniform4fv(m_id, location, 1, value.data());
}

void Program::setArgument(const std::string& name, const Eigen::Vector2d& value) {
  setArgument(name, Eigen::Vector2f(value.cast<float>()));
}

void Program::setArgument(const std::string& name, const Eigen::Vector3d& value) {
  setArgument(name, Eigen::Vector3f(value.cast<float>()));
}

void Program::setArgument(const std::string& name, const Eigen::Vector4d& value) {
  setArgument(name, Eigen::Vector4f(value.cast<float>()));
}

void Program::setArgument(const std::string& name, const Eigen::Vector2i& value) {
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniform2iv(m_id, location, 1, value.data());
}

void Program::setArgument(const std::string& name, const Eigen::Vector3i& value) {
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniform3iv(m_id, location, 1, value.data());
}

void Program::setArgument(const std::string& name, const Eigen::Vector4i& value) {
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniform4iv(m_id, location, 1, value.data());
}

// Eigen stores column by column, as GL expects without transposing.
void Program::setArgument(const std::string& name, const Eigen::Matrix3d& value) {
  const Eigen::Matrix3f single = value.cast<float>();
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniformMatrix3fv(m_id, location, 1, GL_FALSE, single.data());
}

void Program::setArgument(const std::string& name, const Eigen::Matrix4f& value) {
  if (const GLint location = uniformLocation(name); location >= 0)
    glProgramUniformMatrix4fv(m_id, location, 1, GL_FALSE, value.data());
}

void Program::setArgument(const std::string& name, const Eigen::Matrix4d& value) {
  setArgument(name, Eigen::Matrix4f(value.cast<float>()));
}

// The unit follows from how many names hold one: with 32 units the first name gets 31, the second
// 30. This stays free of duplicates because names are dropped only all together, in
// unbindImages().
int Program::imageUnit(const std::string& name) {
  if (const auto it = m_imageUnits.find(name); it != m_imageUnits.end())
    return it->second;
  GLint units = 0;
  glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &units);
  const int unit = units - 1 - static_cast<int>(m_imageUnits.size());
  // Counting down from the top never meets the low units of includes and callers in
  // practice; running out entirely is a caller's bug worth a clear message.
  if (unit < 0)
    throw std::runtime_error(fmt::format("Program {}: no texture unit left for image argument \"{}\"", m_name, name));
  m_imageUnits.emplace(name, unit);
  return unit;
}

int Program::setArgument(const std::string& name, const Texture& texture) {
  const int unit = imageUnit(name);
  texture.bind(unit);
  // The sampler uniform takes the unit number as an int, not the texture's id.
  setArgument(name, unit);
  return unit;
}

int Program::setArgument(const std::string& name, const GlImage& image) {
  const int unit = imageUnit(name);
  image.bind(unit);
  setArgument(name, unit);
  return unit;
}

int Program::setArgument(const std::string& name, const Texture& texture, const Sampler& sampler) {
  const int unit = setArgument(name, texture);
  // A sampler object on a unit overrides the filter and wrap settings of the texture bound there.
  sampler.bind(unit);
  return unit;
}

int Program::setArgument(const std::string& name, const GlImage& image, const Sampler& sampler) {
  const int unit = setArgument(name, image);
  sampler.bind(unit);
  return unit;
}

// The block's binding point is program state and is set once, while the buffer on that point is
// context state and is bound on each call. Since each program counts from 0, another program's
// call can replace the buffer on the same point.
bool Program::bindBuffer(const std::string& blockName, const Buffer& buffer) {
  const GLuint index = glGetProgramResourceIndex(m_id, GL_SHADER_STORAGE_BLOCK, blockName.c_str());
  if (index == GL_INVALID_INDEX)
    return false;
  auto it = m_blockBindings.find(blockName);
  if (it == m_blockBindings.end()) {
    GLint maxBindings = 0;
    glGetIntegerv(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS, &maxBindings);
    const auto binding = static_cast<GLuint>(m_blockBindings.size());
    // Checked before the name is stored, so a failed call leaves no entry behind.
    if (static_cast<GLint>(binding) >= maxBindings)
      throw std::runtime_error(fmt::format("Program {}: no storage binding left for block \"{}\"", m_name, blockName));
    glShaderStorageBlockBinding(m_id, index, binding);
    it = m_blockBindings.emplace(blockName, binding).first;
  }
  buffer.bindBase(it->second, GL_SHADER_STORAGE_BUFFER);
  return true;
}

// Walks the recorded names, so units that callers bound themselves are left as they are. Storage
// buffers stay bound.
void Program::unbindImages(bool resetUnits) {
  for (const auto& [name, unit] : m_imageUnits) {
    glBindTextureUnit(static_cast<GLuint>(unit), 0);
    glBindSampler(static_cast<GLuint>(unit), 0);
  }
  // Texture 0 detaches the image; the format is unused then but must still be one that GL accepts.
  for (const auto& [name, unit] : m_imageBindings)
    glBindImageTexture(static_cast<GLuint>(unit), 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R8);
  // Image units are forgotten whatever resetUnits says, so bindImage() counts from 0 again.
  m_imageBindings.clear();
  if (resetUnits)
    m_imageUnits.clear();
}

int Program::bindImage(const std::string& name, const Texture& texture, GLenum access) {
  auto it = m_imageBindings.find(name);
  if (it == m_imageBindings.end()) {
    GLint units = 0;
    glGetIntegerv(GL_MAX_IMAGE_UNITS, &units);
    const int unit = static_cast<int>(m_imageBindings.size());
    if (unit >= units)
      throw std::runtime_error(fmt::format("Program {}: no image unit left for \"{}\"", m_name, name));
    it = m_imageBindings.emplace(name, unit).first;
  }
  // A plain 2D texture has one layer to bind; for other targets the layered flag attaches the
  // whole level, and the layer argument of 0 is ignored.
  const GLboolean layered = texture.target() == GL_TEXTURE_2D ? GL_FALSE : GL_TRUE;
  glBindImageTexture(static_cast<GLuint>(it->second), texture.id(), 0, layered, 0, access, texture.internalFormat());
  setArgument(name, it->second);
  return it->second;
}

// All three axes are checked before anything is dispatched, so a bad count on the last axis starts
// no work. A count of 0 throws here, although GL itself would take it as nothing to do.
void Program::dispatchCompute(const Eigen::Vector3i& workGroups) const {
  for (int axis = 0; axis < 3; ++axis) {
    GLint limit = 0;
    glGetIntegeri_v(GL_MAX_COMPUTE_WORK_GROUP_COUNT, static_cast<GLuint>(axis), &limit);
    if (workGroups[axis] < 1 || workGroups[axis] > limit)
      throw std::invalid_argument(fmt::format("Program {}: work group count {} on axis {} outside 1..{}", m_name,
                                              workGroups[axis], axis, limit));
  }
  glDispatchCompute(static_cast<GLuint>(workGroups.x()), static_cast<GLuint>(workGroups.y()),
                    static_cast<GLuint>(workGroups.z()));
}

// Acts on the context, not on one program. It belongs between the command that writes and the one
// that reads, with bits that name how the data is read next.
void memoryBarrier(GLbitfield barriers) { glMemoryBarrier(barriers); }

}  // namespace Velkaron::GL
