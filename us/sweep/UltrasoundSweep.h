#pragma once

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/FrameGeometry.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>

namespace Velkaron::US {

class FrameGeometryMetadata;

/// A tracked sequence of 2D ultrasound frames: the host's tracked image set plus the frame
/// geometry of its frames, bounding boxes of the frames or of their fans, and frames of
/// reference built from the frame poses.
///
/// The frame geometry lives in the sweep's FrameGeometryMetadata component, which the
/// sweep creates and follows: every change of the component's geometry marks the cached
/// bounds out of date and emits signalFrameGeometryChanged. Poses are those of
/// TrackedSharedImageSet::matrix(i): image millimetres, origin at the image centre, to world.
///
/// The sweep takes no lock; it belongs to the thread that owns the data model. Even the
/// const frameGeometry() may store a geometry, so concurrent readers need outside
/// serialisation.
class VELKARON_US_EXPORT UltrasoundSweep : public TrackedSharedImageSet {
public:
  UltrasoundSweep();
  ~UltrasoundSweep() override;

  Modality modality() const override { return Modality::Ultrasound; }

  // -- frame geometry ------------------------------------------------------------------
  /// The geometry of the frames, owned by the sweep's component. When there is none yet, a
  /// linear geometry in pixels covering the focus frame is stored first, silently (neither
  /// the component's nor the sweep's signal fires). Throws std::runtime_error "Cannot
  /// create frame geometry on empty UltrasoundSweep" when there is none and no frame.
  const FrameGeometry& frameGeometry() const;
  /// A new copy of frameGeometry() in the coordinate system `cs`; throws like
  /// FrameGeometry::convertTo.
  std::unique_ptr<FrameGeometry> frameGeometry(CoordinateSystem cs) const;
  /// Stores `geometry` (null: nothing) with the focus frame's descriptor, as its prescan
  /// descriptor when the sweep's UltrasoundMetadata says the frames are not scan-converted.
  /// Marks the bounds out of date; the component then emits its change signal.
  void setFrameGeometry(std::unique_ptr<FrameGeometry> geometry);
  void setFrameGeometry(const FrameGeometry& geometry);

  /// Gives the frames the physical size sizeX x sizeY mm (see TrackedSharedImageSet) and
  /// keeps the frame geometry on the same pixels, so its millimetre extent follows the new
  /// spacing. A std::runtime_error of the geometry (an empty sweep, an invalid descriptor)
  /// is logged at level 4 and the size is set all the same.
  void setSize(double sizeX, double sizeY, bool isMetric) override;

  // -- boxes and frames of reference ---------------------------------------------------
  /// The world box of the fans of all frames, whatever the selection; cached until the
  /// geometry, a pose or the frames change.
  Geometry::AlignedBox bounds() const override;
  /// Box of four corners per frame (only the selected frames when `selectedFramesOnly`),
  /// each frame placed by m * matrix(i): with `useFan` the rectangle of the fan's bounds in
  /// image millimetres, else the whole frame (sizeX() x sizeY()). A geometry that cannot be
  /// had or converted counts as an empty fan. Empty without frames.
  Geometry::AlignedBox boundingBox(bool selectedFramesOnly, bool useFan,
                                   const Eigen::Matrix4d& m = Eigen::Matrix4d::Identity()) const;
  /// Centre and extent of boundingBox(selectedFramesOnly, useFan) in world coordinates.
  void globalBoundingBox(bool selectedFramesOnly, bool useFan, Eigen::Vector3d& center,
                         Eigen::Vector3d& extent) const;
  /// The box in the sweep's own frame of reference A = mainAxisTransformation(...): `pose`
  /// maps box coordinates (origin at the box centre) to the world, `extent` its size.
  void localBoundingBox(bool selectedFramesOnly, bool useFan, Eigen::Matrix4d& pose, Eigen::Vector3d& extent) const;
  /// A rigid frame whose z axis is the mean frame normal tilted towards the principal
  /// direction of the frame (or fan) centres, in proportion to their spread relative to a
  /// quarter of the frame (fan) area, whose x axis follows the frames' mean lateral
  /// direction, with the centroid of the centres as origin. The "mean" normal is the sum of
  /// the normals over the selection's size, also when all frames take part (over the frames
  /// taking part when nothing is selected). Identity without frames or without any frame
  /// taking part.
  Eigen::Matrix4d mainAxisTransformation(bool selectedFramesOnly, bool useFan) const;
  /// A rigid frame from the selected frames (every frame when none is selected): x along
  /// the sum of their x axes, z normal to it and to the sum of their y axes, origin midway
  /// between the first and the last selected frame. Identity without frames.
  Eigen::Matrix4d transformationForAxisAlignment() const;

  // -- frames --------------------------------------------------------------------------
  /// Appends the non-empty slices of a single-channel volume as 8-bit frames with their
  /// poses in a new tracking sequence (added even when it receives no sample): axis 2
  /// slices along z (ascending), axis 1 along y (descending); axis 0 does nothing. Float
  /// values are truncated to an integer whose low byte is stored (NaN gives 0, values
  /// beyond the 32-bit range saturate first). When the sweep then has frames it gets a
  /// linear geometry covering the whole frame.
  template <typename T>
  void fromVolume(const TypedImage<T>& volume, int axis);

  /// The 8-bit image of frame i (-1: the focus frame); null when there is no such frame or
  /// its pixels are not unsigned 8-bit.
  TypedImage<unsigned char>* typed(int i = -1) const;

  /// A new sweep with the content the clone options ask for (see SharedImageSet::clone).
  std::unique_ptr<UltrasoundSweep> clone(Flags<CloneOptions> options = {}) const;

  /// Emitted with the sweep whenever the geometry held by its FrameGeometryMetadata changes.
  Signal<const UltrasoundSweep*> signalFrameGeometryChanged;

protected:
  std::unique_ptr<SharedImageSet> createCloneContainer() const override;
  /// The host copies the component list; the copy follows its own new geometry component.
  void cloneInternal(SharedImageSet& copy, Flags<CloneOptions> options) const override;

private:
  FrameGeometryMetadata& geometryComponent() const;
  void followGeometryComponent();
  void onFrameGeometryChanged();
};

extern template void UltrasoundSweep::fromVolume<unsigned char>(const TypedImage<unsigned char>&, int);
extern template void UltrasoundSweep::fromVolume<float>(const TypedImage<float>&, int);

}  // namespace Velkaron::US
