#include "sdk/gl/ProgramCache.h"

#include "sdk/gl/AbstractInclude.h"
#include "sdk/gl/MultiIncludable.h"
#include "sdk/gl/Program.h"

#include <algorithm>
#include <stdexcept>

namespace Velkaron::GL {

ProgramCache::ProgramCache(std::unique_ptr<Program> base, size_t capacity)
  : m_base(std::move(base)), m_capacity(std::max<size_t>(capacity, 1)) {
  if (!m_base)
    throw std::invalid_argument("ProgramCache: no base program");
}

ProgramCache::~ProgramCache() = default;

std::string ProgramCache::variantKey(const std::vector<ProgramInclude>& includes, const std::string& defines) {
  // Separators that cannot occur in resource names, identifiers or define lines' ends keep
  // different lists from producing the same key.
  std::string key;
  for (const ProgramInclude& use : includes) {
    if (!use.include)
      throw std::invalid_argument("ProgramCache: null include");
    key += use.include->includeName() + '\x1f' + use.include->defineName() + '\x1f' + use.name + '\x1e';
  }
  return key + '\x1d' + defines;
}

std::shared_ptr<Program> ProgramCache::getProgram(const std::vector<ProgramInclude>& includes,
                                                  const std::string& defines) {
  const std::string key = variantKey(includes, defines);
  const auto found = std::find_if(m_variants.begin(), m_variants.end(), [&](const Variant& v) { return v.key == key; });
  if (found != m_variants.end()) {
    m_variants.splice(m_variants.begin(), m_variants, found);
    return m_variants.front().program;
  }
  std::shared_ptr<Program> program;
  if (includes.empty() && defines.empty()) {
    program = m_base;
  } else {
    // Caller's defines first so that includes can test them too; then the include code, which
    // must precede the program source that calls it.
    std::string text = defines;
    if (!text.empty() && text.back() != '\n')
      text += '\n';
    for (const ProgramInclude& use : includes)
      text += use.include->definitionCode(multiIncludeDefineFor(use.name), use.name);
    program = m_base->createVariant(text);
  }
  m_variants.push_front(Variant{key, program});
  while (m_variants.size() > m_capacity)
    m_variants.pop_back();
  return program;
}

std::shared_ptr<Program> ProgramCache::getProgram(const std::string& defines) {
  return getProgram(std::vector<ProgramInclude>{}, defines);
}

void ProgramCache::clear() {
  m_variants.clear();
}

}  // namespace Velkaron::GL
