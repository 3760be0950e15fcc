/*
 * Supplies OpenCL source for a radial displacement about the probe origin, together with the host
 * values that source reads. Radii, amplitude and origin come from the owned GL deformation at
 * construction. From there two paths part: addArguments uploads whole candidate parameter sets for
 * a kernel run, while setParameters stores one set in m_alpha and m_beta, which getDeformation and
 * displacePoint write back to the GL deformation before using it.
 */
#include "us/registration/ClProbeDeformation.h"

#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/core/Math.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/registration/GlProbeDeformation.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Velkaron::US {

namespace {

// The factor rises linearly from 0 at the origin to 1 at 0.8 r, stays 1 up to r, then falls
// linearly to 0 at R and remains 0 beyond. With r = 10 and R = 110, both l = 4 and l = 60 give
// 0.5. R must exceed r, as the last branch divides by their difference.
constexpr const char* kFunctions = R"(
inline float compression(float l, float r, float R) {
  if (l < 0.8f * r)
    return l / (0.8f * r);
  if (l <= r)
    return 1.0f;
  return max(1.0f - (l - r) / (R - r), 0.0f);
}
)";

// A pixel at the probe origin has no direction to move in: it gets neither a displacement nor a
// gradient (scaledComp 0, where the bare formula divides by len = 0).
constexpr const char* kDisplacement = R"(
    float3 deltaPx = movingPixel - probOriginPx;
    float3 d = applyRotation(matrices[0], deltaPx);
    float len = length(d);
    float comp = compression(len, r, R);
    float alpha = probeDefParams[batch*2];
    float beta = probeDefParams[batch*2+1];
    float scaledComp = len > 0.0f ? pow(comp, 1.0f + beta) * R / len : 0.0f;
    float3 disp = -d * scaledComp;
    pWorld += disp * alpha;
    // Modify for gradient
    movingPixel += -deltaPx * scaledComp * alpha;
)";

// Relies on disp and comp from the displacement code, which must come earlier in the same scope.
// disp does not contain alpha, so its dot product is the derivative by alpha; 0.01 converts that
// to the optimiser's 100 x alpha. The derivative by beta brings in log(comp), and the lower bound
// keeps it finite where comp is 0.
constexpr const char* kGradient = R"(
    float tmp = dot(grad, applyRotation(matrices[1], disp));
    localGrad[DEF_GRAD_INDEX] += w * tmp * 0.01f;
    localGrad[DEF_GRAD_INDEX+1] += w * tmp * log(max(comp, 1e-6f)) * probeDefParams[batch*2];
)";

}  // namespace

ClProbeDeformation::ClProbeDeformation(UltrasoundSweep& sweep, const Eigen::Matrix4d& worldToPixel,
                                       const GlProbeDeformation* source)
    : ClProbeDeformation(&sweep, nullptr, worldToPixel, source) {}

ClProbeDeformation::ClProbeDeformation(SharedImageSet& data, const Eigen::Matrix4d& worldToPixel,
                                       const GlProbeDeformation* source)
    : ClProbeDeformation(nullptr, &data, worldToPixel, source) {}

// Exactly one of `sweep` and `data` is non-null. The pointer is kept and read again by
// copyParametersToGl, even when `source` supplied the geometry, so the set must outlive those
// calls.
ClProbeDeformation::ClProbeDeformation(UltrasoundSweep* sweep, SharedImageSet* data,
                                       const Eigen::Matrix4d& worldToPixel, const GlProbeDeformation* source)
    : m_sweep(sweep), m_data(data) {
  if (source) {
    m_gl = std::make_unique<GlProbeDeformation>(*source);
  } else {
    m_gl = std::make_unique<GlProbeDeformation>();
    m_gl->setProbeParameters(sweep ? static_cast<SharedImageSet*>(sweep) : data);
  }
  m_r = m_gl->minimumRadius();
  m_R = m_gl->maximumRadius();
  m_alpha = m_gl->radialAmplitude();
  m_beta = 10.0 * m_gl->nonLinearity();
  m_probePosition = m_gl->probePosition();
  // Computed once, as the matrix is not kept: a later change of the probe pose does not move the
  // origin the kernel receives.
  m_probeOrigin = Math::transformPointAffine(worldToPixel, m_probePosition);
}

