#pragma once

#include "sdk/lib/LibExport.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <memory>
#include <vector>

namespace Velkaron {

/// An image set whose frames are placed in the world by tracking sequences.
///
/// Frame poses (`matrix(i)`, image millimetres with the origin at the image centre to world),
/// with T the tracking sequence in use:
/// - no sequence in use, or T has no samples: the frame's own matrix;
/// - useTimestamps(), T has timestamps and frame i has a time:
///       T.matrixAt(timestamp(i)) = registration * raw(timestamp(i) + temporalOffset) * calibration;
/// - otherwise by index: T.matrix(min(i, T.size() - 1)) = registration * raw(i) * calibration
///   (frames beyond the last sample take the last sample's pose).
/// Registration, calibration and temporal offset belong to the sequence; the set's
/// registration() and setRegistration() address those of the sequence in use.
///
/// Frame size: sizeX()/sizeY() are the focus frame's width and height in millimetres;
/// setSize changes the spacing of every frame so that the frames get that size.
///
/// signalTransformationChanged is emitted when any pose may have changed: a change of a
/// sequence, of the sequence in use, of the use of timestamps, of a frame time while times
/// are used, of the frame size.
class VELKARON_LIB_EXPORT TrackedSharedImageSet : public SharedImageSet {
public:
  TrackedSharedImageSet();
  ~TrackedSharedImageSet() override;

  // -- tracking sequences --------------------------------------------------------------
  int numTracking() const { return static_cast<int>(m_tracking.size()); }
  /// Sequence i; -1 gives the one in use. Null when there is no such sequence.
  TrackingSequence* tracking(int i = -1) const;
  /// Appends a sequence (null is ignored); the first one added is put in use.
  void addTracking(std::unique_ptr<TrackingSequence> sequence);
  /// Removes sequence i and hands it over; throws std::out_of_range for a bad index. The
  /// sequence in use stays in use when another one is removed; when it is the one removed,
  /// sequence 0 (if any) takes its place.
  std::unique_ptr<TrackingSequence> removeTracking(int i);
  /// Index of the sequence in use; -1 without sequences.
  int trackingUsed() const { return m_trackingUsed; }
  /// Puts sequence i in use; throws std::out_of_range for a bad index.
  void setUseTracking(int i);

  /// Whether frame poses are looked up by frame time rather than by frame index.
  bool useTimestamps() const { return m_useTimestamps; }
  void setUseTimestamps(bool use);

  /// Registration of the sequence in use; the identity without one.
  Eigen::Matrix4d registration() const;
  /// Sets the registration of the sequence in use; throws std::logic_error without one.
  void setRegistration(const Eigen::Matrix4d& registration);

  // -- poses and frame size ------------------------------------------------------------
  Eigen::Matrix4d matrix(int i = -1) const override;
  /// The raw tracking pose (without registration and calibration) that matrix(i) is made of,
  /// by time or by index as matrix(i) chooses: matrix(i) = registration * rawMatrix(i) *
  /// calibration. The identity when no sequence with samples is in use or there is no frame i.
  Eigen::Matrix4d rawMatrix(int i = -1) const;

  /// Width and height of the focus frame (the first frame when there is no focus) in
  /// millimetres; 0 without frames.
  double sizeX() const;
  double sizeY() const;
  /// Width and height of that frame in pixels; 0 without frames.
  int width() const;
  int height() const;
  /// Gives every frame the physical size sizeX x sizeY millimetres by changing its x and y
  /// spacing (z and the pixels stay); `isMetric` becomes the spacing's metric flag. Throws
  /// std::invalid_argument unless both sizes are finite and positive.
  virtual void setSize(double sizeX, double sizeY, bool isMetric);

  // -- frames --------------------------------------------------------------------------
  /// Takes the frames of `other` (with their times, element-wise components, masks and
  /// selection) and gives it this set's frames in exchange: how a reader's image set becomes
  /// a tracked set without copying pixels. Tracking, properties and components stay where
  /// they are.
  void swapWithImageSet(SharedImageSet& other) { swapFrames(other); }
  void setTimestamp(double time, int i = -1) override;
  /// Removes the frames; without the use of timestamps the samples at the same indices go
  /// too, so that frames and samples keep matching by index.
  void remove(int index, int count = 1) override;

protected:
  std::unique_ptr<SharedImageSet> createCloneContainer() const override;
  /// Adds copies of the tracking sequences, the sequence in use and the use of timestamps.
  void cloneInternal(SharedImageSet& copy, Flags<CloneOptions> options) const override;

private:
  const SharedImage* sizeReferenceFrame() const;
  void onTrackingChanged() { signalTransformationChanged.emitSignal(this); }

  std::vector<std::unique_ptr<TrackingSequence>> m_tracking;
  int m_trackingUsed = -1;
  bool m_useTimestamps = false;
};

}  // namespace Velkaron
