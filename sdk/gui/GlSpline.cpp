#include "sdk/gui/GlSpline.h"

#include <algorithm>

namespace Velkaron {

namespace {
constexpr int kSplineSegmentSteps = 16;
}

void GlSpline::setClosed(bool closed) {
  m_closed = closed;
  requestRedraw();
}

std::vector<Eigen::Vector3d> GlSpline::outline() const {
  const std::vector<Eigen::Vector3d>& p = points();
  const int n = static_cast<int>(p.size());
  if (n < 3)
    return p;
  const auto at = [&](int i) -> const Eigen::Vector3d& {
    return m_closed ? p[((i % n) + n) % n] : p[std::clamp(i, 0, n - 1)];
  };
  std::vector<Eigen::Vector3d> curve;
  const int segments = m_closed ? n : n - 1;
  for (int i = 0; i < segments; ++i)
    for (int s = 0; s < kSplineSegmentSteps; ++s) {
      const double t = static_cast<double>(s) / kSplineSegmentSteps;
      const double t2 = t * t, t3 = t2 * t;
      curve.push_back(0.5 * ((2.0 * at(i)) + (-at(i - 1) + at(i + 1)) * t +
                             (2.0 * at(i - 1) - 5.0 * at(i) + 4.0 * at(i + 1) - at(i + 2)) * t2 +
                             (-at(i - 1) + 3.0 * at(i) - 3.0 * at(i + 1) + at(i + 2)) * t3));
    }
  if (!m_closed)
    curve.push_back(p.back());
  return curve;
}

}  // namespace Velkaron