ClProbeDeformation::~ClProbeDeformation() {
  m_parameterBuffer.reset();
  m_gl.reset();
}

// The leading comma lets this follow an existing argument list. Order and types must match
// addArguments, and the names those used in the fragments.
std::string ClProbeDeformation::argumentDefinitions() const {
  return ", float3 probOriginPx, float r, float R, __global float* probeDefParams";
}

std::string ClProbeDeformation::displacementCode() const { return kDisplacement; }
std::string ClProbeDeformation::gradientCode() const { return kGradient; }
std::string ClProbeDeformation::functionsCode() const { return kFunctions; }

// Each parameter set holds this deformation's two values at `offset` and `offset` + 1. Returns the
// next free argument index.
int ClProbeDeformation::addArguments(ClKernel& kernel, int first, const std::vector<Eigen::VectorXd>& parameterSets,
                                     int offset) {
  const int n = static_cast<int>(parameterSets.size());
  // The buffer has one two-channel element per set, so it is recreated only when the number of
  // sets changes.
  if (!m_parameterBuffer || m_parameterBuffer->width() != n) {
    ImageDescriptor descriptor(PixelType::Float, n, 1, 1, 2);
    m_parameterBuffer = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadWrite, descriptor);
  }
  std::vector<float> values(2 * static_cast<size_t>(n));
  for (size_t i = 0; i < parameterSets.size(); ++i) {
    // Optimiser values 50 and 2 become alpha 0.5 and beta 2, hence an exponent of 3 in the kernel.
    values[2 * i] = static_cast<float>(parameterSets[i][offset]) * 0.01f;
    values[2 * i + 1] = static_cast<float>(parameterSets[i][offset + 1]);
  }
  m_parameterBuffer->update(values.data());
  kernel.setArgument(first, Eigen::Vector3f(m_probeOrigin.cast<float>()));
  kernel.setArgument(first + 1, static_cast<float>(m_r));
  kernel.setArgument(first + 2, static_cast<float>(m_R));
  kernel.setArgument(first + 3, *m_parameterBuffer);
  return first + 4;
}

void ClProbeDeformation::copyParametersToGl() {
  m_gl->m_radialAmplitude = m_alpha;
  m_gl->m_nonLinearity = m_beta / 10.0;
  m_gl->setProbeParameters(m_sweep ? static_cast<SharedImageSet*>(m_sweep) : m_data);
}

// The caller gets a clone, so m_gl stays with this object.
std::unique_ptr<Deformation> ClProbeDeformation::getDeformation() {
  copyParametersToGl();
  return m_gl->clone();
}

Eigen::Vector3d ClProbeDeformation::displacePoint(const Eigen::Vector3d& point) {
  copyParametersToGl();
  return m_gl->displacePoint(point);
}

// Changes neither the GL deformation nor the kernel buffer. For example, {50, 3} is stored as
// alpha 0.5 and beta 3, and getParameters returns {50, 3} again.
void ClProbeDeformation::setParameters(const double* p) {
  m_alpha = p[0] / 100.0;
  m_beta = p[1];
}

void ClProbeDeformation::getParameters(double* p) const {
  p[0] = 100.0 * m_alpha;
  p[1] = m_beta;
}

// The order must match the indices used in setParameters, getParameters and addArguments.
std::vector<ClDeformation::OptimizationParameter> ClProbeDeformation::parameters() const {
  return {{"alpha", 0, 100}, {"beta", 0, 10}};
}

}  // namespace Velkaron::US
