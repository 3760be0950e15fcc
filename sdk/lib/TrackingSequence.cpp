/*
 * Keeps tracked samples in the order they were added and turns them into world poses, either by
 * sample index or by time. A second list, m_timeOrder, holds the indices of the timed samples
 * sorted by time, and methods that change samples bring it up to date before they emit the signal.
 * Queries by time pass from matrixAt through rawMatrixAt and rawAt to bracket; queries by index
 * pass through relativeRawMatrix and referenceRawFor. Both paths divide out an optional reference
 * sequence, whose existence is checked through a weak token before its pointer is used.
 */
#include "sdk/lib/TrackingSequence.h"

#include "sdk/core/Pose.h"

#include <Eigen/Geometry>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron {

TrackingSequence::TrackingSequence(std::string name) {
  setName(std::move(name));
}

// The life token is not copied: the new object gets its own, so sequences relative to the source
// keep watching the source. The reference is connected afresh because the connected callback
// captures the object it reports for.
TrackingSequence::TrackingSequence(const TrackingSequence& other)
    : Data(other),
      m_trackerID(other.m_trackerID),
      m_samples(other.m_samples),
      m_calibration(other.m_calibration),
      m_registration(other.m_registration),
      m_temporalOffset(other.m_temporalOffset),
      m_timeOrder(other.m_timeOrder) {
  if (other.relativeTracking())
    connectReference(other.m_reference);
}

// The life token stays as it is, so sequences that are relative to this object remain so and learn
// of the new samples through the signal at the end.
TrackingSequence& TrackingSequence::operator=(const TrackingSequence& other) {
  if (this == &other)
    return *this;
  Data::operator=(other);
  m_trackerID = other.m_trackerID;
  m_samples = other.m_samples;
  m_calibration = other.m_calibration;
  m_registration = other.m_registration;
  m_temporalOffset = other.m_temporalOffset;
  m_timeOrder = other.m_timeOrder;
  // Must come before connectReference, which overwrites the stored connection number; the old
  // reference would otherwise go on calling this object with no means left to disconnect it.
  disconnectReference();
  if (other.relativeTracking())
    connectReference(other.m_reference);
  emitTrackingChanged();
  return *this;
}

TrackingSequence::~TrackingSequence() {
  // The callback held by the reference captures this object, so a reference that lives longer
  // would call into a destroyed sequence without this.
  disconnectReference();
}

// The name of the operation serves only the error text. Negative indices are refused before the
// cast, which would turn them into huge unsigned values.
size_t TrackingSequence::checkedIndex(const char* operation, int i) const {
  if (i < 0 || i >= size())
    throw std::out_of_range(std::string("TrackingSequence::") + operation + ": sample " + std::to_string(i) +
                            " out of range (" + std::to_string(size()) + " samples)");
  return static_cast<size_t>(i);
}

void TrackingSequence::add(const Eigen::Matrix4d& matrix, double time, double quality) {
  m_samples.push_back({matrix, time, quality});
  if (!std::isnan(time)) {
    const int index = size() - 1;
    // Appending in time order is the common case and stays O(1).
    if (m_timeOrder.empty() || m_samples[static_cast<size_t>(m_timeOrder.back())].time <= time) {
      m_timeOrder.push_back(index);
    } else {
      // upper_bound places the new index behind equal times, the same order that the stable sort
      // in rebuildTimeOrder gives. With times 1 and 3 stored, adding time 2 as sample 2 turns the
      // order {0, 1} into {0, 2, 1}.
      auto pos = std::upper_bound(m_timeOrder.begin(), m_timeOrder.end(), time,
                                  [this](double t, int k) { return t < m_samples[static_cast<size_t>(k)].time; });
      m_timeOrder.insert(pos, index);
    }
  }
  emitTrackingChanged();
}

void TrackingSequence::add(std::vector<Sample> samples) {
  if (samples.empty())
    return;
  if (m_samples.empty())
    m_samples = std::move(samples);
  else
    m_samples.insert(m_samples.end(), samples.begin(), samples.end());
  rebuildTimeOrder();
  emitTrackingChanged();
}

void TrackingSequence::remove(int first, int count) {
  // A first index equal to size() passes only together with a count of 0, which then returns
  // without a signal.
  if (count < 0 || first < 0 || first > size() || count > size() - first)
    throw std::out_of_range("TrackingSequence::remove: samples " + std::to_string(first) + " to " +
                            std::to_string(first + count - 1) + " out of range (" + std::to_string(size()) +
                            " samples)");
  if (count == 0)
    return;
  m_samples.erase(m_samples.begin() + first, m_samples.begin() + first + count);
  // The samples behind the gap have moved to lower indices, so the old entries of m_timeOrder
  // would point at wrong samples.
  rebuildTimeOrder();
  emitTrackingChanged();
}

void TrackingSequence::clear() {
  m_samples.clear();
  m_timeOrder.clear();
  emitTrackingChanged();
}

