#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <memory>
#include <vector>

namespace Velkaron {
class TrackedSharedImageSet;
}

namespace Velkaron::US {

/// Joins tracked image sets recorded one after the other into one, in the order given: the
/// frames of every later input are appended to a copy of the first (the copy keeps the first
/// input's type, so sweeps merge into a sweep), their timestamps moved so that each input
/// begins "timeBetweenSweeps" after the last frame of the one before.
///
/// Tracking: when every input has frame timestamps, uses them and has as many tracking
/// sequences as the first, the later inputs' samples are appended, shifted in time alike, to
/// the first input's sequences. That keeps the recorded streams, but it is taken only when the
/// joined streams still give every frame the world pose it had in its input; inputs whose
/// calibration, registration, temporal offset, stream in use or sample times do not fit the
/// first's would move their frames. Otherwise the output gets one new stream (empty name) with
/// one sample per frame: the frame's world pose in its input, its shifted time and the quality
/// of its input's stream at that time (when every input has timestamps), and the output uses
/// frame indices, not timestamps.
///
/// Status: 0 success, 2 (InvalidInput) when the focus frames of the inputs differ in size or
/// bytes per pixel, 3 (IncompleteInput) without inputs. The output's frames are all selected.
class VELKARON_US_EXPORT MergeSweepsAlgorithm : public Algorithm {
public:
  /// Two or more items, every one a tracked image set with at least one tracking sequence; a
  /// set that does not use timestamps must have as many frames as its sequence in use has
  /// samples.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// The inputs are not owned and must outlive compute().
  explicit MergeSweepsAlgorithm(std::vector<TrackedSharedImageSet*> inputs);
  ~MergeSweepsAlgorithm() override;

  void compute() override;
  /// The merged set; nothing before a successful compute() or after it was taken.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  /// Gap between the last frame of one input and the first frame of the next, in the unit of
  /// the timestamps.
  Parameter<double> timeBetweenSweeps{"timeBetweenSweeps", 1.0, this};

private:
  /// Appends the frames of input i and returns the offset added to its times.
  double appendFrames(const TrackedSharedImageSet& input, bool withTimes);
  /// Appends the later inputs' samples to the output's streams; false (output streams then
  /// undefined) when the joined streams would move a frame.
  bool stitchTracking(const std::vector<double>& offsets);
  /// Replaces the output's tracking by one stream of the frames' world poses.
  void rebuildTracking(const std::vector<double>& offsets, bool withTimes);
  bool framesKeepTheirPoses() const;

  std::vector<TrackedSharedImageSet*> m_inputs;
  std::unique_ptr<TrackedSharedImageSet> m_output;
};

}  // namespace Velkaron::US
