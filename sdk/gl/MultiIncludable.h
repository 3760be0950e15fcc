#pragma once

#include "sdk/core/AsciiText.h"
#include "sdk/gl/GlExport.h"

#include <string>
#include <string_view>

namespace Velkaron::GL {

/// The define a program sees for an include that entered it under `name`: "IMAGE_" followed
/// by the name in upper case ("transform" -> "IMAGE_TRANSFORM", "mask" -> "IMAGE_MASK").
inline std::string multiIncludeDefineFor(std::string_view name) {
  return "IMAGE_" + AsciiText::upper(name);
}

/// The naming side of an include that may enter one program several times (two masks, the
/// transforms of two geometries): each inclusion has a name, which prefixes its uniforms and
/// functions and gives its define (multiIncludeDefineFor). `T` is the include class; it
/// derives from AbstractInclude and from MultiIncludable<T>, passing itself as owner.
template <typename T>
class VELKARON_GL_EXPORT MultiIncludable {
public:
  MultiIncludable(std::string name, T* owner) : m_name(std::move(name)), m_owner(owner) {}
  virtual ~MultiIncludable() = default;
  MultiIncludable(const MultiIncludable&) = delete;
  MultiIncludable& operator=(const MultiIncludable&) = delete;

  /// The name under which the include enters a program unless told otherwise.
  const std::string& multiIncludeName() const { return m_name; }
  T* multiIncludeOwner() const { return m_owner; }

  /// The text that defines the include in a program under its own name, or under `name`
  /// (AbstractInclude::definitionCode with the define of that name).
  std::string programDefinition() const { return programDefinition(m_name); }
  std::string programDefinition(const std::string& name) const {
    return m_owner->AbstractInclude::definitionCode(multiIncludeDefineFor(name), name);
  }

private:
  std::string m_name;
  T* m_owner;
};

}  // namespace Velkaron::GL
