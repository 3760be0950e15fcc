#pragma once

#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/Interactive.h"
#include "us/UsExport.h"

#include <string>

namespace Velkaron {
class GlSpline;
class PointBasedAnnotationManipulator;
}  // namespace Velkaron

namespace Velkaron::US {

class SyntheticUltrasoundSweepAlgorithm;

/// The panel of the synthetic sweep: the generic parameter panel plus "Add center spline" and
/// "Add direction spline", which put a new spline annotation (named "Transducer Spline" or
/// "Direction Spline") on the reference data in the views that show it, ready for the user to
/// place its points (left clicks; a right click ends), and hand its curve to the algorithm.
/// Pressing a button again replaces the panel's earlier annotation of that role. Spline
/// annotations already on the reference data ("Transducer Spline" or "SplineCenter",
/// "Direction Spline" or "SplineDirection") are used from the start.
class VELKARON_US_EXPORT SyntheticUltrasoundSweepController : public DefaultAlgorithmController {
  Q_OBJECT
public:
  using SplineAnnotation = Interactive<GlSpline, PointBasedAnnotationManipulator>;

  explicit SyntheticUltrasoundSweepController(SyntheticUltrasoundSweepAlgorithm* algorithm);
  ~SyntheticUltrasoundSweepController() override;

  void init() override;

  /// Creates the annotation of one role in `annotation` (see the class comment).
  void onSpline(SplineAnnotation*& annotation, const std::string& name);

  SplineAnnotation* transducerSplineAnnotation() const { return m_transducerSplineAnnotation; }
  SplineAnnotation* directionSplineAnnotation() const { return m_directionSplineAnnotation; }

private:
  /// Hands the spline of an annotation named for a role to the algorithm; false for other names.
  bool attach(const GlSpline& spline);
  /// Whether the host's annotation model still holds `annotation` (the user may have deleted it).
  bool stillAnnotated(const InteractiveObject* annotation) const;

  SyntheticUltrasoundSweepAlgorithm* m_algorithm;
  SplineAnnotation* m_transducerSplineAnnotation = nullptr;
  SplineAnnotation* m_directionSplineAnnotation = nullptr;
};

}  // namespace Velkaron::US
