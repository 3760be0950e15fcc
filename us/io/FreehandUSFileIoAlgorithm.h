#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/IoAlgorithm.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Velkaron::US {

class UltrasoundSweep;

/// Imports one recorded freehand ultrasound file as a sweep: a video (".avi") with its side
/// files (UltrasoundDataAVI) or a tracked sequence metafile (".mha", ".mhd";
/// UltrasoundDataPlus). The reader is chosen by the file's extension.
///
/// After reading, the sweep gets the set-up of the configuration: the frame geometry of a
/// "Geometry" block, the temporal offset, calibration and registration of its tracking
/// (the same for every tracking sequence), times in milliseconds turned into seconds, the
/// physical frame size; it is named after the file and all its frames are selected.
///
/// Only "skip", "downsample", "flip", "crop" and "timestampsInMs" (and the location) are
/// written by configuration(); the other keys are read by configure() and can be set, but
/// belong to the workspace that set them.
class VELKARON_US_EXPORT FreehandUSFileIoAlgorithm : public IoAlgorithm {
public:
  FreehandUSFileIoAlgorithm();
  ~FreehandUSFileIoAlgorithm() override;

  /// Compatible only with no input (an import); creates the algorithm when asked.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// The older block "Geometry".
  void declareConfigureOnly(Properties& declarations) const override;

  /// Reads the file and sets the sweep up. Status 0 with a sweep, 1 without (the readers
  /// and this algorithm log why).
  void compute() override;
  /// The sweep of the last compute (then forgotten); empty when there is none.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  /// "mha", "mhd", "avi".
  std::vector<std::string> supportedFileExtensions() const override;
  /// Videos that the base accepts; metafiles only when a per-frame transform line
  /// ("Seq_Frame..." with "Transform = ") comes before the line naming the pixel data.
  bool canLoad(const std::string& path) const override;

  /// A 4x4 matrix from 6 values (Pose::eulerToMat) or 16 values (row by row). With
  /// `correctTransposed`, 16 values whose translation column is zero while the last row is
  /// not (a matrix written column by column) are read column by column, with a warning.
  /// Any other count gives the identity.
  static Eigen::Matrix4d readMatrix(const std::vector<double>& values, bool correctTransposed);

  Parameter<int> skip{"skip", 0, this};
  Parameter<bool> downsample{"downsample", false, this};
  Parameter<bool> flip{"flip", true, this};
  Parameter<bool> color{"color", false, this};
  Parameter<bool> crop{"crop", true, this};
  Parameter<Eigen::Vector4i> cropping{"cropping", Eigen::Vector4i::Zero(), this};
  /// Physical frame width and height in millimetres; 0 = not given.
  Parameter<double> sizeX{"sizeX", 0.0, this};
  Parameter<double> sizeY{"sizeY", 0.0, this};
  Parameter<double> temporal{"temporal", 0.0, this};
  /// One text tracking file, or several joined by "?" (videos only).
  Parameter<std::string> trackingFile{"trackingFile", std::string(), this};
  /// 16 values (row by row) or 6 (translation, angles); other lengths are ignored.
  /// It maps image coordinates, whose origin is the image centre, to the sensor. A
  /// calibration with its origin on the first pixel must be converted first, or every frame
  /// lands half a frame off (40 mm for 640 x 480 pixels at 0.1 mm): add R * (dx, dy, 0) to its
  /// translation, dx = width * spacing / 2 from the pixel's outer corner, (width - 1) *
  /// spacing / 2 from its centre, dy alike (docs/freehand-import.md).
  Parameter<std::vector<double>> calibration{"calibration", {}, this};
  Parameter<std::vector<double>> registration{"registration", {}, this};
  Parameter<bool> timestampsInMs{"timestampsInMs", false, this};
  /// The tracker whose stream the sweep uses ("ProbeToTrackerTransform" or "ProbeToTracker");
  /// empty: the probe's moving stream is chosen.
  Parameter<std::string> trackingStream{"trackingStream", std::string(), this};

private:
  /// The sweep of the reader that the location's extension names, loaded and configured;
  /// null for a location no reader takes.
  std::unique_ptr<UltrasoundSweep> readSweep();
  /// Why "temporal", "calibration", "registration" or the fan of a "Geometry" block cannot be
  /// applied (a number that is not finite, which would go into every pose or pixel and make
  /// the sweep unreadable once saved); empty when they can.
  std::string trackingSettingsProblem() const;
  void configureSweep(UltrasoundSweep& sweep, bool correctTransposed) const;
  void finishSweep(UltrasoundSweep& sweep) const;
  /// Puts the stream "trackingStream" names, or else the probe's moving stream, in use
  /// (TrackingStreamChoice); false, logged, when the named stream is not there.
  bool useChosenStream(UltrasoundSweep& sweep) const;
  /// Why the poses of a sequence file cannot stand as recorded: a pose of the stream in use
  /// (or of its reference) that is no rigid motion, or two frames at one time where poses are
  /// found by time. Frames at one time whose poses the file stores per frame take them by
  /// index instead, with a warning. Empty when the poses stand.
  std::string sequencePoseProblem(UltrasoundSweep& sweep) const;
  /// True when "sizeX" and "sizeY" both give a frame size.
  bool sizeGiven() const;
  /// `given` without the pixel size its image axes carry: the size moves into the sweep's
  /// spacing (unless "sizeX"/"sizeY" set it), a nearly rigid rest is snapped to a rotation,
  /// a sheared rest is kept and reported (CalibrationScale).
  Eigen::Matrix4d rigidCalibration(UltrasoundSweep& sweep, const Eigen::Matrix4d& given) const;

  std::unique_ptr<UltrasoundSweep> m_sweep;
  std::unique_ptr<Properties> m_geometry;
};

}  // namespace Velkaron::US
