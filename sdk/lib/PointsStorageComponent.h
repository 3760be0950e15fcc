#pragma once

#include "sdk/lib/DataComponent.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/PointsOnData.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Velkaron {

/// The named point sets of a data item (id "PointsStorageComponent"), in the order they were
/// added. Names are unique within one component.
///
/// Stored as one sub-block "PointSet" per set, with the parameters "name" and "type" (the set's
/// typeName()) and the set's own configuration; configure() rebuilds the sets of the types
/// it knows ("PointsOnData", "PointsOnImage") and skips others.
class VELKARON_LIB_EXPORT PointsStorageComponent : public DataComponent {
public:
  PointsStorageComponent() = default;
  /// Deep copy of every set.
  PointsStorageComponent(const PointsStorageComponent& other);
  PointsStorageComponent& operator=(const PointsStorageComponent& other);
  ~PointsStorageComponent() override;

  std::string id() const override { return "PointsStorageComponent"; }
  std::unique_ptr<DataComponent> clone() const override;

  /// The names of the sets, in order.
  std::vector<std::string> names() const;
  bool contains(const std::string& name) const { return get(name) != nullptr; }
  /// The set `name`, or null.
  PointsOnData* get(const std::string& name) const;
  /// The set `name` as a T: the existing one when its dynamic type is exactly T, else a new
  /// empty T put in its place (or appended).
  template <typename T>
  T& getOrCreate(const std::string& name) {
    if (PointsOnData* existing = get(name); existing && typeid(*existing) == typeid(T))
      return static_cast<T&>(*existing);
    return static_cast<T&>(set(name, std::make_unique<T>()));
  }
  /// Puts `points` under `name`, replacing a set of that name in its place or appending.
  /// Throws std::invalid_argument for null.
  PointsOnData& set(const std::string& name, std::unique_ptr<PointsOnData> points);
  /// Removes the set; false when there is none of that name.
  bool remove(const std::string& name);

  /// Replaces the sets by those of the block. A set whose points configure() refuses (a
  /// coordinate that is not finite) refuses the block with std::runtime_error naming the set;
  /// the sets stay as they were.
  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// The first set's refusal of its own points (PointsOnData::storedValueProblem), named as
  /// configure() names it; empty when every set would be taken.
  std::string storedValueProblem() const override;

private:
  std::vector<std::pair<std::string, std::unique_ptr<PointsOnData>>> m_sets;
};

}  // namespace Velkaron
