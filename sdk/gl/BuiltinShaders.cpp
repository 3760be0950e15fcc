/*
 * Serves shader texts by name from a table that refers to the caller's constants. Each table is
 * registered with the resource system when it is added and then lives as long as the process, so
 * those constants must stay loaded too.
 */
#include "sdk/gl/BuiltinShaders.h"

namespace Velkaron::GL {

const BuiltinShaders& BuiltinShaders::add(std::string repository, std::span<const Source> sources) {
  // Never destroyed: programs may be built until the process ends.
  const auto* shaders = new BuiltinShaders(std::move(repository), sources);
  Resource::addRepository(shaders);
  return *shaders;
}

BuiltinShaders::BuiltinShaders(std::string repository, std::span<const Source> sources)
  : m_repository(std::move(repository)) {
  // emplace keeps the first entry when a name occurs twice.
  for (const Source& source : sources)
    m_sources.emplace(source.name, source.text);
}

bool BuiltinShaders::contains(const std::string_view& name) const {
  return m_sources.find(name) != m_sources.end();
}

std::optional<ByteBuffer> BuiltinShaders::query(const std::string_view& name) const {
  const auto it = m_sources.find(name);
  if (it == m_sources.end())
    return std::nullopt;
  return ByteBuffer(ByteBufferView(it->second.data(), it->second.size()));
}

}  // namespace Velkaron::GL
