/*
 * Gives the frames of an image set their poses from one of several tracking sequences. A pose
 * request picks the sequence in use and looks up a sample by the frame's time or, failing that, by
 * its index. The index of the sequence in use and the timestamp switch decide the result, so
 * changes to them end in onTrackingChanged, as do the signals of the sequences themselves. While
 * there are sequences, adding and removing keep the index in use within range.
 */
#include "sdk/lib/TrackedSharedImageSet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace Velkaron {

TrackedSharedImageSet::TrackedSharedImageSet() = default;

// The body runs before the members are destroyed, so the sequences still exist during this call.
TrackedSharedImageSet::~TrackedSharedImageSet() { emitDeleted(); }

TrackingSequence* TrackedSharedImageSet::tracking(int i) const {
  // -1 stands for the sequence in use. If none is in use, the index stays negative and the range
  // test below returns null.
  if (i == -1)
    i = m_trackingUsed;
  if (i < 0 || i >= numTracking())
    return nullptr;
  return m_tracking[static_cast<size_t>(i)].get();
}

void TrackedSharedImageSet::addTracking(std::unique_ptr<TrackingSequence> sequence) {
  if (!sequence)
    return;
  // Registered under `this`, the key by which removeTracking cuts the connection again.
  sequence->signalTrackingChanged.connect(this, [this] { onTrackingChanged(); });
  m_tracking.push_back(std::move(sequence));
  // The first sequence comes into use by itself. This is settled before onTrackingChanged, so that
  // whoever reacts finds a valid index.
  if (m_trackingUsed < 0)
    m_trackingUsed = 0;
  onTrackingChanged();
}

std::unique_ptr<TrackingSequence> TrackedSharedImageSet::removeTracking(int i) {
  if (i < 0 || i >= numTracking())
    throw std::out_of_range("TrackedSharedImageSet::removeTracking: tracking sequence " + std::to_string(i) +
                            " out of range (" + std::to_string(numTracking()) + " sequences)");
  std::unique_ptr<TrackingSequence> out = std::move(m_tracking[static_cast<size_t>(i)]);
  m_tracking.erase(m_tracking.begin() + i);
  // The caller owns the sequence from here on and may change it later or keep it longer than this
  // set; it must no longer call back into the set.
  out->signalTrackingChanged.disconnect(this);
  // Keeps the same sequence in use when an earlier one goes: with 2 in use, removing 0 makes it 1.
  // If the one in use goes, the first remaining one takes over, or -1 when none is left.
  if (m_trackingUsed > i)
    --m_trackingUsed;
  else if (m_trackingUsed == i)
    m_trackingUsed = m_tracking.empty() ? -1 : 0;
  onTrackingChanged();
  return out;
}

// Unlike tracking(), this does not take -1 as a shorthand: it throws.
void TrackedSharedImageSet::setUseTracking(int i) {
  if (i < 0 || i >= numTracking())
    throw std::out_of_range("TrackedSharedImageSet::setUseTracking: tracking sequence " + std::to_string(i) +
                            " out of range (" + std::to_string(numTracking()) + " sequences)");
  if (i == m_trackingUsed)
    return;
  m_trackingUsed = i;
  onTrackingChanged();
}

void TrackedSharedImageSet::setUseTimestamps(bool use) {
  if (use == m_useTimestamps)
    return;
  m_useTimestamps = use;
  onTrackingChanged();
}

Eigen::Matrix4d TrackedSharedImageSet::registration() const {
  const TrackingSequence* t = tracking(-1);
  return t ? t->registration() : Eigen::Matrix4d::Identity();
}

// Without a sequence there is no place to keep the matrix, so this throws, whereas registration()
// answers identity.
void TrackedSharedImageSet::setRegistration(const Eigen::Matrix4d& registration) {
  TrackingSequence* t = tracking(-1);
  if (!t)
    throw std::logic_error("TrackedSharedImageSet::setRegistration: set '" + name() + "' has no tracking sequence");
  t->setRegistration(registration);  // its signal reports the change
}

// Falls back in steps: identity when no frame is meant, the frame's own pose when there are no
// samples, the pose at the frame's time when timestamps are on and both sides have times, and
// otherwise the sample with the frame's index.
Eigen::Matrix4d TrackedSharedImageSet::matrix(int i) const {
  const int k = frameIndexOrNone("matrix", i);
  if (k < 0)
    return Eigen::Matrix4d::Identity();
  const TrackingSequence* t = tracking(-1);
  if (!t || t->size() == 0)
    return SharedImageSet::matrix(k);
  const double time = timestamp(k);
  if (m_useTimestamps && t->hasTimestamps() && !std::isnan(time))
    return t->matrixAt(time);
  // Frames beyond the last sample take the last one: with 10 frames and 7 samples, frame 8 uses
  // sample 6.
  return t->matrix(std::min(k, t->size() - 1));
}

