#include "sdk/reg/LinearImageRegistration.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/OptimizerNL.h"

#include <Eigen/Geometry>

#include <cmath>
#include <vector>

namespace Velkaron {

namespace {

constexpr int kBobyqaAlgorithmCode = 34;
constexpr int kMinimumOverlapPixels = 16;

/// A frame as doubles with its descriptor, for repeated sampling.
struct RegistrationFrame {
  ImageDescriptor desc;
  std::vector<double> values;

  double at(int x, int y) const { return values[static_cast<size_t>(y) * desc.width() + x]; }
  /// Bilinear value at a pixel position; NaN outside the frame.
  double sample(double px, double py) const {
    const int w = desc.width(), h = desc.height();
    if (px < 0 || py < 0 || px > w - 1 || py > h - 1)
      return std::nan("");
    const int x0 = std::min(static_cast<int>(px), std::max(0, w - 2));
    const int y0 = std::min(static_cast<int>(py), std::max(0, h - 2));
    const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double fx = px - x0, fy = py - y0;
    return (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x1, y0) + (1 - fx) * fy * at(x0, y1) +
           fx * fy * at(x1, y1);
  }
};

bool readRegistrationFrame(const SharedImageSet& set, RegistrationFrame& frame) {
  const MemImage* image = set.size() > 0 ? set.mem(0) : nullptr;
  if (!image)
    return false;
  frame.desc = set.descriptor(0);
  if (frame.desc.channels() != 1 || frame.desc.slices() != 1)
    return false;
  const size_t count = static_cast<size_t>(frame.desc.width()) * frame.desc.height();
  frame.values.resize(count);
  withValueType(frame.desc.pixelType(), [&](auto tag) {
    using T = decltype(tag);
    const T* pixels = static_cast<const T*>(image->data());
    for (size_t i = 0; i < count; ++i)
      frame.values[i] = static_cast<double>(pixels[i]);
  });
  return true;
}

double normalisedCrossCorrelation(const RegistrationFrame& fixed, const RegistrationFrame& moving,
                                  const Eigen::Matrix4d& fixedToMoving) {
  const Eigen::Matrix4d fixedPixelToMovingPixel =
    moving.desc.imageToPixelMatrix() * fixedToMoving * fixed.desc.pixelToImageMatrix();
  double sumA = 0, sumB = 0, sumAA = 0, sumBB = 0, sumAB = 0;
  int count = 0;
  for (int y = 0; y < fixed.desc.height(); ++y)
    for (int x = 0; x < fixed.desc.width(); ++x) {
      const double a = fixed.at(x, y);
      if (!std::isfinite(a))
        continue;
      const Eigen::Vector4d p = fixedPixelToMovingPixel * Eigen::Vector4d(x, y, 0, 1);
      const double b = moving.sample(p.x(), p.y());
      if (!std::isfinite(b))
        continue;
      sumA += a, sumB += b, sumAA += a * a, sumBB += b * b, sumAB += a * b;
      ++count;
    }
  if (count < kMinimumOverlapPixels)
    return -1.0;
  const double covariance = sumAB - sumA * sumB / count;
  const double varianceA = sumAA - sumA * sumA / count;
  const double varianceB = sumBB - sumB * sumB / count;
  if (varianceA <= 0 || varianceB <= 0)
    return -1.0;
  return covariance / std::sqrt(varianceA * varianceB);
}

}  // namespace

LinearImageRegistration::LinearImageRegistration(SharedImageSet& fixed, SharedImageSet& moving)
  : m_fixed(fixed), m_moving(moving), m_optimizer(std::make_shared<OptimizerNL>(3, kBobyqaAlgorithmCode)) {}

LinearImageRegistration::~LinearImageRegistration() = default;

void LinearImageRegistration::setOptimizer(std::shared_ptr<OptimizerNL> optimizer) {
  if (optimizer && optimizer->dimension() == 3)
    m_optimizer = std::move(optimizer);
}

Eigen::Matrix4d LinearImageRegistration::parametersToMatrix(const Eigen::Vector3d& parameters) {
  Eigen::Affine3d transform = Eigen::Affine3d::Identity();
  transform.translate(Eigen::Vector3d(parameters.x(), parameters.y(), 0.0));
  transform.rotate(Eigen::AngleAxisd(parameters.z() * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
  return transform.matrix();
}

double LinearImageRegistration::similarity(const Eigen::Matrix4d& matrix) const {
  RegistrationFrame fixed, moving;
  if (!readRegistrationFrame(m_fixed, fixed) || !readRegistrationFrame(m_moving, moving))
    return -1.0;
  return normalisedCrossCorrelation(fixed, moving, matrix);
}

bool LinearImageRegistration::compute() {
  RegistrationFrame fixed, moving;
  if (!readRegistrationFrame(m_fixed, fixed) || !readRegistrationFrame(m_moving, moving))
    return false;
  const Eigen::Matrix4d start = m_moving.matrix(0);
  const Eigen::Vector3d startParameters(start(0, 3), start(1, 3), std::atan2(start(1, 0), start(0, 0)) * 180.0 / M_PI);
  const auto cost = [&](const Eigen::VectorXd& p) {
    return -normalisedCrossCorrelation(fixed, moving, parametersToMatrix(p));
  };
  if (cost(startParameters) >= 1.0)
    return false;  // the frames do not overlap: nothing to optimise
  const Eigen::VectorXd optimum = m_optimizer->minimize(cost, startParameters);
  if (!m_optimizer->succeeded())
    return false;
  m_moving.setMatrixToWorld(parametersToMatrix(optimum), 0);
  return true;
}

}  // namespace Velkaron
