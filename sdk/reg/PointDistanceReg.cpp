/*
 * Scores how far a set of points lies from what a distance map describes, as the mean of map
 * values over the points. evaluate() takes an optional translation in world coordinates,
 * meanDistance() adds it to each point, and distance() carries the point into the map and samples
 * it there.
 */
#include "sdk/reg/PointDistanceReg.h"

#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/MapSampler.h"

#include <stdexcept>

namespace Velkaron {

namespace {

const TypedImage<float>& floatMap(const std::shared_ptr<SharedImage>& map) {
  const MemImage* mem = map ? map->mem() : nullptr;
  // These checks are what make the unchecked cast below valid.
  if (!mem || mem->pixelType() != PixelType::Float || mem->channels() != 1)
    throw std::invalid_argument("PointDistanceReg: the map must be a single-channel float image");
  return static_cast<const TypedImage<float>&>(*mem);
}

}  // namespace

PointDistanceReg::PointDistanceReg(std::shared_ptr<SharedImage> map, const Eigen::Vector3d& offset)
    : m_map(std::move(map)), m_offset(offset) {
  m_sampler = std::make_unique<MapSampler>(floatMap(m_map));
}

PointDistanceReg::~PointDistanceReg() = default;

double PointDistanceReg::distance(const Eigen::Vector3d& world) const {
  // The offset is added after the transform, so it is in map coordinates.
  const Eigen::Vector3d q = (m_worldToMap * world.homogeneous()).head<3>() + m_offset;
  return m_sampler->sample(q) + m_sampler->distanceOutside(q);
}

double PointDistanceReg::meanDistance(const Eigen::Vector3d& translation) const {
  if (m_points.empty())
    return 0.0;
  double sum = 0.0;
  for (const Eigen::Vector3d& p : m_points)
    sum += distance(p + translation);
  return sum / static_cast<double>(m_points.size());
}

double PointDistanceReg::evaluate(int n, const double* x, double* gradient) {
  // Without parameters x may be null, and a gradient buffer is left untouched.
  if (n == 0)
    return meanDistance(Eigen::Vector3d::Zero());
  if (n != 3 || !x)
    throw std::invalid_argument("PointDistanceReg: evaluate takes no parameters or a translation of 3");
  const Eigen::Vector3d t(x[0], x[1], x[2]);
  if (gradient) {
    constexpr double h = 0.5;  // millimetres: below a typical map pixel, above rounding noise
    for (int axis = 0; axis < 3; ++axis) {
      const Eigen::Vector3d step = Eigen::Vector3d::Unit(axis) * h;
      // Central difference per axis: means of 2.3 and 2.1 at +0.5 and -0.5 give 0.2 / 1.0 = 0.2. A
      // gradient costs six extra passes over the points.
      gradient[axis] = (meanDistance(t + step) - meanDistance(t - step)) / (2 * h);
    }
  }
  return meanDistance(t);
}

}  // namespace Velkaron
