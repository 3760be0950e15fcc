#pragma once

#include "sdk/core/Signal.h"
#include "us/UsExport.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace Velkaron::US {

/// A sweep of bounded size for live streams. Frames come in one at a time, with a
/// timestamp (tracking synchronised by time) or with their tracking matrix (by index);
/// when the buffer is full the oldest frames are dropped, and tracking samples lying more
/// than trimBufferTime() before the oldest frame are trimmed away.
///
/// Threads: a producer may insert frames and tracking samples while other threads read.
/// Two recursive locks guard the data: the images lock (frames, their timestamps, the
/// selection) and the tracking lock (the tracking sequences), always taken in that order.
/// The operations of this class lock for themselves; a reader on another thread that
/// looks at frames or poses through the host operations (size(), get(), timestamp(),
/// matrix(i), ...) holds lockImages() and then lockTracking() while it does.
/// signalFrameInserted runs on the inserting thread with the locks held.
class VELKARON_US_EXPORT UltrasoundSweepRingBuffer : public UltrasoundSweep {
public:
  /// Throws std::invalid_argument when `size` <= 0.
  explicit UltrasoundSweepRingBuffer(int size);
  ~UltrasoundSweepRingBuffer() override;

  /// Appends a frame taken at `time` (same clock as the tracking). Only while the sweep
  /// uses timestamps; trims the tracking afterwards when autoTrim() is on.
  virtual void insert(std::shared_ptr<SharedImage> img, double time);
  /// Appends a frame and its pose `m` to the tracking sequence in use. Only while the sweep
  /// does not use timestamps and has a tracking sequence; frames and samples keep matching
  /// by index.
  virtual void insert(std::shared_ptr<SharedImage> img, const Eigen::Matrix4d& m);
  /// Changes the capacity (> 0), dropping the oldest frames that no longer fit.
  virtual void setBufferSize(int n);
  virtual int bufferSize() const { return m_bufferSize.load(); }

  /// Time of tracking kept before the oldest frame (> 0, in the unit of the timestamps).
  void setTrimBufferTime(double t);
  double trimBufferTime() const { return m_trimBufferTime.load(); }
  void setAutoTrim(bool on) { m_autoTrim = on; }
  bool autoTrim() const { return m_autoTrim.load(); }
  /// Trim every tracking sequence, not only the one in use.
  void setTrimAllTrackings(bool on) { m_trimAllTrackings = on; }
  bool trimAllTrackings() const { return m_trimAllTrackings.load(); }

  /// Drops the samples lying more than trimBufferTime() before the oldest frame, keeping
  /// at least one sample at or before that point; nothing happens until the first sample
  /// lies twice that time before the oldest frame. Only with timestamps.
  void trimTrackingData();

  /// Appends a sample (raw pose, time, quality) to sequence `index` (negative: the one in use).
  void addTrackingMatrix(const Eigen::Matrix4d& m, double time, double quality = TrackingSequence::kNotGiven,
                         int index = -1);
  /// The pose of sequence `index` (negative: the one in use) at `time`, and its quality
  /// when asked for; empty when there is no such sequence or it has no pose for that time.
  std::optional<Eigen::Matrix4d> trackingMatrix(double time, int index = -1, double* quality = nullptr) const;
  /// The pose of the last sample of sequence `index`; empty when there is none.
  std::optional<Eigen::Matrix4d> lastTrackingMatrix(int index = -1) const;

  /// The two locks, for readers on other threads (take the images lock first).
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lockImages() const {
    return std::unique_lock(m_imagesMutex);
  }
  [[nodiscard]] std::unique_lock<std::recursive_mutex> lockTracking() const {
    return std::unique_lock(m_trackingMutex);
  }

  /// Emitted after every successful insert, on the inserting thread.
  Signal<> signalFrameInserted;

private:
  void addImageToBuffer(std::shared_ptr<SharedImage> img);
  /// After the first frame of an empty buffer: tells the geometry's listeners.
  void announceFirstFrame(bool wasEmpty);
  TrackingSequence* sequenceFor(int index) const;

  std::atomic<int> m_bufferSize;
  std::atomic<bool> m_autoTrim{true};
  std::atomic<bool> m_trimAllTrackings{true};
  std::atomic<double> m_trimBufferTime{5.0};
  mutable std::recursive_mutex m_imagesMutex;
  mutable std::recursive_mutex m_trackingMutex;
};

}  // namespace Velkaron::US
