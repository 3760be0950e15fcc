#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/LibExport.h"
#include "sdk/lib/TrackerID.h"

#include <Eigen/Core>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron {

/// A sequence of tracked poses (samples), each with an optional timestamp (seconds)
/// and an optional quality.
///
/// A sample stores the raw tracker pose (sensor to tracker). The pose the sequence gives
/// for a sample is
///     matrix(i) = registration * rawMatrix(i) * calibration
/// where the calibration maps image coordinates (millimetres, origin at the image centre)
/// to the sensor and the registration maps tracker coordinates to the world.
///
/// Poses between samples (`matrixAt`) are interpolated at the time t + temporalOffset:
/// the temporal offset says how far the tracker's clock runs ahead of the image clock.
///
/// Samples keep the order in which they were added; timestamps need not be sorted, the
/// interpolation orders the samples by time itself.
///
/// Index errors throw std::out_of_range; the signal reports every change of samples,
/// calibration, registration and temporal offset.
///
/// A sequence is a data item of its own (kind Tracking), so readers hand it out and
/// algorithms take it from a data list beside the images it tracks.
class VELKARON_LIB_EXPORT TrackingSequence : public Data {
public:
  explicit TrackingSequence(std::string name = {});
  /// Copies samples and settings; the copy's signal starts without connections.
  TrackingSequence(const TrackingSequence& other);
  TrackingSequence& operator=(const TrackingSequence& other);
  ~TrackingSequence() override;

  Kind kind() const override { return Kind::Tracking; }

  const TrackerID& trackerID() const { return m_trackerID; }
  void setTrackerID(TrackerID id) { m_trackerID = std::move(id); }

  // -- samples ---------------------------------------------------------------------------
  /// One tracked pose; a NaN time or quality means "not given".
  struct Sample {
    Eigen::Matrix4d matrix;
    double time;
    double quality;
  };

  /// Appends a sample. A NaN time or quality means "not given". A sample whose time comes
  /// before the latest one is sorted in at once, which costs a move of the later samples:
  /// readers of many samples use the overload taking them all.
  void add(const Eigen::Matrix4d& matrix, double time = kNotGiven, double quality = kNotGiven);
  /// Appends the samples in order and orders them by time once, in O(n log n) whatever the
  /// order of their times; the signal is emitted once.
  void add(std::vector<Sample> samples);
  /// Removes `count` samples from index `first`; throws std::out_of_range when they do not exist.
  void remove(int first, int count = 1);
  void clear();
  int size() const { return static_cast<int>(m_samples.size()); }

  /// registration * rawMatrix(i) * calibration.
  Eigen::Matrix4d matrix(int i) const;
  /// The mean of the positions of all poses (translation of matrix(i), so registration and
  /// calibration included); zero without samples.
  Eigen::Vector3d center() const;
  const Eigen::Matrix4d& rawMatrix(int i) const;
  void setRawMatrix(int i, const Eigen::Matrix4d& matrix);

  /// The sample's time in seconds; NaN when it has none.
  double timestamp(int i) const;
  void setTimestamp(int i, double time);
  /// The times of all samples (NaN where missing).
  std::vector<double> timestamps() const;
  /// True when there is at least one sample and every sample has a time.
  bool hasTimestamps() const;

  /// The sample's quality; 1 when none was given.
  double quality(int i) const;
  /// True when at least one sample was given a quality.
  bool hasQuality() const;

