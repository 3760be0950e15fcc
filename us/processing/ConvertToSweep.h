#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class SharedImageSet;
class TrackingSequence;
class TrackingSequenceIO;
}  // namespace Velkaron

namespace Velkaron::US {

class UltrasoundSweep;

/// Turns an image set into an UltrasoundSweep: a series of 2D frames is copied, a single 3D
/// ultrasound volume is cut into frames along the planes of its tracking (VolumeReslicingAlgorithm).
///
/// Exactly one tracking source is used, the first there is of: the tracking sequence given at
/// construction; the tracking file of "Tracking sequence file" or of the sub-block "Tracking
/// Sequence" (read with TrackingSequenceIO); the tracking attached to a tracked input; a
/// default sequence of the frames' own poses (and times). Frames and tracking samples are then
/// brought into agreement: as they are when the sweep uses timestamps or both counts agree;
/// otherwise, only with "fitImageSetToTracking", by spreading the frames evenly over the
/// tracking's time span. Properties, data components and per-frame components of the input are
/// carried over; "offsetImageTimestampsToTrackingTime" shifts the frame times by the time of
/// the tracking's first sample.
///
/// Status: 0 success; 1 the volume could not be resliced; 2 invalid input (an unsupported
/// dimension, several volumes, timestamps that cannot be matched, fitting impossible or off);
/// 3 no images, or fewer than 2 tracking samples. Every failure is logged (category
/// "ConvertToSweep" or "Convert to Sweep"), and a failed compute hands out nothing.
class VELKARON_US_EXPORT ConvertToSweep : public Algorithm {
public:
  /// One or two entries: an ultrasound image set with at least one image, and optionally a
  /// tracking sequence (then used explicitly). A 3D focus image needs a set of exactly one
  /// image of unsigned 8-bit or float pixels; a 2D one a set that is not a sweep already.
  static bool createCompatible(const DataList& data, Algorithm** out);

  explicit ConvertToSweep(SharedImageSet* input);
  /// `tracking` (may be null: none) is used in place of every other tracking source.
  ConvertToSweep(SharedImageSet* input, TrackingSequence* tracking);
  ~ConvertToSweep() override;

  /// The two parameters, then "Tracking sequence file" (or the older "Tracking stream file")
  /// and the sub-block "Tracking Sequence" (or "Tracking Stream") of the tracking reader.
  void configure(const Properties* p) override;
  /// The two parameters; the reader's location and its block "Tracking Sequence" when there is
  /// a reader; without an explicit sequence the key "Tracking sequence file" (a file path).
  void configuration(Properties* p) const override;
  /// The keys and blocks configure() reads that configuration() leaves out: the tracking file
  /// beside an explicit sequence, and the older names.
  void declareConfigureOnly(Properties& declarations) const override;

  void compute() override;
  /// The sweep of a successful compute; nothing after a failure. The algorithm holds no sweep
  /// afterwards.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  Parameter<bool> offsetImageTimestampsToTrackingTime{"offsetImageTimestampsToTrackingTime", false, this};
  Parameter<bool> fitImageSetToTracking{"fitImageSetToTracking", false, this};

private:
  /// Writes the key "Tracking sequence file" holding `path`, with its declaration.
  static void writeTrackingFileKey(Properties& p, const std::string& path);
  /// Each step logs its failure, sets the status and returns false.
  bool copyTracking();
  bool loadTrackingFromFile();
  bool copyImages();
  bool checkTrackingTimestamps();
  bool resliceVolumeImage();
  bool fitImageSetIfNecessary();
  void copyMetadata();
  void offsetTimestamps();

  SharedImageSet* m_input;
  TrackingSequence* m_tracking = nullptr;
  std::unique_ptr<TrackingSequenceIO> m_reader;
  std::unique_ptr<UltrasoundSweep> m_sweep;
};

}  // namespace Velkaron::US
