#pragma once

#include "sdk/core/ResourceRepository.h"
#include "sdk/gl/GlExport.h"

#include <map>
#include <string>

namespace Velkaron::GL {

/// The shader sources that the GL library runs itself (rendering a mask into an image, ...),
/// served by the resource system as "VelkaronGL/<name>". They are part of the library's code
/// and hold nothing that needs protecting, so they are stored as plain text.
class VELKARON_GL_EXPORT BuiltinShaders : public Resource::Repository {
public:
  /// The repository, added to the resource system when the library is loaded and kept for
  /// the process.
  static const BuiltinShaders& instance();

  std::string name() const override { return "VelkaronGL"; }
  bool contains(const std::string_view& name) const override;
  std::optional<ByteBuffer> query(const std::string_view& name) const override;

private:
  BuiltinShaders();
  std::map<std::string, std::string, std::less<>> m_sources;
};

}  // namespace Velkaron::GL