  // -- poses in time ---------------------------------------------------------------------
  /// The pose at image time `time` (seconds): registration * raw(time + temporalOffset) *
  /// calibration, where raw() interpolates between the two samples around that time
  /// (translation linearly, rotation by quaternion slerp) and is clamped to the first or
  /// last sample outside the recorded time span. A single sample gives its pose at every
  /// time; an empty sequence gives the identity. Samples without a time are ignored;
  /// throws std::logic_error when samples exist but none has a time, and
  /// std::invalid_argument for a NaN time or a temporal offset that is not a number.
  Eigen::Matrix4d matrixAt(double time) const;
  /// The raw pose that matrixAt(time) uses: interpolated at tracker time time +
  /// temporalOffset() and relative to the reference when there is one, so that
  /// matrixAt(time) = registration * rawMatrixAt(time) * calibration. Throws like matrixAt.
  Eigen::Matrix4d rawMatrixAt(double time) const;
  /// Quality at image time `time`: interpolated linearly between the two samples around it
  /// when `interpolate`, else that of the nearer sample; clamped at the ends; 1 for a
  /// sequence without samples with a time. Throws std::invalid_argument for a NaN time or
  /// a temporal offset that is not a number.
  double qualityAt(double time, bool interpolate = true) const;

  // -- relative tracking -------------------------------------------------------------------
  /// Makes the poses relative to a reference tracker (null: absolute again). The sequence
  /// then uses, in place of each raw pose P, inverse(Ref) * P: the sensor in the reference's
  /// coordinates, so that motion of the reference (a marker on the patient) is removed. Ref
  /// is the reference's raw pose at the same time (interpolated) when both samples have
  /// times and the reference has timestamps, else the reference's sample at the same index
  /// (its last one beyond its end). An empty reference changes nothing. The reference is not
  /// owned; when it is destroyed first the sequence is absolute again. Changes of the
  /// reference are reported through this sequence's signal. Throws std::invalid_argument
  /// for the sequence itself.
  void setRelativeTracking(TrackingSequence* reference);
  /// The reference of relative tracking, or null.
  TrackingSequence* relativeTracking() const;
  /// The raw pose of sample i as the poses use it: relative to the reference when there is
  /// one, else rawMatrix(i).
  Eigen::Matrix4d relativeRawMatrix(int i) const;

  // -- calibration, registration, timing --------------------------------------------------
  const Eigen::Matrix4d& calibration() const { return m_calibration; }
  void setCalibration(const Eigen::Matrix4d& calibration);
  const Eigen::Matrix4d& registration() const { return m_registration; }
  void setRegistration(const Eigen::Matrix4d& registration);
  double temporalOffset() const { return m_temporalOffset; }
  void setTemporalOffset(double offset);

  /// Emitted after every change; block it to batch several changes, then call
  /// emitTrackingChanged() once.
  Signal<> signalTrackingChanged;
  void emitTrackingChanged() const { signalTrackingChanged.emitSignal(); }

  static constexpr double kNotGiven = std::numeric_limits<double>::quiet_NaN();

private:
  size_t checkedIndex(const char* operation, int i) const;
  void rebuildTimeOrder();
  /// The two samples (by index) around `time` and the weight of the second; clamped at the ends.
  /// Throws std::invalid_argument for a NaN time; needs samples with times.
  struct Bracket {
    int a, b;
    double w;
  };
  Bracket bracket(double time) const;
  /// The raw pose at tracker time `time`, interpolated; needs samples with times.
  Eigen::Matrix4d rawAt(double time) const;
  /// The reference's raw pose for sample i, or null when there is no usable reference.
  std::optional<Eigen::Matrix4d> referenceRawFor(int i) const;
  void connectReference(TrackingSequence* reference);
  void disconnectReference();

  TrackerID m_trackerID;
  std::vector<Sample> m_samples;
  Eigen::Matrix4d m_calibration = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d m_registration = Eigen::Matrix4d::Identity();
  double m_temporalOffset = 0.0;
  /// Indices of the samples that have a time, ordered by time (stable for equal times);
  /// kept up to date by every change so that const readers share no mutable state.
  std::vector<int> m_timeOrder;

  /// Lives as long as this object: a relative sequence watches its reference's token to
  /// know whether the reference still exists.
  std::shared_ptr<int> m_lifeToken = std::make_shared<int>(0);
  TrackingSequence* m_reference = nullptr;
  std::weak_ptr<int> m_referenceToken;
  int m_referenceConnection = 0;
};

}  // namespace Velkaron