// Chooses the sample as matrix() does, but without samples it gives identity and not the frame's
// own pose.
Eigen::Matrix4d TrackedSharedImageSet::rawMatrix(int i) const {
  const int k = frameIndexOrNone("rawMatrix", i);
  const TrackingSequence* t = tracking(-1);
  if (k < 0 || !t || t->size() == 0)
    return Eigen::Matrix4d::Identity();
  const double time = timestamp(k);
  if (m_useTimestamps && t->hasTimestamps() && !std::isnan(time))
    return t->rawMatrixAt(time);
  return t->relativeRawMatrix(std::min(k, t->size() - 1));
}

// The frames of a tracked set share one size; without a focus the first frame tells it.
const SharedImage* TrackedSharedImageSet::sizeReferenceFrame() const {
  if (const SharedImage* focused = get(-1))
    return focused;
  return size() == 0 ? nullptr : get(0);
}

double TrackedSharedImageSet::sizeX() const {
  const SharedImage* image = sizeReferenceFrame();
  return image ? image->width() * image->descriptor().spacing().x() : 0.0;
}

double TrackedSharedImageSet::sizeY() const {
  const SharedImage* image = sizeReferenceFrame();
  return image ? image->height() * image->descriptor().spacing().y() : 0.0;
}

int TrackedSharedImageSet::width() const {
  const SharedImage* image = sizeReferenceFrame();
  return image ? image->width() : 0;
}

int TrackedSharedImageSet::height() const {
  const SharedImage* image = sizeReferenceFrame();
  return image ? image->height() : 0;
}

void TrackedSharedImageSet::setSize(double sizeX, double sizeY, bool isMetric) {
  // NaN needs the isfinite test, because it would pass both comparisons with 0.
  if (!std::isfinite(sizeX) || !std::isfinite(sizeY) || sizeX <= 0.0 || sizeY <= 0.0)
    throw std::invalid_argument(fmt::format("TrackedSharedImageSet::setSize: size {} x {} mm must be finite and positive",
                                            sizeX, sizeY));
  for (int k = 0; k < size(); ++k) {
    SharedImage* image = get(k);
    const Eigen::Vector3d old = image->descriptor().spacing();
    // The inverse of sizeX() and sizeY(): 128 mm over 640 pixels gives a spacing of 0.2, and 640 x
    // 0.2 is 128 again. The slice spacing is kept.
    image->setSpacing(Eigen::Vector3d(sizeX / image->width(), sizeY / image->height(), old.z()), isMetric);
  }
  onTrackingChanged();
}

void TrackedSharedImageSet::setTimestamp(double time, int i) {
  SharedImageSet::setTimestamp(time, i);
  // Times take part in choosing a pose only while timestamps are in use.
  if (m_useTimestamps)
    onTrackingChanged();
}

void TrackedSharedImageSet::remove(int index, int count) {
  SharedImageSet::remove(index, count);
  // By time, the remaining frames still find their samples. By index, the samples must go with the
  // frames, or later frames would take the poses of removed ones.
  if (m_useTimestamps || count <= 0)
    return;
  for (auto& t : m_tracking) {
    // A sequence can be shorter than the set. Removing 3 frames from index 2 takes 2 samples from
    // a sequence of 4, and none from a sequence of 2.
    const int n = std::min(count, t->size() - index);
    if (n > 0)
      t->remove(index, n);
  }
}

std::unique_ptr<SharedImageSet> TrackedSharedImageSet::createCloneContainer() const {
  return std::make_unique<TrackedSharedImageSet>();
}

void TrackedSharedImageSet::cloneInternal(SharedImageSet& copy, Flags<CloneOptions> options) const {
  SharedImageSet::cloneInternal(copy, options);
  auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&copy);
  if (!tracked)
    return;
  // Maps originals to copies. The links are set in a second pass, because a sequence may refer to
  // one that comes later in the list. A reference outside this set is not found and is left alone.
  std::unordered_map<const TrackingSequence*, TrackingSequence*> copies;
  for (const auto& t : m_tracking) {
    tracked->addTracking(std::make_unique<TrackingSequence>(*t));
    copies.emplace(t.get(), tracked->m_tracking.back().get());
  }
  // A sequence relative to another one of this set becomes relative to that one's copy.
  for (const auto& t : m_tracking)
    if (const auto reference = copies.find(t->relativeTracking()); reference != copies.end())
      copies.at(t.get())->setRelativeTracking(reference->second);
  // Set after the sequences were added, because addTracking had put the first one in use.
  tracked->m_trackingUsed = m_trackingUsed;
  tracked->m_useTimestamps = m_useTimestamps;
}

}  // namespace Velkaron
