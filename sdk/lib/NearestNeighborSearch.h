#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <cstddef>
#include <memory>
#include <vector>

namespace Velkaron {

/// Nearest-neighbour queries on a fixed set of two-dimensional points (a k-d tree).
///
/// The points are copied and indexed once, on construction. Queries do not change the
/// index, so several threads may query at once.
class VELKARON_LIB_EXPORT NearestNeighborSearch {
public:
  /// The answer to a query: the index of the nearest point in the constructor's list and
  /// its Euclidean distance to the query.
  struct Neighbor {
    size_t index;
    double distance;
  };

  explicit NearestNeighborSearch(std::vector<Eigen::Vector2d> points);
  ~NearestNeighborSearch();
  NearestNeighborSearch(const NearestNeighborSearch&) = delete;
  NearestNeighborSearch& operator=(const NearestNeighborSearch&) = delete;

  size_t size() const;
  /// The indexed point nearest to `query` (of equally near points, any one). Throws
  /// std::logic_error when there are no points.
  Neighbor nearest(const Eigen::Vector2d& query) const;

private:
  struct Index;
  std::unique_ptr<Index> m_index;
};

}  // namespace Velkaron
