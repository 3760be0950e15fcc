/*
 * Keeps a live stream of frames within a fixed capacity, with tracking samples tied to the frames
 * either by time or by index. Both insert overloads pass through addImageToBuffer, which makes
 * room at the front and restores the selection; the timed one then sets the frame's time and may
 * trim old samples, the other appends one pose. The locks are taken again in nested calls, which
 * works because they are recursive, and the images lock comes before the tracking lock wherever
 * both are held.
 */
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include "sdk/core/Log.h"
#include "us/geometry/FrameGeometryMetadata.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velkaron::US {

namespace {
constexpr const char* kRingBufferCategory = "UltrasoundSweepRingBuffer";

/// The selection as it was, without indices that no longer exist.
Selection fittedTo(const Selection& saved, int frames) {
  std::vector<int> kept;
  for (int i : saved.selectedIndices())
    if (i < frames)
      kept.push_back(i);
  // A focus beyond the end moves to the last remaining frame.
  const int focus = saved.focus() < frames ? saved.focus() : frames - 1;
  return Selection(std::move(kept), focus);
}
}  // namespace

UltrasoundSweepRingBuffer::UltrasoundSweepRingBuffer(int size) : m_bufferSize(size) {
  if (size <= 0)
    throw std::invalid_argument("UltrasoundSweepRingBuffer: Tried to set ring buffer size to " + std::to_string(size) +
                                ". Buffer size must be larger than 0.");
}

// Emitted here because the locks and signalFrameInserted still exist in this body; they are gone
// by the time the base destructor runs.
UltrasoundSweepRingBuffer::~UltrasoundSweepRingBuffer() { emitDeleted(); }

void UltrasoundSweepRingBuffer::insert(std::shared_ptr<SharedImage> img, double time) {
  if (!img) {
    Log::log(Log::Debug, kRingBufferCategory,
             "Method insert(SharedImage* img, double time) was called with an empty image pointer.");
    return;
  }
  if (!useTimestamps()) {
    Log::log(Log::Warning, kRingBufferCategory,
             "Method insert(SharedImage* img, double time) cannot be used when tracking's timestamp synchronization "
             "is not active. Use the insert method with tracking matrix or set the useTimestamps flag to true.");
    return;
  }
  // Held until the signals are done, so size() - 1 below is still the frame just added. The
  // tracking lock is taken only inside the nested calls, after this one.
  std::lock_guard images(m_imagesMutex);
  const bool wasEmpty = size() == 0;
  addImageToBuffer(std::move(img));
  setTimestamp(time, size() - 1);
  // A mismatch is only logged; the frame stays in the buffer and the insert carries on.
  if (!hasTimestamps()) {
    int timed = 0;
    for (int i = 0; i < size(); ++i)
      timed += std::isnan(timestamp(i)) ? 0 : 1;
    Log::logf(Log::Debug, kRingBufferCategory,
              "SharedImageSet timestamps are not consistent with the image vector.Images count: {} Timestamps count: {}",
              size(), timed);
  }
  // Has to follow setTimestamp: when the buffer holds a single frame, the new frame is also the
  // oldest, and its time is what the trim measures from.
  if (autoTrim())
    trimTrackingData();
  signalFrameInserted.emitSignal();
  announceFirstFrame(wasEmpty);
}

void UltrasoundSweepRingBuffer::insert(std::shared_ptr<SharedImage> img, const Eigen::Matrix4d& m) {
  if (!img) {
    Log::log(Log::Debug, kRingBufferCategory,
             "Method insert(SharedImage* img, const mat4& m) was called with an empty image pointer.");
    return;
  }
  if (useTimestamps()) {
    Log::log(Log::Warning, kRingBufferCategory,
             "Method insert(SharedImage* img, const mat4& m) cannot be used when useTimestamps flag is set. "
             "Use the insert method with timestamp or set the useTimestamps flag to false.");
    return;
  }
  std::lock_guard images(m_imagesMutex);
  // Dropping frames drops their samples too, so the tracking lock is needed from here on.
  std::lock_guard trackingLock(m_trackingMutex);
  // Looked up before the buffer is touched, so a refused insert drops no frame.
  TrackingSequence* sequence = tracking(-1);
  if (!sequence) {
    Log::log(Log::Warning, kRingBufferCategory,
             "Method insert(SharedImage* img, const mat4& m) cannot be used when there is no tracking. "
             "Use the insert method with timestamp or add at least one tracking sequence.");
    return;
  }
  const bool wasEmpty = size() == 0;
  addImageToBuffer(std::move(img));
  sequence->add(m);
  if (sequence->size() != size())
    Log::logf(Log::Debug, kRingBufferCategory, "Image buffer size: {} Tracking size: {}", size(), sequence->size());
  signalFrameInserted.emitSignal();
  announceFirstFrame(wasEmpty);
}