// Leaving out NaN times is what makes the sort valid, since NaN compares false with everything and
// would break the ordering. Infinite times stay in and sort to the ends.
void TrackingSequence::rebuildTimeOrder() {
  m_timeOrder.clear();
  for (int k = 0; k < size(); ++k)
    if (!std::isnan(m_samples[static_cast<size_t>(k)].time))
      m_timeOrder.push_back(k);
  std::stable_sort(m_timeOrder.begin(), m_timeOrder.end(), [this](int a, int b) {
    return m_samples[static_cast<size_t>(a)].time < m_samples[static_cast<size_t>(b)].time;
  });
}

Eigen::Matrix4d TrackingSequence::matrix(int i) const {
  // Called only for its exception, so that the message names matrix rather than the helper below.
  checkedIndex("matrix", i);
  return m_registration * relativeRawMatrix(i) * m_calibration;
}

Eigen::Vector3d TrackingSequence::center() const {
  Eigen::Vector3d sum = Eigen::Vector3d::Zero();
  for (int i = 0; i < size(); ++i)
    sum += matrix(i).topRightCorner<3, 1>();
  // The explicit vector type gives both branches the same type; the test avoids dividing by zero
  // samples.
  return size() > 0 ? Eigen::Vector3d(sum / size()) : sum;
}

const Eigen::Matrix4d& TrackingSequence::rawMatrix(int i) const { return m_samples[checkedIndex("rawMatrix", i)].matrix; }

void TrackingSequence::setRawMatrix(int i, const Eigen::Matrix4d& matrix) {
  m_samples[checkedIndex("setRawMatrix", i)].matrix = matrix;
  emitTrackingChanged();
}

double TrackingSequence::timestamp(int i) const { return m_samples[checkedIndex("timestamp", i)].time; }

void TrackingSequence::setTimestamp(int i, double time) {
  m_samples[checkedIndex("setTimestamp", i)].time = time;
  // The whole order is rebuilt because the sample may gain a time, lose it or move; setting many
  // times one by one therefore costs a sort and a signal for each.
  rebuildTimeOrder();
  emitTrackingChanged();
}

std::vector<double> TrackingSequence::timestamps() const {
  std::vector<double> out;
  out.reserve(m_samples.size());
  for (const Sample& s : m_samples)
    out.push_back(s.time);
  return out;
}

// m_timeOrder leaves out samples without a time, so equal sizes mean that none is missing: three
// samples with one NaN time compare 2 with 3.
bool TrackingSequence::hasTimestamps() const { return !m_samples.empty() && m_timeOrder.size() == m_samples.size(); }

double TrackingSequence::quality(int i) const {
  const double q = m_samples[checkedIndex("quality", i)].quality;
  return std::isnan(q) ? 1.0 : q;
}

bool TrackingSequence::hasQuality() const {
  return std::any_of(m_samples.begin(), m_samples.end(), [](const Sample& s) { return !std::isnan(s.quality); });
}

// With samples at 10 s and 20 s, time 12.5 gives a = 0, b = 1 and w = 0.25. The caller must make
// sure that m_timeOrder is not empty.
TrackingSequence::Bracket TrackingSequence::bracket(double time) const {
  // NaN compares false with every time: the search below would run past the last sample. A
  // finite image time gives NaN here through a temporal offset that is not a number.
  if (std::isnan(time))
    throw std::invalid_argument(fmt::format("TrackingSequence '{}': the tracker time is not a number (temporal offset {} s)",
                                            name(), m_temporalOffset));
  const auto timeOf = [this](int k) { return m_samples[static_cast<size_t>(k)].time; };
  const int first = m_timeOrder.front();
  const int last = m_timeOrder.back();
  if (time <= timeOf(first))
    return {first, first, 0.0};
  if (time >= timeOf(last))
    return {last, last, 0.0};
  // First sample later than `time`; the one before it is at or before `time`. Both exist:
  // the first sample lies before `time` and the last one after it.
  auto after = std::upper_bound(m_timeOrder.begin(), m_timeOrder.end(), time,
                                [&](double t, int k) { return t < timeOf(k); });
  const int b = *after;
  const int a = *(after - 1);
  const double ta = timeOf(a);
  const double tb = timeOf(b);
  // The divisor is above zero even with duplicate times, because sample b is strictly later than
  // `time` and sample a is not.
  const double w = (time - ta) / (tb - ta);
  // A sample at minus infinity leaves every finite time next to the later one.
  return {a, b, std::isnan(w) ? 1.0 : w};
}

Eigen::Matrix4d TrackingSequence::matrixAt(double time) const {
  if (m_samples.empty())
    return Eigen::Matrix4d::Identity();
  return m_registration * rawMatrixAt(time) * m_calibration;
}

