/*
 * Wraps a nanoflann k-d tree over a fixed list of 2D points. The constructor stores the points and
 * builds the tree, and queries then only read both.
 */
#include "sdk/lib/NearestNeighborSearch.h"

#include <nanoflann.hpp>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace Velkaron {

// The point list in the form the k-d tree reads it.
struct NearestNeighborSearch::Index {
  std::vector<Eigen::Vector2d> points;

  size_t kdtree_get_point_count() const { return points.size(); }
  double kdtree_get_pt(size_t i, size_t dimension) const { return points[i][static_cast<Eigen::Index>(dimension)]; }
  template <class Box>
  bool kdtree_get_bbox(Box&) const {
    // False makes nanoflann work out the bounding box from the points itself.
    return false;
  }

  using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<double, Index>, Index, 2, size_t>;
  // Refers back to this Index, which therefore must stay at its address, and is declared after the
  // points so that it is destroyed before them.
  std::unique_ptr<Tree> tree;
};

NearestNeighborSearch::NearestNeighborSearch(std::vector<Eigen::Vector2d> points)
  : m_index(std::make_unique<Index>()) {
  m_index->points = std::move(points);
  m_index->tree = std::make_unique<Index::Tree>(2, *m_index, nanoflann::KDTreeSingleIndexAdaptorParams(10));
  m_index->tree->buildIndex();
}

NearestNeighborSearch::~NearestNeighborSearch() = default;

size_t NearestNeighborSearch::size() const {
  return m_index->points.size();
}

NearestNeighborSearch::Neighbor NearestNeighborSearch::nearest(const Eigen::Vector2d& query) const {
  if (m_index->points.empty())
    throw std::logic_error("NearestNeighborSearch::nearest: there are no points to search");
  const double coordinates[2] = {query.x(), query.y()};
  size_t index = 0;
  // The L2 adaptor reports squared distances: an offset of (3, 4) gives 25, returned as 5.
  double squaredDistance = 0.0;
  m_index->tree->knnSearch(coordinates, 1, &index, &squaredDistance);
  return {index, std::sqrt(squaredDistance)};
}

}  // namespace Velkaron