void UltrasoundSweepRingBuffer::announceFirstFrame(bool wasEmpty) {
  // The geometry itself has not changed; emitting the component's signal by hand makes the sweep,
  // which follows it, mark its bounds out of date and notify its own listeners.
  if (wasEmpty && size() > 0 && hasFrameGeometryMetadata(*this)) {
    const FrameGeometryMetadata& component = getFrameGeometryMetadata(*this);
    component.signalGeometryChanged.emitSignal(&component);
  }
}

void UltrasoundSweepRingBuffer::addImageToBuffer(std::shared_ptr<SharedImage> img) {
  std::lock_guard images(m_imagesMutex);
  std::lock_guard trackingLock(m_trackingMutex);
  const int count = size();
  const int capacity = bufferSize();
  // Zero means exactly full. With capacity 5, 5 frames give 0 and one frame is removed; 8 frames
  // give 3 and four are removed. Either way the add brings the count back to 5.
  const int excess = count - capacity;
  if (excess >= 1)
    Log::log(Log::Debug, kRingBufferCategory, "Buffer size has exceeded the limit!");
  const Selection saved = selection();
  // Replacing in place avoids an empty set between removal and add.
  if (capacity == 1 && count == 1) {
    replace(0, std::move(img));
    // Matched by index, the replaced frame's samples go with it, as remove() would do.
    if (!useTimestamps())
      for (int t = 0; t < numTracking(); ++t)
        if (tracking(t)->size() > 0)
          tracking(t)->remove(0, 1);
  } else {
    if (excess >= 0)
      TrackedSharedImageSet::remove(0, excess + 1);
    add(std::move(img));
  }
  // Selection goes by position, not by image: in a full buffer of 5, a focus on index 4 stays at 4
  // and so lands on the newest frame.
  if (excess >= 0)
    setSelection(fittedTo(saved, size()));
}

void UltrasoundSweepRingBuffer::setBufferSize(int n) {
  if (n <= 0) {
    Log::logf(Log::Warning, kRingBufferCategory, "Tried to set ring buffer size to {}. Buffer size must be larger than 0.", n);
    return;
  }
  std::lock_guard images(m_imagesMutex);
  std::lock_guard trackingLock(m_trackingMutex);
  if (n < size()) {
    TrackedSharedImageSet::remove(0, size() - n);
    m_bufferSize = n;
    // Dropping frames makes the oldest remaining one later, so more samples may now be old enough.
    // The timestamp check avoids the warning trimTrackingData() would log.
    if (autoTrim() && useTimestamps())
      trimTrackingData();
  } else {
    m_bufferSize = n;
  }
}

void UltrasoundSweepRingBuffer::setTrimBufferTime(double t) {
  // Written as a negation so that NaN is rejected too.
  if (!(t > 0.0)) {
    Log::logf(Log::Warning, kRingBufferCategory, "Tried to set trim buffer time to {}. Trim buffer time must be greater than 0.",
              t);
    return;
  }
  m_trimBufferTime = t;
}

