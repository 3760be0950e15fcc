/*
 * Concatenates tracked image sets: compute copies the first input, appendFrames adds the frames of
 * the others and returns the time shift of each, and the tracking is then settled in one of two
 * ways. stitchTracking extends the copied streams and checks the outcome frame by frame; when it
 * cannot be used or fails, rebuildTracking discards those streams and writes poses read from the
 * inputs. The offsets vector ties the steps together, entry i belonging to input i, and the frames
 * must be appended before either tracking step runs.
 */
#include "us/processing/MergeSweepsAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

namespace {

constexpr const char* kMergeLogCategory = "MergeSweepsAlgorithm";
/// How far a joined stream may move a frame's pose (matrix coefficients, millimetres for the
/// translation): rounding of the shifted times, nothing a user could see.
constexpr double kMergedPoseTolerance = 1e-6;

bool allHaveTimestamps(const std::vector<TrackedSharedImageSet*>& sets) {
  return std::all_of(sets.begin(), sets.end(), [](const TrackedSharedImageSet* s) { return s->hasTimestamps(); });
}

bool isMergeable(const TrackedSharedImageSet& set) {
  const TrackingSequence* used = set.tracking(-1);
  if (set.numTracking() < 1 || !used)
    return false;
  return set.useTimestamps() || set.size() == used->size();
}

}  // namespace

bool MergeSweepsAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() < 2)
    return false;
  // getAll leaves out items of other types, so a smaller count means that not everything in the
  // list is a tracked set.
  std::vector<TrackedSharedImageSet*> sets = data.getAll<TrackedSharedImageSet>();
  if (sets.size() != data.size())
    return false;
  if (!std::all_of(sets.begin(), sets.end(), [](const TrackedSharedImageSet* s) { return isMergeable(*s); }))
    return false;
  // A null out only asks whether the data fits; otherwise the caller receives a new algorithm
  // through the raw pointer.
  if (out)
    *out = new MergeSweepsAlgorithm(std::move(sets));
  return true;
}

MergeSweepsAlgorithm::MergeSweepsAlgorithm(std::vector<TrackedSharedImageSet*> inputs) : m_inputs(std::move(inputs)) {
  timeBetweenSweeps.setAttributes("label: 'Time between sweeps', description: 'gap between the last frame of one "
                                  "input and the first of the next, in the unit of the timestamps'");
}

MergeSweepsAlgorithm::~MergeSweepsAlgorithm() = default;

void MergeSweepsAlgorithm::compute() {
  // A run that fails must not leave the result of an earlier one to be taken.
  m_output.reset();
  if (m_inputs.empty()) {
    setStatus(IncompleteInput);
    return;
  }
  const ImageDescriptor reference = m_inputs.front()->descriptor(-1);
  for (const TrackedSharedImageSet* input : m_inputs)
    if (!input->descriptor(-1).isPixelBufferCompatible(reference)) {
      Log::error(kMergeLogCategory, "Input images have different image sizes, cannot merge them!");
      setStatus(InvalidInput);
      return;
    }

  const bool withTimes = allHaveTimestamps(m_inputs);
  m_output.reset(static_cast<TrackedSharedImageSet*>(m_inputs.front()->clone().release()));
  std::vector<double> offsets{0.0};
  for (size_t i = 1; i < m_inputs.size(); ++i)
    offsets.push_back(appendFrames(*m_inputs[i], withTimes));

  const bool streamsFit = withTimes && std::all_of(m_inputs.begin(), m_inputs.end(), [&](const auto* s) {
    return s->useTimestamps() && s->numTracking() == m_inputs.front()->numTracking();
  });
  // A failed stitch leaves the streams extended, which does not matter here because
  // rebuildTracking reads its poses from the inputs and removes every stream of the output.
  if (!streamsFit || !stitchTracking(offsets))
    rebuildTracking(offsets, withTimes);

  // The appended frames become selected too, while the focus stays where the output had it.
  Selection all = Selection::fromAll(m_output->size());
  all.setFocus(m_output->focus());
  m_output->setSelection(all);
  setStatus(Success);
}

double MergeSweepsAlgorithm::appendFrames(const TrackedSharedImageSet& input, bool withTimes) {
  // Computed once, before the loop below moves the end of the output. With an output ending at 12,
  // an input starting at 100 and a gap of 1 the offset is 1 - 100 + 12 = -87, so the first new
  // frame lands at 13.
  const double offset = withTimes ? timeBetweenSweeps.value() - input.timestamp(0) +
                                        m_output->timestamp(m_output->size() - 1)
                                  : 0.0;
  for (int j = 0; j < input.size(); ++j) {
    m_output->add(std::shared_ptr<SharedImage>(input.get(j)->clone()));
    const int last = m_output->size() - 1;
    m_output->elementwiseComponents(last) = input.elementwiseComponents(j);
    if (withTimes)
      m_output->setTimestamp(input.timestamp(j) + offset, last);
  }
  return offset;
}

bool MergeSweepsAlgorithm::stitchTracking(const std::vector<double>& offsets) {
  for (size_t i = 1; i < m_inputs.size(); ++i)
    for (int k = 0; k < m_inputs[i]->numTracking(); ++k) {
      const TrackingSequence& source = *m_inputs[i]->tracking(k);
      std::vector<TrackingSequence::Sample> samples;
      samples.reserve(static_cast<size_t>(source.size()));
      for (int s = 0; s < source.size(); ++s)
        samples.push_back({source.rawMatrix(s), source.timestamp(s) + offsets[i],
                           source.hasQuality() ? source.quality(s) : TrackingSequence::kNotGiven});
      m_output->tracking(k)->add(std::move(samples));
    }
  return framesKeepTheirPoses();
}

// The output holds the inputs' frames in sequence, so one running index pairs each output frame
// with its source; a single matrix coefficient beyond the tolerance rejects the stitched streams.
bool MergeSweepsAlgorithm::framesKeepTheirPoses() const {
  int frame = 0;
  for (const TrackedSharedImageSet* input : m_inputs)
    for (int j = 0; j < input->size(); ++j, ++frame)
      if ((m_output->matrix(frame) - input->matrix(j)).cwiseAbs().maxCoeff() > kMergedPoseTolerance)
        return false;
  return true;
}

void MergeSweepsAlgorithm::rebuildTracking(const std::vector<double>& offsets, bool withTimes) {
  auto poses = std::make_unique<TrackingSequence>();
  std::vector<TrackingSequence::Sample> samples;
  samples.reserve(static_cast<size_t>(m_output->size()));
  for (size_t i = 0; i < m_inputs.size(); ++i) {
    const TrackedSharedImageSet& input = *m_inputs[i];
    const TrackingSequence* used = input.tracking(-1);
    for (int j = 0; j < input.size(); ++j) {
      const double time = input.timestamp(j);
      if (withTimes)
        samples.push_back({input.matrix(j), time + offsets[i], used ? used->qualityAt(time) : 1.0});
      else
        samples.push_back({input.matrix(j), TrackingSequence::kNotGiven, TrackingSequence::kNotGiven});
    }
  }
  poses->add(std::move(samples));
  while (m_output->numTracking() > 0)
    m_output->removeTracking(0);
  m_output->addTracking(std::move(poses));
  // The new stream has one sample per frame in the same order, so frame i finds its pose at sample
  // i.
  m_output->setUseTimestamps(false);
}

OwningDataList MergeSweepsAlgorithm::takeOutput() {
  OwningDataList out;
  out.add(std::move(m_output));
  return out;
}

std::string MergeSweepsAlgorithm::dataHandedOut() const {
  return "the merged sweep";
}

}  // namespace Velkaron::US
