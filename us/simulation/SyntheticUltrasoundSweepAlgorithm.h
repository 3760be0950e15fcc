#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class SharedImage;
class SharedImageSet;
class Slice;
class Spline;
}  // namespace Velkaron

namespace Velkaron::US {

class FrameGeometry;
class UltrasoundSweep;

/// Builds an empty tracked sweep along two splines ("Ultrasound;Advanced;Synthetic Ultrasound
/// Sweep"): the transducer-centre spline, along which the probe moves, and the direction
/// spline, towards which it points. Every frame is a blank 8-bit image holding 1 inside the fan
/// and 0 outside, with the fan as its mask; the simulations fill the frames. See
/// docs/simulation.md for the geometry.
///
/// Splines come from annotations the panel attaches (held weakly: once the annotation is gone
/// its spline is no longer used) or from the "transducerSpline" and "directionSpline" blocks of
/// the configuration ("points": x y z of each control point, in order).
///
/// Status: 0 success; 3 when a spline is missing; 2 for a spline without points or too short,
/// fewer than two frames, settings outside their ranges, or a frame whose orientation is
/// degenerate. A failure logs one line (category "SyntheticUltrasoundSweepAlgorithm") and keeps
/// an earlier output, except that a failure while the frames are built discards it.
class VELKARON_US_EXPORT SyntheticUltrasoundSweepAlgorithm : public Algorithm {
public:
  enum SliceReferenceSpline : int { Center = 0, Direction = 1 };
  enum FrameGeometryType : int { Linear = 0, Convex = 1 };
  /// What the block of this algorithm's settings holds where a simulation embeds it, for help.
  static constexpr const char* blockDescription =
    "the synthetic sweep simulated when no sweep is given: the probe's path and direction as splines, "
    "the number of frames and their geometry (US.SyntheticUltrasoundSweep's settings)";

  /// No input, or one image set (the reference data the panel draws the splines on).
  static bool createCompatible(const DataList& data, Algorithm** out);

  explicit SyntheticUltrasoundSweepAlgorithm(SharedImageSet* referenceData = nullptr);
  ~SyntheticUltrasoundSweepAlgorithm() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// The "points" of the spline blocks, written only for a spline.
  void declareConfigureOnly(Properties& declarations) const override;
  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  SharedImageSet* referenceData() const { return m_referenceData; }

  /// Uses the spline of an annotation (held weakly) as transducer or direction spline; null
  /// detaches.
  void attachTransducerSpline(std::weak_ptr<const Spline> spline) { m_attachedTransducer = std::move(spline); }
  void attachDirectionSpline(std::weak_ptr<const Spline> spline) { m_attachedDirection = std::move(spline); }
  /// The attached spline while its owner lives, else the one read from the configuration, else
  /// null.
  std::shared_ptr<const Spline> getTransducerSpline() const;
  std::shared_ptr<const Spline> getDirectionSpline() const;

  /// A new frame geometry of the settings, in image millimetres, with a provisional descriptor.
  std::unique_ptr<FrameGeometry> createFrameGeometry() const;
  /// A blank frame covering the slice's extent twice over (1 inside the fan, 0 outside), with
  /// the fan as its mask; gives `geometry` the frame's descriptor.
  std::shared_ptr<SharedImage> createEmptyImage(const Slice& slice, FrameGeometry& geometry) const;

  Parameter<int> frameCount{"frameCount", 10, this};
  Parameter<bool> slicesPerpendicular{"slicesPerpendicular", true, this};
  Parameter<int> sliceReference{"sliceReference", Center, this};
  Parameter<int> frameGeometry{"frameGeometry", Linear, this};
  Parameter<double> depth{"depth", 50.0, this};
  Parameter<double> probeWidth{"probeWidth", 50.0, this};
  Parameter<double> angle{"angle", 40.0, this};
  Parameter<double> sweepDuration{"sweepDuration", 2.0, this};
  Parameter<int> pixelsX{"pixelsX", 128, this};
  Parameter<int> pixelsY{"pixelsY", 150, this};

private:
  /// The first failed check of the inputs as (status, message), or (0, "") when they are fine.
  std::pair<int, std::string> validate(const Spline* transducer, const Spline* direction) const;
  std::unique_ptr<UltrasoundSweep> buildSweep(const Spline& transducer, const Spline& direction, std::string& error);

  SharedImageSet* m_referenceData;
  std::weak_ptr<const Spline> m_attachedTransducer;
  std::weak_ptr<const Spline> m_attachedDirection;
  std::shared_ptr<const Spline> m_storedTransducer;
  std::shared_ptr<const Spline> m_storedDirection;
  std::unique_ptr<UltrasoundSweep> m_output;
};

}  // namespace Velkaron::US