Eigen::Matrix4d TrackingSequence::rawMatrixAt(double time) const {
  if (m_samples.empty())
    return Eigen::Matrix4d::Identity();
  if (std::isnan(time))
    throw std::invalid_argument("TrackingSequence::matrixAt: time is not a number");
  if (m_timeOrder.empty())
    throw std::logic_error("TrackingSequence::matrixAt: sequence '" + name() + "' has no timestamps");

  // With an offset of 0.2 s, image time 5.0 looks up tracker time 5.2. The reference is read at
  // this same tracker time; its own temporal offset plays no part.
  const double trackerTime = time + m_temporalOffset;
  Eigen::Matrix4d raw = rawAt(trackerTime);
  if (TrackingSequence* reference = relativeTracking(); reference && reference->size() > 0) {
    // A reference without times has no pose at a time: its first sample stands for it.
    const Eigen::Matrix4d referenceRaw =
        reference->m_timeOrder.empty() ? reference->rawMatrix(0) : reference->rawAt(trackerTime);
    raw = referenceRaw.inverse() * raw;
  }
  return raw;
}

Eigen::Matrix4d TrackingSequence::rawAt(double time) const {
  const Bracket br = bracket(time);
  const Eigen::Matrix4d& A = m_samples[static_cast<size_t>(br.a)].matrix;
  // At the ends, or exactly on a sample, the stored matrix is returned unchanged instead of going
  // through the interpolation.
  if (br.a == br.b || br.w <= 0.0)
    return A;
  const Eigen::Matrix4d& B = m_samples[static_cast<size_t>(br.b)].matrix;
  return Pose::interpolate(Pose::TransformationConvention::SecondToFirst, A, B, br.w);
}

// -- relative tracking -------------------------------------------------------------------

void TrackingSequence::setRelativeTracking(TrackingSequence* reference) {
  // The callback passes the reference's signal on as this sequence's own, so a sequence referring
  // to itself would emit without end.
  if (reference == this)
    throw std::invalid_argument("TrackingSequence::setRelativeTracking: '" + name() +
                                "' cannot be relative to itself");
  disconnectReference();
  if (reference)
    connectReference(reference);
  emitTrackingChanged();
}

TrackingSequence* TrackingSequence::relativeTracking() const {
  // A default or reset token also counts as expired, so this one test covers both no reference and
  // a destroyed one.
  return m_referenceToken.expired() ? nullptr : m_reference;
}

Eigen::Matrix4d TrackingSequence::relativeRawMatrix(int i) const {
  const Eigen::Matrix4d& raw = m_samples[checkedIndex("relativeRawMatrix", i)].matrix;
  const std::optional<Eigen::Matrix4d> referenceRaw = referenceRawFor(i);
  return referenceRaw ? Eigen::Matrix4d(referenceRaw->inverse() * raw) : raw;
}

std::optional<Eigen::Matrix4d> TrackingSequence::referenceRawFor(int i) const {
  const TrackingSequence* reference = relativeTracking();
  if (!reference || reference->size() == 0)
    return std::nullopt;
  // The sample's time is already on the tracker's clock, so no temporal offset is added here,
  // unlike in rawMatrixAt.
  const double time = m_samples[static_cast<size_t>(i)].time;
  if (!std::isnan(time) && !reference->m_timeOrder.empty())
    return reference->rawAt(time);
  // Sample 7 with a reference of 5 samples takes the reference's sample 4.
  return reference->rawMatrix(std::min(i, reference->size() - 1));
}

// Needs a non-null reference and no connection still open. The weak token watches the reference
// without keeping it alive.
void TrackingSequence::connectReference(TrackingSequence* reference) {
  m_reference = reference;
  m_referenceToken = reference->m_lifeToken;
  m_referenceConnection = reference->signalTrackingChanged.connect([this]() { emitTrackingChanged(); });
}

void TrackingSequence::disconnectReference() {
  if (TrackingSequence* reference = relativeTracking())
    reference->signalTrackingChanged.disconnect(m_referenceConnection);
  m_reference = nullptr;
  m_referenceToken.reset();
  m_referenceConnection = 0;
}

double TrackingSequence::qualityAt(double time, bool interpolate) const {
  if (std::isnan(time))
    throw std::invalid_argument("TrackingSequence::qualityAt: time is not a number");
  if (m_timeOrder.empty())
    return 1.0;
  // For qualities 1.0 and 0.5 and a weight of 0.25, interpolation gives 0.875, while the nearer
  // sample gives 1.0. A sample without a quality enters as 1.
  const Bracket br = bracket(time + m_temporalOffset);
  const double qa = quality(br.a);
  if (br.a == br.b)
    return qa;
  const double qb = quality(br.b);
  if (interpolate)
    return (1.0 - br.w) * qa + br.w * qb;
  return br.w <= 0.5 ? qa : qb;
}

void TrackingSequence::setCalibration(const Eigen::Matrix4d& calibration) {
  m_calibration = calibration;
  emitTrackingChanged();
}

void TrackingSequence::setRegistration(const Eigen::Matrix4d& registration) {
  m_registration = registration;
  emitTrackingChanged();
}

void TrackingSequence::setTemporalOffset(double offset) {
  // NaN is accepted here and shows up as an exception at the next query by time; poses by index do
  // not use the offset.
  m_temporalOffset = offset;
  emitTrackingChanged();
}

}  // namespace Velkaron