void UltrasoundSweepRingBuffer::trimTrackingData() {
  if (!useTimestamps()) {
    Log::log(Log::Warning, kRingBufferCategory, "Tried to trim tracking data without timestamps.");
    return;
  }
  // The oldest frame's time is read here as well, so both locks, in their order.
  std::lock_guard images(m_imagesMutex);
  std::lock_guard trackingLock(m_trackingMutex);
  if (size() == 0)
    return;
  const double firstFrame = timestamp(0);
  const double keep = trimBufferTime();

  // Starts at the sequence in use and wraps around: with three sequences and number 1 in use, the
  // order is 1, 2, 0. That lets the trimAllTrackings() check stop after the one in use.
  for (int i = trackingUsed(); numTracking() > 0 && i < trackingUsed() + numTracking(); ++i) {
    TrackingSequence& sequence = *tracking(i % numTracking());
    const int n = sequence.size();
    if (n == 0)
      return;
    // Comparisons are written so that a missing (NaN) time never counts as old enough.
    const double lead = firstFrame - sequence.timestamp(0);
    // Waiting for twice the kept time spaces the trims out: with 5.0 kept, samples build up to a
    // lead of 10.0 before a cut back to about 5.0, instead of a small removal on each insert.
    if (!(lead >= 2.0 * keep))
      return;

    // First guess assuming evenly spaced samples; a sequence without a usable time span
    // starts from its end. Either way the last sample is never dropped.
    const double span = sequence.timestamp(n - 1) - sequence.timestamp(0);
    int k = n - 1;
    if (span > 0.0 && std::isfinite(span)) {
      // For samples at times 0 to 10 (n = 11), an oldest frame at 12 and 5 kept, this gives 11 * 7
      // / 10 = 7.7, so k = 7. Its gap is exactly 5, samples 0 to 6 go and sample 7 becomes the
      // first. Comparing before the cast keeps the value within int range.
      const double estimate = n * (lead - keep) / span;
      if (estimate < k)
        k = static_cast<int>(estimate);
    }
    auto gapAt = [&](int sample) { return firstFrame - sequence.timestamp(sample); };
    double gap = gapAt(k);
    // Uneven spacing or rounding can put the guess too late, so it steps back ten samples at a
    // time, then straight to 1. Stopping early only keeps more samples than necessary.
    while (!(gap >= keep) && k >= 2) {
      k = k > 11 ? k - 10 : 1;
      gap = gapAt(k);
    }
    if (!(gap >= keep))
      return;
    if (k > 0)
      sequence.remove(0, k);
    if (!trimAllTrackings())
      return;
  }
}

// Callers hold the tracking lock while they use the returned pointer.
TrackingSequence* UltrasoundSweepRingBuffer::sequenceFor(int index) const {
  const int resolved = index < 0 ? trackingUsed() : index;
  TrackingSequence* sequence = resolved >= 0 ? tracking(resolved) : nullptr;
  if (!sequence)
    Log::logf(Log::Warning, kRingBufferCategory, "No tracking sequence for index {}", resolved);
  return sequence;
}

void UltrasoundSweepRingBuffer::addTrackingMatrix(const Eigen::Matrix4d& m, double time, double quality, int index) {
  std::lock_guard trackingLock(m_trackingMutex);
  if (TrackingSequence* sequence = sequenceFor(index))
    sequence->add(m, time, quality);
}

std::optional<Eigen::Matrix4d> UltrasoundSweepRingBuffer::trackingMatrix(double time, int index, double* quality) const {
  std::lock_guard trackingLock(m_trackingMutex);
  const TrackingSequence* sequence = sequenceFor(index);
  if (!sequence)
    return std::nullopt;
  try {
    // Written before the pose is looked up, so the quality counts only when a pose is returned.
    if (quality)
      *quality = sequence->qualityAt(time, false);
    return sequence->matrixAt(time);
  } catch (const std::logic_error& e) {
    // No sample with a time, or no time asked for.
    Log::log(Log::Warning, kRingBufferCategory, e.what());
    return std::nullopt;
  }
}

std::optional<Eigen::Matrix4d> UltrasoundSweepRingBuffer::lastTrackingMatrix(int index) const {
  std::lock_guard trackingLock(m_trackingMutex);
  const TrackingSequence* sequence = sequenceFor(index);
  if (!sequence || sequence->size() == 0)
    return std::nullopt;
  // Returned by value, so the caller can use the pose after the lock is released.
  return sequence->matrix(sequence->size() - 1);
}

}  // namespace Velkaron::US
