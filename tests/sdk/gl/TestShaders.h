#pragma once

#include "sdk/core/ResourceRepository.h"

#include <map>
#include <string>

namespace Velkaron::Testing {

/// Shader sources served by the resource system under "Test/<name>", held in memory.
class TestShaders : public Resource::Repository {
public:
  /// The repository, registered with the resource system on first use.
  static TestShaders& instance();

  std::string name() const override { return "Test"; }
  bool contains(const std::string_view& name) const override;
  std::optional<ByteBuffer> query(const std::string_view& name) const override;

  /// Adds or replaces the source "Test/<name>" (tests of error paths add their own).
  void set(const std::string& name, std::string source);

private:
  TestShaders();
  std::map<std::string, std::string, std::less<>> m_sources;
};

}  // namespace Velkaron::Testing
