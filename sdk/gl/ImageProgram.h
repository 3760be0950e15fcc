#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/Program.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron {
class GlImage;
}

namespace Velkaron::GL {

class AbstractInclude;
class ProgramCache;

/// A fragment program that computes an image pixel by pixel: compute() draws the full-viewport
/// square ("VelkaronGL/Fullscreen.vert") once per layer of the output, with the output layer
/// as the only colour attachment and the viewport on its pixels.
///
/// The fragment shader sees the pixel's centre in gl_FragCoord.xy (pixel (x, y) at
/// (x + 0.5, y + 0.5)) and the layer index in the float uniform "u_slice" (0 for a 2D
/// output). Blending and depth testing are off while it runs; the GL state it touches is put
/// back afterwards.
///
/// Includes (masks, geometric transforms) enter as their program definitions under a name:
/// addIncludeDefinition() makes the program in use the variant of the same sources built with
/// the definitions of every include added so far (define "IMAGE_" + upper-case name, then the
/// include's code). The fragment source tests those defines, so it also builds without them.
/// Variants are built once and kept; only the definition text is kept, not the include
/// objects, which callers may destroy after adding them. Uniforms of an include are then set
/// with its setIncludeArguments on program().
class VELKARON_GL_EXPORT ImageProgram {
public:
  /// Builds the program without includes; throws what Program::createVertexFragment throws.
  explicit ImageProgram(const std::string& fragmentName, const std::string& defines = {});
  ~ImageProgram();
  ImageProgram(const ImageProgram&) = delete;
  ImageProgram& operator=(const ImageProgram&) = delete;

  /// The program in use (the variant of the current includes), for its arguments.
  Program& program() { return *m_current; }
  void enable() const { m_current->enable(); }
  void disable() const { m_current->disable(); }

  /// Adds `include` under `name`, replacing an include added under the same name, and makes
  /// the matching variant the program in use (enabled when the previous one was). Returns
  /// false, with the includes as they were, when the include's source is missing or the
  /// variant does not build; `error` (when given) receives the reason.
  bool addIncludeDefinition(const AbstractInclude& include, const std::string& name, std::string* error = nullptr);
  /// Drops the include of that name (nothing when there is none); throws when the variant
  /// without it does not build (a source whose other includes need the dropped one).
  void removeIncludeDefinition(const std::string& name);
  /// Back to the program without includes.
  void clearIncludeDefinitions();
  /// Names of the includes in the program in use, in the order they were added.
  std::vector<std::string> includeNames() const;

  /// Writes every pixel of every layer of `output` (a 2D or 3D GlImage). Throws
  /// std::runtime_error when the output cannot be rendered to.
  void compute(GlImage& output);

private:
  using Definitions = std::vector<std::pair<std::string, std::string>>;  // name, code
  /// Makes the variant of `definitions` current; throws when it does not build.
  void select(Definitions definitions);

  std::unique_ptr<ProgramCache> m_variants;
  Definitions m_definitions;
  std::shared_ptr<Program> m_current;
};

}  // namespace Velkaron::GL
