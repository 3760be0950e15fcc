#pragma once

#include "sdk/core/Signal.h"
#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace Velkaron {

class PointsOnData;

/// Pairs of landmarks in two point sets: correspondence i pairs point i of the first set with
/// point i of the second, so there are as many correspondences as the smaller set has points.
///
/// A correspondence is named after its points (the first set's name, or the second's when the
/// first is unnamed) and is selected, that is in use, when both its points are selected.
/// Distances and fits take the selected correspondences and leave out pairs with a coordinate
/// that is not finite. The point sets are not owned and must outlive this object;
/// signalCorrespondencesChanged follows every change of either set.
class VELKARON_REG_EXPORT PointCorrespondences : public SignalReceiver {
public:
  /// How computePairwiseDistances combines the distances of the pairs.
  enum Reduction : int {
    Mean = 0,            ///< (weighted) mean distance
    RootMeanSquare = 2,  ///< (weighted) root mean square distance: one combined distance
  };

  PointCorrespondences(PointsOnData& first, PointsOnData& second);
  ~PointCorrespondences() override;
  PointCorrespondences(const PointCorrespondences&) = delete;
  PointCorrespondences& operator=(const PointCorrespondences&) = delete;

  /// Point set 0 (first) or 1 (second); null for any other index.
  PointsOnData* pointHandler(int i) const;
  size_t size() const;
  bool empty() const { return size() == 0; }

  /// Name of correspondence i. Indices not below size() throw std::out_of_range here and in
  /// the other per-correspondence operations.
  std::string name(size_t i) const;
  /// Names both points of correspondence i.
  void setName(size_t i, const std::string& name);
  bool isSelected(size_t i) const;
  /// Selects or deselects both points of correspondence i.
  void setSelected(size_t i, bool selected);
  /// The indices of the selected correspondences, in order.
  std::vector<int> selectedIndices() const;
  size_t numSelected() const { return selectedIndices().size(); }
  /// Removes both points of correspondence i.
  void remove(size_t i);

  /// The rigid transformation that maps the first set's points of the correspondences
  /// `indices` (null: the selected ones) onto the second set's, best in the least-squares
  /// sense; `residual`, when given, receives the mean distance of the pairs after the fit (mm).
  /// The fit always gives a rigid matrix:
  /// - no pair: the identity;
  /// - one pair, or either side's points all on one spot: the translation of the centroids;
  /// - two pairs, or either side's points on one line: the smallest rotation that turns the
  ///   first side's line onto the second's (the turn about the line stays open, so none is
  ///   added), then the translation of the centroids;
  /// - otherwise the closed-form fit (Math::fitRigidTransform).
  /// Throws std::out_of_range for an index that is no correspondence.
  Eigen::Matrix4d fitRigid(const std::vector<int>* indices = nullptr, double* residual = nullptr) const;

  /// One distance over the selected correspondences (mm) by `reduction` (Mean or
  /// RootMeanSquare); `weights`, when given, weighs correspondence i by weights[i] and must
  /// hold an entry for every correspondence. 0 without a selected pair or without weight.
  /// Throws std::invalid_argument for another reduction, a short weight list or a negative
  /// or non-finite weight.
  double computePairwiseDistances(int reduction, const std::vector<double>* weights = nullptr) const;

  /// The world positions of the selected pairs whose coordinates are all finite: `from[i]` of
  /// the first set paired with `to[i]` of the second (both lists are cleared first).
  void selectedPairs(std::vector<Eigen::Vector3d>& from, std::vector<Eigen::Vector3d>& to) const;

  /// Emitted after every change of either point set (points, names, selection).
  Signal<> signalCorrespondencesChanged;

private:
  void checkIndex(size_t i, const char* operation) const;
  /// The pairs of the given indices whose coordinates are all finite.
  void finitePairs(const std::vector<int>& indices, std::vector<Eigen::Vector3d>& from,
                   std::vector<Eigen::Vector3d>& to) const;

  PointsOnData& m_first;
  PointsOnData& m_second;
};

}  // namespace Velkaron
