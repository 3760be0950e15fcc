/*
 * Runs a deformation's OpenCL fragments on a list of points, outside any registration. The
 * constructor pastes the fragments into a small kernel and builds it once; evaluate then uploads
 * the points, binds the frame's six arguments followed by the deformation's own, runs one work
 * item per point and unpacks the two output buffers. Program and kernel are reused between calls,
 * while the buffers last for one call. The pixel-to-world matrix is bound in evaluate, so changing
 * it needs no rebuild.
 */
#include "sdk/reg/ClDeformationEvaluator.h"

#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/reg/ClDeformation.h"

#include <fmt/format.h>

namespace Velkaron {

namespace {

// The registration kernel frame around a deformation's fragments.
constexpr const char* kFrameHead = R"(
inline float3 applyRotation(float16 m, float3 v) {
  return (float3)(dot(m.s012, v), dot(m.s456, v), dot(m.s89a, v));
}
inline float3 applyTransform(float16 m, float3 v) {
  return applyRotation(m, v) + (float3)(m.s3, m.s7, m.sb);
}
)";

// Goes through fmt::format, so literal braces are doubled; the fragments arrive as arguments and
// keep single braces. The inner block puts both fragments in one scope, which lets the gradient
// code use the displacement's variables. localGrad starts at zero for each point, so a fragment
// that adds to its slots yields that point's gradient alone.
constexpr const char* kKernel = R"(
__kernel void evaluateDeformation(__global const float* pixels, __global float* positions,
                                  __global float* gradients, float16 pixelToWorld, float16 worldToGrad,
                                  float3 similarityGradient{arguments}) {{
  const int index = get_global_id(0);
  const int batch = 0;
  float16 matrices[2];
  matrices[0] = pixelToWorld;
  matrices[1] = worldToGrad;
  float3 movingPixel = vload3(index, pixels);
  float3 pWorld = applyTransform(pixelToWorld, movingPixel);
  float localGrad[{count}];
  for (int k = 0; k < {count}; ++k)
    localGrad[k] = 0.0f;
  {{
{displacement}
    vstore3(pWorld, index, positions);
    const float3 grad = similarityGradient;
    const float w = 1.0f;
{gradient}
  }}
  for (int k = 0; k < {count}; ++k)
    gradients[index * {count} + k] = localGrad[k];
}}
)";

}  // namespace

ClDeformationEvaluator::ClDeformationEvaluator(ClDeformation& deformation, int parameterCount)
    : m_deformation(deformation), m_parameterCount(parameterCount) {
  const std::string source =
      std::string(kFrameHead) + deformation.functionsCode() +
      fmt::format(kKernel, fmt::arg("arguments", deformation.argumentDefinitions()),
                  fmt::arg("count", parameterCount), fmt::arg("displacement", deformation.displacementCode()),
                  fmt::arg("gradient", deformation.gradientCode()));
  // No pose parameters precede the deformation here, so its first gradient slot is 0.
  m_program = std::make_unique<ClProgram>(source, "-D DEF_GRAD_INDEX=0");
  m_kernel = m_program->kernel("evaluateDeformation");
}

ClDeformationEvaluator::~ClDeformationEvaluator() = default;

ClDeformationEvaluator::Result ClDeformationEvaluator::evaluate(const std::vector<Eigen::Vector3d>& pixels,
                                                                const Eigen::VectorXd& parameters,
                                                                const Eigen::Vector3d& grad) {
  Result result;
  if (pixels.empty())
    return result;
  const int n = static_cast<int>(pixels.size());
  std::vector<float> input;
  for (const Eigen::Vector3d& p : pixels)
    input.insert(input.end(), {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())});
  // Points are packed as three floats each, the layout vload3 and vstore3 address: point 2
  // occupies floats 6 to 8.
  ClImage in(ClImage::Buffer, ClImage::ReadOnly, ImageDescriptor(PixelType::Float, 3 * n, 1));
  in.update(input.data());
  ClImage positions(ClImage::Buffer, ClImage::WriteOnly, ImageDescriptor(PixelType::Float, 3 * n, 1));
  ClImage gradients(ClImage::Buffer, ClImage::WriteOnly, ImageDescriptor(PixelType::Float, m_parameterCount * n, 1));
  m_kernel->setArgument(0, in);
  m_kernel->setArgument(1, positions);
  m_kernel->setArgument(2, gradients);
  // applyRotation reads the upper-left 3x3 of matrices[0]; the kernel places points with the
  // whole pose.
  m_kernel->setArgument(3, Eigen::Matrix4f(m_pixelToWorld.cast<float>()));
  m_kernel->setArgument(4, Eigen::Matrix4f(Eigen::Matrix4f::Identity()));
  m_kernel->setArgument(5, Eigen::Vector3f(grad.cast<float>()));
  // Arguments 0 to 5 belong to the frame. The single set is batch 0, the index fixed in the
  // kernel.
  m_deformation.addArguments(*m_kernel, 6, {parameters}, 0);
  m_kernel->run({static_cast<size_t>(n)});
  std::vector<float> moved(3 * static_cast<size_t>(n));
  positions.read(moved.data());
  std::vector<float> g(static_cast<size_t>(m_parameterCount * n));
  gradients.read(g.data());
  for (int i = 0; i < n; ++i) {
    result.positions.emplace_back(moved[3 * i], moved[3 * i + 1], moved[3 * i + 2]);
    // The kernel writes gradients point by point: with 4 parameters, parameter 3 of point 2 is
    // float 2 * 4 + 3 = 11.
    Eigen::VectorXd gi(m_parameterCount);
    for (int k = 0; k < m_parameterCount; ++k)
      gi[k] = g[static_cast<size_t>(i * m_parameterCount + k)];
    result.gradients.push_back(gi);
  }
  return result;
}

}  // namespace Velkaron
