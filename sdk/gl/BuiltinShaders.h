#pragma once

#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/GlExport.h"

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace Velkaron::GL {

/// The shader sources an SDK library runs itself, served by the resource system as
/// "<repository>/<name>". They live in the library's folder under shaders/ (sdk/gl/shaders:
/// "VelkaronGL/Fullscreen.vert", ...; sdk/reg/shaders: "VelkaronReg/LC2.frag", ...) and are
/// compiled in by the build function velkaron_builtin_shaders (cmake/EmbedResources.cmake),
/// whose generated source adds the library's table when the library is loaded. They are part
/// of the library's code and hold nothing that needs protecting, so they are stored as plain
/// text. Two libraries may serve the same repository name with different entries.
class VELKARON_GL_EXPORT BuiltinShaders : public Resource::Repository {
public:
  struct Source {
    const char* name;
    std::string_view text;
  };

  /// A table of `sources` served under `repository`, added to the resource system and kept
  /// for the process (programs may be built until the process ends). The texts are not
  /// copied: they are constants of the calling library.
  static const BuiltinShaders& add(std::string repository, std::span<const Source> sources);

  std::string name() const override { return m_repository; }
  bool contains(const std::string_view& name) const override;
  std::optional<ByteBuffer> query(const std::string_view& name) const override;

private:
  BuiltinShaders(std::string repository, std::span<const Source> sources);
  std::string m_repository;
  std::map<std::string, std::string_view, std::less<>> m_sources;
};

}  // namespace Velkaron::GL
