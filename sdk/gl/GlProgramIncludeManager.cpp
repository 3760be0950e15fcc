/*
 * Picks the program variant that suits an image by collecting the GL includes the image brings,
 * adding the caller's own, and asking the cache for that combination. Both getProgram() overloads
 * end in the same cache, so they share its variants and capacity.
 */
#include "sdk/gl/GlProgramIncludeManager.h"

#include "sdk/gl/GlMask.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"

#include <stdexcept>

namespace Velkaron {

GlProgramIncludeManager::GlProgramIncludeManager(std::unique_ptr<GL::Program> program, size_t capacity)
  : m_cache(std::move(program), capacity) {}

GlProgramIncludeManager::~GlProgramIncludeManager() = default;

std::vector<GL::ProgramInclude> GlProgramIncludeManager::includesOf(const SharedImage& image) {
  std::vector<GL::ProgramInclude> includes;
  // An image without a mask, or with a mask that has no GL form, yields an empty list rather than
  // an error.
  if (const Mask* mask = image.mask())
    if (const GlMask* glMask = mask->glMask())
      includes.push_back({glMask, maskName});
  return includes;
}

std::shared_ptr<GL::Program> GlProgramIncludeManager::getProgram(const SharedImage& image, const std::string& defines,
                                                                 const std::vector<GL::ProgramInclude>& extraIncludes) {
  std::vector<GL::ProgramInclude> includes = includesOf(image);
  // The image's includes come first and the caller's follow in their given order.
  includes.insert(includes.end(), extraIncludes.begin(), extraIncludes.end());
  return m_cache.getProgram(includes, defines);
}

std::shared_ptr<GL::Program> GlProgramIncludeManager::getProgram(const std::vector<GL::ProgramInclude>& includes,
                                                                 const std::string& defines) {
  return m_cache.getProgram(includes, defines);
}

}  // namespace Velkaron
