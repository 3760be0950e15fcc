#include "sdk/reg/LinearImageRegistration.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelTypeDispatch.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VolumeSampler.h"
#include "sdk/reg/OptimizerNL.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <vector>

namespace Velkaron {

namespace {

constexpr int kMinimumOverlapPixels = 16;

/// A frame as doubles with its descriptor, for repeated sampling.
struct RegistrationFrame {
  ImageDescriptor desc;
  std::vector<double> values;

  /// Bilinear value at a pixel position; NaN beyond the outermost pixel centres.
  double sample(double px, double py) const {
    return VolumeSampler(desc.width(), desc.height(), 1, VolumeSampler::Border::nan())
        .sample(px, py, 0.0, [&](int x, int y, int) { return values[static_cast<size_t>(y) * desc.width() + x]; });
  }
};

/// Whether frame 0 of the set exists and is a single-channel 2D image.
bool hasUsableFrame(const SharedImageSet& set) {
  if (set.size() == 0 || !set.mem(0))
    return false;
  const ImageDescriptor& desc = set.descriptor(0);
  return desc.channels() == 1 && desc.slices() == 1;
}

bool readRegistrationFrame(const SharedImageSet& set, RegistrationFrame& frame) {
  if (!hasUsableFrame(set))
    return false;
  const MemImage* image = set.mem(0);
  frame.desc = set.descriptor(0);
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

/// The moving frame resampled on the fixed frame's pixel grid, the moving frame placed by
/// `fixedToMoving`: NaN where a fixed pixel falls outside the moving frame.
void resampleOnFixedGrid(const ImageDescriptor& fixed, const RegistrationFrame& moving,
                         const Eigen::Matrix4d& fixedToMoving, TypedImage<double>& out) {
  const Eigen::Matrix4d fixedPixelToMovingPixel =
    moving.desc.imageToPixelMatrix() * fixedToMoving * fixed.pixelToImageMatrix();
  double* values = out.pointer();
  for (int y = 0; y < fixed.height(); ++y)
    for (int x = 0; x < fixed.width(); ++x) {
      const Eigen::Vector4d p = fixedPixelToMovingPixel * Eigen::Vector4d(x, y, 0, 1);
      values[static_cast<size_t>(y) * fixed.width() + x] = moving.sample(p.x(), p.y());
    }
}

/// The fixed frame and the moving frame resampled on its grid, compared by the SDK's
/// similarity measure (NCC over the pixels finite in both).
class CorrelationOnFixedGrid {
public:
  CorrelationOnFixedGrid(SharedImage& fixed, const RegistrationFrame& moving)
    : m_fixed(fixed),
      m_moving(moving),
      m_resampled(fixed.descriptor().width(), fixed.descriptor().height()),
      m_resampledImage(SharedImage::view(m_resampled)),
      m_measure(&fixed, m_resampledImage.get(), SimilarityMeasureWrapper::NCC) {}

  /// The correlation with the moving frame placed by `fixedToMoving`; -1 when fewer than
  /// kMinimumOverlapPixels pixels overlap or either frame is constant over them.
  double operator()(const Eigen::Matrix4d& fixedToMoving) {
    resampleOnFixedGrid(m_fixed.descriptor(), m_moving, fixedToMoving, m_resampled);
    const SimilarityMeasureWrapper::Result r = m_measure.compute();
    if (r.pixels < kMinimumOverlapPixels || !r.defined)
      return -1.0;
    return r.value;
  }

private:
  SharedImage& m_fixed;
  const RegistrationFrame& m_moving;
  TypedImage<double> m_resampled;
  std::unique_ptr<SharedImage> m_resampledImage;
  SimilarityMeasureWrapper m_measure;
};

}  // namespace

LinearImageRegistration::LinearImageRegistration(SharedImageSet& fixed, SharedImageSet& moving)
  : m_fixed(fixed), m_moving(moving), m_optimizer(std::make_shared<OptimizerNL>(3, OptimizerNL::kBobyqa)) {}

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
  RegistrationFrame moving;
  if (!hasUsableFrame(m_fixed) || !readRegistrationFrame(m_moving, moving))
    return -1.0;
  return CorrelationOnFixedGrid(*m_fixed.get(0), moving)(matrix);
}

bool LinearImageRegistration::compute() {
  RegistrationFrame moving;
  if (!hasUsableFrame(m_fixed) || !readRegistrationFrame(m_moving, moving))
    return false;
  const Eigen::Matrix4d start = m_moving.matrix(0);
  const Eigen::Vector3d startParameters(start(0, 3), start(1, 3), std::atan2(start(1, 0), start(0, 0)) * 180.0 / M_PI);
  CorrelationOnFixedGrid correlation(*m_fixed.get(0), moving);
  const auto cost = [&](const Eigen::VectorXd& p) { return -correlation(parametersToMatrix(p)); };
  if (cost(startParameters) >= 1.0)
    return false;  // the frames do not overlap: nothing to optimise
  const Eigen::VectorXd optimum = m_optimizer->minimize(cost, startParameters);
  if (!m_optimizer->succeeded())
    return false;
  m_moving.setMatrixToWorld(parametersToMatrix(optimum), 0);
  return true;
}

}  // namespace Velkaron
