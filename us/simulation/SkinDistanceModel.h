#pragma once

#include "sdk/gl/AbstractInclude.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"

#include <memory>

namespace Velkaron {
class SharedImage;
class SharedImageSet;
}  // namespace Velkaron

namespace Velkaron::US {

/// A distance volume of a label map that GPU programs sample: an algorithm that computes it and
/// the GL include "SKIN_DIST" ("VelkaronUS/SkinDistanceModel.glh") through which programs read
/// it as the texture "texDist" (docs/simulation.md).
///
/// With L and M the lowest and second-lowest values of the label map and d1, d2 the signed
/// distances (millimetres, negative inside) to their regions
/// (DistanceTransform::computeChamferSigned):
/// - two values: 1 − d1 / g with g = 0.75 × (minimum of d1): 1 on the surface of L's region
///   (half-way between pixel centres), above 1 outside it, 1 − 1/0.75 at its deepest point.
///   With `keepMetricValues` the output holds d1 itself and its properties carry
///   "metricValues" = true. When g is 0 (nothing lies inside the region off its surface) it
///   is taken as −1: the output is 1 + d1.
/// - three values or more: d1 / (d2 − d1) + 1 where both distances are positive, d2 / (d2 − d1)
///   elsewhere; a point as far from one region as from the other (d1 = d2), where that ratio
///   has a pole, and any value beyond the float range get 0.
/// The output carries the label map's world matrix and the frame's pose. Not registered with
/// the algorithm factory: simulations and the probe deformation run it.
///
/// Status: 0 success; 2 when the current image is missing or not unsigned 8-bit, or holds fewer
/// than two values (logged "Label map is constant"); 4 when a distance transform fails. The
/// value count reads every second element only. A failure leaves an earlier output in place.
class VELKARON_US_EXPORT SkinDistanceModel : public Algorithm, public GL::AbstractInclude {
public:
  /// A single 8-bit, single-channel label volume (modality 8).
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Works on `labelMap` (not owned; it must outlive the model).
  explicit SkinDistanceModel(SharedImageSet& labelMap);
  ~SkinDistanceModel() override;

  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  /// Binds the output of the last compute (when there is one) as "texDist" on the texture unit
  /// `firstTextureUnit`; returns the units used (0 or 1).
  int setIncludeArguments(GL::Program& program, const std::string& prefix, int firstTextureUnit = 0) const override;
  /// Binds `distance` (a distance image this model made) as "texDist" on a unit of the program.
  void setIncludeArguments(GL::Program& program, SharedImage& distance) const;

  /// Hand out millimetres instead of the normalised values (two-valued maps only).
  bool keepMetricValues = false;

private:
  SharedImageSet& m_labelMap;
  std::unique_ptr<SharedImageSet> m_output;
};

}  // namespace Velkaron::US
