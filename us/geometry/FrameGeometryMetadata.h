#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/DataComponent.h"
#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

#include <memory>
#include <string>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// Data component through which an image set carries its frame geometry (at most one).
///
/// Setting a geometry emits `signalGeometryChanged` with the component; reading one from a
/// stored block (`configure`) does not. Copies hold an equal but separate geometry and a
/// signal without connections.
class VELKARON_US_EXPORT FrameGeometryMetadata : public DataComponent {
public:
  FrameGeometryMetadata();
  FrameGeometryMetadata(const FrameGeometryMetadata& other);
  FrameGeometryMetadata& operator=(const FrameGeometryMetadata& other);
  ~FrameGeometryMetadata() override;

  /// Both hold no geometry, or both hold equal geometries.
  bool operator==(const FrameGeometryMetadata& other) const;
  bool operator!=(const FrameGeometryMetadata& other) const { return !(*this == other); }

  /// Replaces the held geometry with the one the block describes, in the layout written
  /// by `configuration` or, when an int "geometry" is present, as legacy metadata; with
  /// none when the block describes none. Null: nothing. Does not emit. Exceptions from
  /// reading the geometry pass on and leave the held geometry as it was; a geometry holding a
  /// number that is not finite throws std::runtime_error naming the key
  /// (FrameGeometry::nonFiniteValue).
  void configure(const Properties* p) override;
  /// Writes the held geometry's block; nothing without a geometry.
  void configuration(Properties* p) const override;
  /// Why configure() would refuse the held geometry's block: a number of the fan that is not
  /// finite, in the words configure() uses; empty when it would take it.
  std::string storedValueProblem() const override;
  /// What an algorithm's "frameGeometry" block holds, for its help.
  static constexpr const char* blockDescription =
    "the frames' geometry: its kind (linear, convex or sector), the fan's apex, radii or width and "
    "angles in the frame's pixels, and its depth";
  /// Declares the block "frameGeometry" in an algorithm's `declarations`, read whole by
  /// configure (a block per kind of fan, or the older flat keys).
  static void declareBlock(Properties& declarations);
  /// Declares the older ultrasound-geometry block "Geometry", read in the place of "frameGeometry".
  static void declareOlderBlock(Properties& declarations);
  std::string id() const override { return "FrameGeometryMetadata"; }
  std::unique_ptr<DataComponent> clone() const override;

  /// The held geometry, null when there is none; the component keeps ownership, and a
  /// later set or configure destroys it.
  FrameGeometry* frameGeometry() const { return m_frameGeometry.get(); }
  /// Stores a copy of `geometry` and emits.
  void setFrameGeometry(const FrameGeometry& geometry);
  /// Takes `geometry`; emits unless it is null (which clears the geometry silently).
  void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);

  Signal<const FrameGeometryMetadata*> signalGeometryChanged;

private:
  std::unique_ptr<FrameGeometry> m_frameGeometry;
};

/// Whether the set's components hold a FrameGeometryMetadata (exactly that class).
VELKARON_US_EXPORT bool hasFrameGeometryMetadata(const SharedImageSet& set);
/// The set's first FrameGeometryMetadata; throws std::runtime_error when there is none.
VELKARON_US_EXPORT FrameGeometryMetadata& getFrameGeometryMetadata(const SharedImageSet& set);

}  // namespace Velkaron::US
