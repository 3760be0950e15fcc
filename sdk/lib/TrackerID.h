#pragma once

#include "sdk/lib/LibExport.h"

#include <string>

namespace Velkaron {

/// Identity of the tracker that recorded a tracking sequence: an id (unique per source,
/// e.g. a port or a serial number), the kind of source ("PLUS", "Model", ...) and a name
/// for people. Probe calibrations are keyed by the id.
class VELKARON_LIB_EXPORT TrackerID {
public:
  TrackerID() = default;
  /// A tracker known only by its id.
  explicit TrackerID(std::string id) : m_id(std::move(id)) {}
  TrackerID(std::string id, std::string type, std::string name)
      : m_id(std::move(id)), m_type(std::move(type)), m_name(std::move(name)) {}

  const std::string& ID() const { return m_id; }
  const std::string& type() const { return m_type; }
  /// The name; the id when no name was given.
  const std::string& name() const { return m_name.empty() ? m_id : m_name; }
  /// Whether the tracker was given a name of its own (name() then differs from the id's fallback).
  bool hasName() const { return !m_name.empty(); }
  bool empty() const { return m_id.empty() && m_type.empty() && m_name.empty(); }

  bool operator==(const TrackerID&) const = default;

private:
  std::string m_id;
  std::string m_type;
  std::string m_name;
};

}  // namespace Velkaron
