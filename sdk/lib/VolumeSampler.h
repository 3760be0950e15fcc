#pragma once

#include "sdk/lib/LibExport.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron {

/// Trilinear interpolation of a volume between its voxel centres, with the rule at its border
/// named by the caller. A 2D image is a volume of one slice, read bilinearly.
///
/// Points are fractional voxel indices: voxel (i, j, k) is centred at (i, j, k), so along an
/// axis of n voxels the volume spans 0..n-1 between its outermost centres. Beyond them the
/// Border decides (docs/developers.md says how a caller picks one):
///  - Border::clamp(): the point moves onto the nearest point within the centres (edges
///    repeated, as a texture unit's clamp to edge);
///  - Border::value(v), Border::zero(), Border::nan(): the sample is v.
/// A point with a NaN coordinate lies nowhere: a value rule gives its value, clamp gives NaN.
/// A point exactly on the last voxel reads that voxel only, and a neighbour of weight 0 is
/// never mixed in, so a NaN beside the voxels a sample stands between does not spread into it.
///
/// Values are read through a functor `read(x, y, z)` returning the value of voxel (x, y, z),
/// so every storage (typed images, interleaved records, one channel of several) is sampled the
/// same way. The arithmetic is done in the coordinates' type: float samplers compute what a
/// GPU twin computes in float.
class VELKARON_LIB_EXPORT VolumeSampler {
public:
  /// What a sample beyond the outermost voxel centres gives.
  class Border {
  public:
    /// Edges repeated.
    static Border clamp() { return Border(true, NAN); }
    /// `outside` beyond the centres (-1000 for air in a CT, say).
    static Border value(double outside) { return Border(false, outside); }
    static Border zero() { return value(0.0); }
    static Border nan() { return value(NAN); }

    bool clamps() const { return m_clamps; }
    /// The value of a sample beyond the volume; NaN with clamp (a NaN coordinate).
    double outside() const { return m_outside; }

  private:
    Border(bool clamps, double outside) : m_clamps(clamps), m_outside(outside) {}
    bool m_clamps;
    double m_outside;
  };

  /// The eight voxels a sample stands between, (x0 | x1, y0 | y1, z0 | z1), and its place
  /// between them (fx, fy, fz in [0, 1): the weight of the second of each pair). A cell that
  /// cell() did not fill is voxel 0's.
  template <typename T>
  struct Cell {
    int x0 = 0, y0 = 0, z0 = 0, x1 = 0, y1 = 0, z1 = 0;
    T fx = T(0), fy = T(0), fz = T(0);
  };

  /// A sampler of a volume of `size` voxels (width, height, slices; each at least 1).
  VolumeSampler(const Eigen::Vector3i& size, Border border) : m_size(size), m_border(border) {
    if (size.minCoeff() < 1)
      throw std::invalid_argument("a volume sampler needs at least one voxel along each axis");
  }
  VolumeSampler(int width, int height, int slices, Border border)
    : VolumeSampler(Eigen::Vector3i(width, height, slices), border) {}

  const Border& border() const { return m_border; }
  const Eigen::Vector3i& size() const { return m_size; }

  /// Whether p lies within the outermost voxel centres (false for a NaN coordinate).
  template <typename T>
  bool contains(T x, T y, T z) const {
    return within(x, m_size.x()) && within(y, m_size.y()) && within(z, m_size.z());
  }

  /// The cell of p; false where the sample is the border's value instead (beyond the volume
  /// with a value rule, a NaN coordinate with any rule).
  template <typename T>
  bool cell(T x, T y, T z, Cell<T>& c) const {
    if (m_border.clamps()) {
      if (std::isnan(x) || std::isnan(y) || std::isnan(z))
        return false;
    } else if (!contains(x, y, z)) {
      return false;
    }
    axis(x, m_size.x(), c.x0, c.x1, c.fx);
    axis(y, m_size.y(), c.y0, c.y1, c.fy);
    axis(z, m_size.z(), c.z0, c.z1, c.fz);
    return true;
  }

  /// The value interpolated in the cell, `read(x, y, z)` giving voxel values.
  template <typename T, typename Read>
  static T interpolate(const Cell<T>& c, const Read& read) {
    const T front = mix(mix(T(read(c.x0, c.y0, c.z0)), T(read(c.x1, c.y0, c.z0)), c.fx),
                        mix(T(read(c.x0, c.y1, c.z0)), T(read(c.x1, c.y1, c.z0)), c.fx), c.fy);
    if (c.fz == T(0))
      return front;
    const T back = mix(mix(T(read(c.x0, c.y0, c.z1)), T(read(c.x1, c.y0, c.z1)), c.fx),
                       mix(T(read(c.x0, c.y1, c.z1)), T(read(c.x1, c.y1, c.z1)), c.fx), c.fy);
    return mix(front, back, c.fz);
  }

  /// The sample at p (fractional voxel indices), the border's rule beyond the volume.
  template <typename T, typename Read>
  T sample(T x, T y, T z, const Read& read) const {
    Cell<T> c;
    if (!cell(x, y, z, c))
      return T(m_border.outside());
    return interpolate(c, read);
  }
  template <typename Read>
  double sample(const Eigen::Vector3d& p, const Read& read) const {
    return sample(p.x(), p.y(), p.z(), read);
  }

private:
  template <typename T>
  static bool within(T p, int n) {
    return p >= T(0) && p <= T(n - 1);
  }
  /// One axis of a cell: p clamped to the centres, its voxel (truncation is the floor of a
  /// non-negative value) and the next one, the last voxel standing for both at the end.
  template <typename T>
  static void axis(T p, int n, int& first, int& second, T& f) {
    p = std::clamp(p, T(0), T(n - 1));
    first = static_cast<int>(p);
    second = std::min(first + 1, n - 1);
    f = p - static_cast<T>(first);
  }
  /// a to b by f; exactly a at f = 0, whatever b holds.
  template <typename T>
  static T mix(T a, T b, T f) {
    return f == T(0) ? a : a * (T(1) - f) + b * f;
  }

  Eigen::Vector3i m_size;
  Border m_border;
};

}  // namespace Velkaron
