#pragma once

#include "sdk/gl/GlExport.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron::GL {

class AbstractInclude;
class Program;

/// One include entering a program variant: the include object and the name it enters under
/// (its define is multiIncludeDefineFor(name) for MultiIncludable includes, see
/// ProgramCache::getProgram).
struct VELKARON_GL_EXPORT ProgramInclude {
  const AbstractInclude* include = nullptr;
  std::string name;
};

/// Variants of one program: the same shader sources built with different includes and
/// defines, each built once and kept for reuse.
///
/// A variant is identified by its include list (each include's resource name, define and
/// inclusion name, in order) and its define text; two include objects of the same kind (two
/// fan masks of different geometries) share a variant, since what tells them apart are the
/// uniforms that their setIncludeArguments() sets. At most `capacity` variants are kept; asking
/// for one more drops the least recently used. Variants are handed out as shared pointers,
/// so one that is dropped while a caller still holds it lives until the caller lets go.
class VELKARON_GL_EXPORT ProgramCache {
public:
  /// `base` gives the shader sources and the defines every variant keeps; it is the variant
  /// without includes and without extra defines. `capacity` below 1 counts as 1.
  /// Throws std::invalid_argument for a null base.
  ProgramCache(std::unique_ptr<Program> base, size_t capacity = 10);
  ~ProgramCache();
  ProgramCache(const ProgramCache&) = delete;
  ProgramCache& operator=(const ProgramCache&) = delete;

  /// The variant with these includes and this define text, built on first request: its
  /// defines are `defines`, then each include's definition code under its name
  /// (AbstractInclude::definitionCode with define multiIncludeDefineFor(name)), then the
  /// base's. Throws
  /// what Program::createVariant and AbstractInclude::definitionCode throw (the failed
  /// variant is not kept, and is tried again on the next request); std::invalid_argument
  /// for a null include.
  std::shared_ptr<Program> getProgram(const std::vector<ProgramInclude>& includes, const std::string& defines = {});
  /// The variant without includes.
  std::shared_ptr<Program> getProgram(const std::string& defines = {});

  const Program& base() const { return *m_base; }
  size_t capacity() const { return m_capacity; }
  /// Variants kept now.
  size_t size() const { return m_variants.size(); }
  /// Drops every variant.
  void clear();

  /// The key that identifies a variant (exposed for diagnostics and tests).
  static std::string variantKey(const std::vector<ProgramInclude>& includes, const std::string& defines);

private:
  struct Variant {
    std::string key;
    std::shared_ptr<Program> program;
  };

  std::shared_ptr<Program> m_base;
  size_t m_capacity;
  std::list<Variant> m_variants;  // most recently used first
};

}  // namespace Velkaron::GL
