#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/lib/LibExport.h"

#include <memory>
#include <string>

namespace Velkaron {

/// A piece of information attached to a data item or to one of its frames (metadata, a
/// frame geometry, display options). Components are stored and restored through their
/// configuration under their id.
class VELKARON_LIB_EXPORT DataComponent : public Configurable {
public:
  DataComponent() = default;
  /// Copies nothing of the base: registered parameters belong to the object that made them.
  DataComponent(const DataComponent&) : Configurable() {}
  DataComponent& operator=(const DataComponent&) { return *this; }
  ~DataComponent() override;

  /// The id under which the component is stored and registered with DataComponentFactory.
  virtual std::string id() const = 0;
  /// An independent copy of the same dynamic type.
  virtual std::unique_ptr<DataComponent> clone() const = 0;
  /// Takes over every value of `other` (a component of the same dynamic type; others are
  /// ignored), presence of optional parts included. The default goes through the
  /// configuration: `other`'s block read into this one, with keys it lacks reset first.
  virtual void assign(const DataComponent& other);
  /// Whether `other` has the same dynamic type and the same values. The default compares
  /// the configurations.
  virtual bool equals(const DataComponent& other) const;
  /// Why configure() would refuse the block configuration() writes (a number that is not
  /// finite where the component's reader refuses one), in the words configure() refuses it
  /// with; empty when it would take it. Writers of files ask it before anything is written,
  /// so that no file holds a component its reader refuses. The default refuses nothing.
  virtual std::string storedValueProblem() const;
};

}  // namespace Velkaron
