#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/SequentialImageProcessor.h"
#include "sdk/lib/TypedImage.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace Velkaron {
class SharedImageSet;
}

namespace Velkaron::US {

/// Finds repeated and torn frames of grabbed ultrasound video.
///
/// A grabber faster than the scanner repeats frames; a frame grabbed while the scanner's image
/// changes is torn: its upper rows show the new image and its lower rows the old one (or the
/// reverse). Each frame is classified against the frame before it:
/// - without `repairHorizontalTearing` by the box of changed pixels (compareImages): repeats
///   are dropped, and a change that does not overlap the previous change completes an update
///   of which the previous frame showed only a part (`TornSecondPart`);
/// - with it by the changed row regions (compareFrameRegions): a change of only part of the
///   rows waits for its completion (`TornFirstPart`), and the following part is joined to it
///   (`TornSecondPart` with a merge key, see mergeFrames).
/// A frame whose size, channels or pixel type differ from its predecessor's cannot be compared
/// and is kept as a new frame.
///
/// Two uses:
/// - compute(): on an image set, in place: frames are removed and torn halves merged; with
///   `equalizeTs` the timestamps are re-spaced evenly. A summary goes to the log (level 2).
///   Status 3 without an input set, else 0. takeOutput() hands out nothing.
/// - processImage(frame, components): a per-frame filter of a live stream; only `Keep`
///   frames pass (as a copy), every other frame gives an empty result.
///
/// Parameters (keys): "printOnly", "repairHorizontalTearing", "equalizeTs", "diffMax",
/// "diffMean", "maxIdenticalProp", "borderSize", "strictMode".
///
/// Pixels are unsigned 8-bit; rows are compared and merged with all their channels.
///
/// The classifier keeps state from call to call (the previous frame, a change box or a
/// pending torn part, statistics) in const member functions; the instance takes no lock, so
/// callers sharing it between threads serialise their calls. compute() resets the previous
/// frame and the statistics, not the pending state.
class VELKARON_US_EXPORT RemoveDuplicateFrames : public Algorithm, public SequentialImageProcessor {
public:
  enum FrameStatus : int { Keep = 0, Drop = 1, TornFirstPart = 2, TornSecondPart = 3 };
  /// First row and end row of a run of changed rows.
  using Region = std::pair<int, int>;
  using Frame = TypedImage<unsigned char>;

  /// A 2D ultrasound image set whose first image has unsigned 8-bit pixels, alone.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// `input` may be null (stream use).
  explicit RemoveDuplicateFrames(SharedImageSet* input);
  ~RemoveDuplicateFrames() override;

  void compute() override;
  std::string inputsChanged() const override;

  Result processImage(const SharedImage& frame, const DataComponentList& components) const override;
  /// Classifies one frame against the previous one and makes it the previous one. A null
  /// frame is kept and clears the previous frame.
  FrameStatus processImage(std::shared_ptr<const Frame> frame) const;
  /// Classifies a copy of `frame` (the copy becomes the previous frame, so the caller may
  /// reuse its frame): whether it is kept. A frame without unsigned 8-bit pixels is kept and
  /// clears the previous frame.
  bool keepsFrame(const MemImage& frame) const;

  /// Compares two frames pixel by pixel: `box` (min column, max column, min row, max row) of
  /// the differing pixels, the largest difference, the mean difference per value and the
  /// share of identical pixels of mid-range intensity (6..249). True when the frames are
  /// identical. Frames of different size, channels or type: false, outputs untouched.
  static bool compareImages(const Frame& previous, const Frame& current, Eigen::Vector4i& box, int& maxDiff,
                            double& meanDiff, double& propIdentical);
  /// The runs of changed rows, top to bottom. A row changes when a pixel whose values lie in
  /// 5..250 in both frames differs by more than `diffMax`; with `borderSize` n >= 1 gaps of up
  /// to n unchanged rows inside a change are bridged. A run is (first row, row after it) when
  /// it spans at least 3 rows, or (first row, last row) when it reaches the bottom. Frames that
  /// cannot be compared give none.
  static std::vector<Region> compareFrameRegions(const Frame* current, const Frame* previous, int diffMax,
                                                 int borderSize);
  /// Whether two change boxes (min column, max column, min row, max row) overlap.
  static bool overlap(const Eigen::Vector4i& a, const Eigen::Vector4i& b);
  /// Joins frame `index` of the input set into frame `index` - 1: for key > 0 the rows
  /// key - 1 up to the second last, for key <= 0 the rows 0 up to -key - 1. Nothing without
  /// an input set, for an index without predecessor, or for frames of different layouts.
  void mergeFrames(int index, int key);

  Parameter<bool> printOnly{"printOnly", false, this};
  Parameter<bool> repairHorizontalTearing{"repairHorizontalTearing", false, this};
  Parameter<bool> equalizeTs{"equalizeTs", false, this};
  Parameter<int> diffMax{"diffMax", 0, this};
  Parameter<double> diffMean{"diffMean", 0.0, this};
  Parameter<double> maxIdenticalProp{"maxIdenticalProp", 1.0, this};
  Parameter<int> borderSize{"borderSize", 0, this};
  Parameter<bool> strictMode{"strictMode", false, this};

private:
  FrameStatus classifyByBox(const Frame& previous, const Frame& current) const;
  FrameStatus classifyByRegions(const Frame& previous, const Frame& current) const;
  /// The merge key of a pending part and the new part g, if they can be joined.
  bool mergeKey(const Region& g, int height, int& key) const;
  void addStatistics(int maxDiff, double meanDiff) const;
  /// The backward pass: removes and merges as the statuses say; counts into the arguments.
  void applyStatuses(std::vector<int>& status, const std::vector<int>& keys, int& dropped, int& merged,
                     int& split);
  bool equalizeTimestamps();
  void logSummary(const std::vector<int>& status, int dropped, int merged, int split, bool equalized) const;

  SharedImageSet* m_input;
  mutable std::shared_ptr<const Frame> m_previous;
  mutable Eigen::Vector4i m_memory = Eigen::Vector4i::Zero();
  /// The number of the frame being classified, counted from 0: in the set compute() works on,
  /// or among the frames of a stream.
  mutable int m_frameNumber = -1;
  mutable int m_minMaxDiff = 0;
  mutable int m_maxMaxDiff = 0;
  mutable double m_minMeanDiff = 0.0;
  mutable double m_maxMeanDiff = 0.0;
};

}  // namespace Velkaron::US
