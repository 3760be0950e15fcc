#pragma once

#include "sdk/gl/GlExport.h"
#include "sdk/gl/ProgramCache.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {

class SharedImage;

namespace GL {
class Program;
}

/// The variants of a program for the images it draws: an image brings its GL includes (today
/// its mask's GlMask, under the name "mask"), the caller adds its defines, and the variant for
/// that combination comes from a GL::ProgramCache.
///
/// The program source tests "IMAGE_MASK" and calls mask_maskValue(...) (see GlMask); the caller
/// then sets the include's uniforms with glMask()->setIncludeArguments(*program, "mask", unit),
/// whose return value tells how many texture units it took, and binds its own textures after.
class VELKARON_GL_EXPORT GlProgramIncludeManager {
public:
  /// The inclusion name of an image's mask.
  static constexpr const char* maskName = "mask";

  /// `program` is the base program (see GL::ProgramCache); at most `capacity` variants are
  /// kept. Throws std::invalid_argument for a null program.
  GlProgramIncludeManager(std::unique_ptr<GL::Program> program, size_t capacity = 10);
  ~GlProgramIncludeManager();
  GlProgramIncludeManager(const GlProgramIncludeManager&) = delete;
  GlProgramIncludeManager& operator=(const GlProgramIncludeManager&) = delete;

  /// The includes an image brings: its mask's GL form under maskName when it has one.
  static std::vector<GL::ProgramInclude> includesOf(const SharedImage& image);

  /// The variant for the image's includes (includesOf) plus `extraIncludes` and the define
  /// text. Errors as GL::ProgramCache::getProgram.
  std::shared_ptr<GL::Program> getProgram(const SharedImage& image, const std::string& defines = {},
                                          const std::vector<GL::ProgramInclude>& extraIncludes = {});
  /// The variant for exactly these includes and defines.
  std::shared_ptr<GL::Program> getProgram(const std::vector<GL::ProgramInclude>& includes,
                                          const std::string& defines = {});

  GL::ProgramCache& cache() { return m_cache; }
  const GL::ProgramCache& cache() const { return m_cache; }

private:
  GL::ProgramCache m_cache;
};

}  // namespace Velkaron
