/*
 * Computes the weighted mean squared difference between two multi-channel float volumes under a
 * rigid pose and an optional deformation, with its analytic gradient. The constructor checks the
 * inputs, resamples the moving map at jittered positions, uploads the data and builds one kernel
 * from the frame and the deformation's fragments. evaluate turns each parameter set into a pose
 * block, launches the kernel over many sets at once and adds up the partial sums on the host. A
 * set holds three translations, three angles in degrees, then the deformation's values; the
 * kernel's gradient slots use the same order.
 */
#include "sdk/reg/ClFeatureMapsCost.h"

#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VolumeSampler.h"
#include "sdk/reg/ClDeformation.h"
#include "sdk/reg/WorstScore.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <stdexcept>

namespace Velkaron {

namespace {

// Work items per parameter set: each sums a strided share of the voxels privately, so no
// local memory or work-group size is needed and the host adds a few hundred partial sums.
constexpr int kItemsPerSet = 256;
// Parameter sets per launch, bounding the partial-sum buffer.
constexpr int kSetsPerLaunch = 512;
// Per parameter set, the pose block: B (rotation and c + t) and dR/drx, dR/dry, dR/drz per degree.
constexpr int kPoseFloats = 4 * 16;
// Seed of the moving voxels' sampling offsets.
constexpr std::mt19937::result_type kOffsetSeed = 20261216u;

// Not passed through fmt::format, so its braces are single. In sampleFixed the lower corner stops
// at size - 2: with 5 voxels, position 4 gives x0 = 3 and tx = 1, so the last voxel still has a
// neighbour for its derivative. Position 4.5 is clamped to 4 and its x derivative is zeroed. An
// axis of one voxel gets x0 = x1 = 0 and hence a zero derivative.
constexpr const char* kFeatureCostHead = R"(
inline float3 applyRotation(float16 m, float3 v) {
  return (float3)(dot(m.s012, v), dot(m.s456, v), dot(m.s89a, v));
}
inline float3 applyTransform(float16 m, float3 v) {
  return applyRotation(m, v) + (float3)(m.s3, m.s7, m.sb);
}
inline float3 applyTransposedRotation(float16 m, float3 v) {
  return (float3)(m.s0 * v.x + m.s4 * v.y + m.s8 * v.z, m.s1 * v.x + m.s5 * v.y + m.s9 * v.z,
                  m.s2 * v.x + m.s6 * v.y + m.sa * v.z);
}
inline int voxelIndex(int x, int y, int z, int4 size) { return (z * size.y + y) * size.x + x; }

// The fixed map at a pixel position: trilinear per channel with its derivative along the
// pixel axes; positions beyond the map take the border value and a zero derivative across it.
inline void sampleFixed(__global const float* f, int4 size, float3 pos, float* value, float3* derivative) {
  const float3 last = (float3)(size.x - 1, size.y - 1, size.z - 1);
  const float3 c = clamp(pos, (float3)(0.0f), last);
  const float3 inside = (float3)(pos.x >= 0.0f && pos.x <= last.x ? 1.0f : 0.0f,
                                 pos.y >= 0.0f && pos.y <= last.y ? 1.0f : 0.0f,
                                 pos.z >= 0.0f && pos.z <= last.z ? 1.0f : 0.0f);
  const int x0 = min((int)floor(c.x), max(size.x - 2, 0));
  const int y0 = min((int)floor(c.y), max(size.y - 2, 0));
  const int z0 = min((int)floor(c.z), max(size.z - 2, 0));
  const int x1 = min(x0 + 1, size.x - 1), y1 = min(y0 + 1, size.y - 1), z1 = min(z0 + 1, size.z - 1);
  const float tx = c.x - x0, ty = c.y - y0, tz = c.z - z0;
  const int i000 = voxelIndex(x0, y0, z0, size) * NCH, i100 = voxelIndex(x1, y0, z0, size) * NCH;
  const int i010 = voxelIndex(x0, y1, z0, size) * NCH, i110 = voxelIndex(x1, y1, z0, size) * NCH;
  const int i001 = voxelIndex(x0, y0, z1, size) * NCH, i101 = voxelIndex(x1, y0, z1, size) * NCH;
  const int i011 = voxelIndex(x0, y1, z1, size) * NCH, i111 = voxelIndex(x1, y1, z1, size) * NCH;
  for (int k = 0; k < NCH; ++k) {
    const float v000 = f[i000 + k], v100 = f[i100 + k], v010 = f[i010 + k], v110 = f[i110 + k];
    const float v001 = f[i001 + k], v101 = f[i101 + k], v011 = f[i011 + k], v111 = f[i111 + k];
    const float a00 = mix(v000, v100, tx), a10 = mix(v010, v110, tx);
    const float a01 = mix(v001, v101, tx), a11 = mix(v011, v111, tx);
    const float b0 = mix(a00, a10, ty), b1 = mix(a01, a11, ty);
    value[k] = mix(b0, b1, tz);
    const float dx = (1.0f - tz) * ((1.0f - ty) * (v100 - v000) + ty * (v110 - v010)) +
                     tz * ((1.0f - ty) * (v101 - v001) + ty * (v111 - v011));
    const float dy = (1.0f - tz) * (a10 - a00) + tz * (a11 - a01);
    const float dz = b1 - b0;
    derivative[k] = (float3)(dx, dy, dz) * inside;
  }
}
)";

// Work item i of a set visits samples i, i + items and so on: with 1000 samples and 256 items,
// item 0 takes 0, 256, 512 and 768. The strided grid rounds up, so 5 voxels at stride 2 give x =
// 0, 2, 4. The gradient arises along the fixed map's pixel axes and returns to world axes through
// the transposed matrix, by the chain rule. localGrad runs on over all of an item's voxels, so the
// gradient fragment has to add to its slots, weighted by w, rather than assign them.
constexpr const char* kFeatureCostKernel = R"(
__kernel void featureMapsCost(__global const float* fixedMap, int4 fixedSize, float16 worldToFixedPixel,
                              __global const float* movingMap, __global const float* offsets,
                              __global const float* weights, int4 movingSize,
                              float16 pixelToCentred, __global const float* poses, int stride,
                              __global float* partials{arguments}) {{
  const int item = get_global_id(0);
  const int items = get_global_size(0);
  const int batch = get_global_id(1);
  const float16 B = vload16(batch * 4, poses);
  const float16 dR0 = vload16(batch * 4 + 1, poses);
  const float16 dR1 = vload16(batch * 4 + 2, poses);
  const float16 dR2 = vload16(batch * 4 + 3, poses);
  float16 matrices[2];
  // Pixel offsets to world offsets: the rotation of B times that of pixelToCentred.
  const float3 c0 = applyRotation(B, (float3)(pixelToCentred.s0, pixelToCentred.s4, pixelToCentred.s8));
  const float3 c1 = applyRotation(B, (float3)(pixelToCentred.s1, pixelToCentred.s5, pixelToCentred.s9));
  const float3 c2 = applyRotation(B, (float3)(pixelToCentred.s2, pixelToCentred.s6, pixelToCentred.sa));
  matrices[0] = (float16)(c0.x, c1.x, c2.x, 0.0f, c0.y, c1.y, c2.y, 0.0f, c0.z, c1.z, c2.z, 0.0f, 0, 0, 0, 1);
  matrices[1] = (float16)(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1);
  const int sx = (movingSize.x + stride - 1) / stride;
  const int sy = (movingSize.y + stride - 1) / stride;
  const int sz = (movingSize.z + stride - 1) / stride;
  const int total = sx * sy * sz;
  float sumW = 0.0f, sumCost = 0.0f;
  float localGrad[NPARAM];
  for (int k = 0; k < NPARAM; ++k)
    localGrad[k] = 0.0f;
  for (int s = item; s < total; s += items) {{
    const int x = (s % sx) * stride;
    const int y = ((s / sx) % sy) * stride;
    const int z = (s / (sx * sy)) * stride;
    const int v = voxelIndex(x, y, z, movingSize);
    const float w = weights[v];
    if (!(w > 0.0f))
      continue;
    float3 movingPixel = (float3)(x, y, z) + vload3(v, offsets);
    const float3 q = applyTransform(pixelToCentred, movingPixel);
    float3 pWorld = applyTransform(B, q);
    {{
{displacement}
      float value[NCH];
      float3 derivative[NCH];
      sampleFixed(fixedMap, fixedSize, applyTransform(worldToFixedPixel, pWorld), value, derivative);
      float cost = 0.0f;
      float3 gradPixel = (float3)(0.0f);
      for (int k = 0; k < NCH; ++k) {{
        const float d = value[k] - movingMap[v * NCH + k];
        cost += d * d;
        gradPixel += 2.0f * d * derivative[k];
      }}
      const float3 grad = applyTransposedRotation(worldToFixedPixel, gradPixel);
      sumW += w;
      sumCost += w * cost;
      localGrad[0] += w * grad.x;
      localGrad[1] += w * grad.y;
      localGrad[2] += w * grad.z;
      localGrad[3] += w * dot(grad, applyRotation(dR0, q));
      localGrad[4] += w * dot(grad, applyRotation(dR1, q));
      localGrad[5] += w * dot(grad, applyRotation(dR2, q));
{gradient}
    }}
  }}
  __global float* out = partials + (batch * items + item) * (NPARAM + 2);
  out[0] = sumW;
  out[1] = sumCost;
  for (int k = 0; k < NPARAM; ++k)
    out[k + 2] = localGrad[k];
}}
)";

Eigen::Vector3i sizeOf(const MemImage& image) { return {image.width(), image.height(), image.slices()}; }

Eigen::Matrix4f asFloat(const Eigen::Matrix4d& m) { return m.cast<float>(); }

// Writes row by row, since the kernel reads the translation from s3, s7 and sb, whereas Eigen by
// default stores matrices by column.
void appendMatrix(std::vector<float>& out, const Eigen::Matrix4d& m) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      out.push_back(static_cast<float>(m(r, c)));
}

Eigen::Matrix3d axisRotation(int axis, double radians) {
  return Eigen::AngleAxisd(radians, Eigen::Vector3d::Unit(axis)).toRotationMatrix();
}

// d/dangle of the rotation about `axis`, per radian.
Eigen::Matrix3d axisRotationDerivative(int axis, double radians) {
  // The generator is the cross product with the axis: for axis 0, a = 1 and b = 2, so it maps y to
  // z and z to -y. Its product with the rotation is the derivative.
  Eigen::Matrix3d generator = Eigen::Matrix3d::Zero();
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;
  generator(b, a) = 1.0;
  generator(a, b) = -1.0;
  return generator * axisRotation(axis, radians);
}

// The last row and column stay zero, which suits a derivative; a pose needs its translation and
// the corner 1 set afterwards.
Eigen::Matrix4d asHomogeneous(const Eigen::Matrix3d& m) {
  Eigen::Matrix4d h = Eigen::Matrix4d::Zero();
  h.topLeftCorner<3, 3>() = m;
  return h;
}

/// The moving map at `at` (pixels): trilinear over the corners that carry a weight, which
/// include the voxel `at` was drawn about (it lies within half a voxel of it).
void interpolateWeighted(const float* map, const Eigen::Vector3i& size, int channels, const std::vector<float>& weights,
                         const Eigen::Vector3f& at, float* out) {
  VolumeSampler::Cell<double> cell;
  VolumeSampler(size, VolumeSampler::Border::clamp()).cell(double(at.x()), double(at.y()), double(at.z()), cell);
  std::array<double, 8> shares{};
  std::array<size_t, 8> corners{};
  double total = 0.0;
  // Bit 0 of the corner number selects the x neighbour, bit 1 y and bit 2 z, so corner 5 is (x1,
  // y0, z1).
  for (int corner = 0; corner < 8; ++corner) {
    const bool nextX = corner & 1, nextY = (corner >> 1) & 1, nextZ = (corner >> 2) & 1;
    const Eigen::Vector3i q(nextX ? cell.x1 : cell.x0, nextY ? cell.y1 : cell.y0, nextZ ? cell.z1 : cell.z0);
    double share = (nextX ? cell.fx : 1.0 - cell.fx) * (nextY ? cell.fy : 1.0 - cell.fy) *
                   (nextZ ? cell.fz : 1.0 - cell.fz);
    corners[corner] = (size_t(q.z()) * size.y() + q.y()) * size.x() + q.x();
    // Corners without weight drop out, so their values do not bleed into the sample. A NaN weight
    // fails the comparison and counts as none.
    if (!weights.empty() && !(weights[corners[corner]] > 0.0f))
      share = 0.0;
    shares[corner] = share;
    total += share;
  }
  // Dividing by the remaining share renormalises: four weighted corners of 0.125 each give a total
  // of 0.5 and thus their plain average. The total stays above zero only if the caller passes
  // positions drawn about a weighted voxel, whose own corner keeps about 1/8 or more.
  for (int k = 0; k < channels; ++k) {
    double sum = 0.0;
    for (int corner = 0; corner < 8; ++corner)
      if (shares[corner] > 0.0)
        sum += shares[corner] * map[corners[corner] * channels + k];
    out[k] = static_cast<float>(sum / total);
  }
}

}  // namespace

// Replaces the value of each weighted voxel by the map's value at a shifted position and records
// the shift. The kernel adds the same offset to the voxel's coordinates before applying the pose,
// so values and offsets must be changed together.
ClFeatureMapsCost::MovingSamples ClFeatureMapsCost::movingSamples(const MemImage& moving,
                                                                  const std::vector<float>& weights) {
  const auto* typed = dynamic_cast<const TypedImage<float>*>(&moving);
  if (!typed)
    throw std::invalid_argument("feature maps must be float images");
  const Eigen::Vector3i size = sizeOf(moving);
  const int channels = moving.channels();
  const size_t voxels = moving.descriptor().pixelCount();
  const float* map = typed->pointer();
  MovingSamples samples{std::vector<float>(voxels * 3, 0.0f), std::vector<float>(map, map + voxels * channels)};
  // A fixed seed: the same maps give the same cost in every run.
  std::mt19937 engine(kOffsetSeed);
  for (size_t v = 0; v < voxels; ++v) {
    // Drawn before the weight test, so a voxel's offset does not depend on which voxels carry
    // weight. The 32-bit draw is scaled to -0.5 to 0.5: 3221225472 gives 0.75 - 0.5 = 0.25. An
    // axis of one voxel draws nothing and stays at 0.
    Eigen::Vector3f offset;
    for (int a = 0; a < 3; ++a)
      offset[a] = size[a] > 1 ? static_cast<float>(engine() / 4294967296.0 - 0.5) : 0.0f;
    // A skipped voxel keeps its own value and a zero offset; interpolating here could find no
    // weighted corner and divide by zero.
    if (!weights.empty() && !(weights[v] > 0.0f))
      continue;
    const Eigen::Vector3i pixel(static_cast<int>(v % size.x()), static_cast<int>(v / size.x() % size.y()),
                                static_cast<int>(v / (size_t(size.x()) * size.y())));
    interpolateWeighted(map, size, channels, weights, pixel.cast<float>() + offset, &samples.values[v * channels]);
    for (int a = 0; a < 3; ++a)
      samples.offsets[v * 3 + a] = offset[a];
  }
  return samples;
}

ClFeatureMapsCost::ClFeatureMapsCost(const MemImage& fixed, const Eigen::Matrix4d& fixedPixelToWorld,
                                     const MemImage& moving, const Eigen::Matrix4d& movingPixelToWorld,
                                     const std::vector<float>& weights, ClDeformation* deformation)
    : m_channels(fixed.channels()),
      m_fixedSize(sizeOf(fixed)),
      m_movingSize(sizeOf(moving)),
      m_fixedWorldToPixel(fixedPixelToWorld.inverse()),
      m_movingPixelToWorld(movingPixelToWorld),
      m_deformation(deformation),
      m_parameterCount(6 + (deformation ? static_cast<int>(deformation->parameters().size()) : 0)) {
  if (fixed.pixelType() != PixelType::Float || moving.pixelType() != PixelType::Float)
    throw std::invalid_argument("feature maps must be float images");
  if (moving.channels() != m_channels)
    throw std::invalid_argument(fmt::format("the feature maps have {} and {} channels", m_channels, moving.channels()));
  const size_t voxels = moving.descriptor().pixelCount();
  if (!weights.empty() && weights.size() != voxels)
    throw std::invalid_argument(fmt::format("{} weights for {} moving voxels", weights.size(), voxels));
  // Voxel centres sit at whole coordinates, so 5 voxels have their middle at 2 and 4 voxels at
  // 1.5. The pose rotates about this point's world position.
  const Eigen::Vector3d middle = (m_movingSize.cast<double>() - Eigen::Vector3d::Ones()) / 2.0;
  m_centre = (movingPixelToWorld * middle.homogeneous()).head<3>();
  m_fixed = std::make_unique<ClImage>(ClImage::Buffer, fixed);
  const MovingSamples samples = movingSamples(moving, weights);
  m_moving = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadOnly,
                                       ImageDescriptor(PixelType::Float, static_cast<int>(samples.values.size()), 1));
  m_moving->update(samples.values.data());
  m_offsets = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadOnly,
                                        ImageDescriptor(PixelType::Float, static_cast<int>(samples.offsets.size()), 1));
  m_offsets->update(samples.offsets.data());
  const ImageDescriptor weightLayout(PixelType::Float, static_cast<int>(voxels), 1);
  m_weights = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadOnly, weightLayout);
  // The kernel reads a weight for every voxel it visits, so the unweighted case needs a buffer of
  // ones.
  std::vector<float> ones;
  if (weights.empty())
    ones.assign(voxels, 1.0f);
  m_weights->update(weights.empty() ? ones.data() : weights.data());
  build();
}

ClFeatureMapsCost::~ClFeatureMapsCost() = default;

// The head comes first because the deformation's functions may use its helpers. NCH and NPARAM are
// compiled in, as they size private arrays, which OpenCL C requires to be constant. Slots 0 to 5
// hold the pose, so the deformation's gradients begin at 6. Without a deformation the placeholders
// become empty text.
void ClFeatureMapsCost::build() {
  const std::string source =
      std::string(kFeatureCostHead) + (m_deformation ? m_deformation->functionsCode() : std::string()) +
      fmt::format(kFeatureCostKernel, fmt::arg("arguments", m_deformation ? m_deformation->argumentDefinitions() : ""),
                  fmt::arg("displacement", m_deformation ? m_deformation->displacementCode() : ""),
                  fmt::arg("gradient", m_deformation ? m_deformation->gradientCode() : ""));
  m_program = std::make_unique<ClProgram>(
      source, fmt::format("-D NCH={} -D NPARAM={} -D DEF_GRAD_INDEX=6", m_channels, m_parameterCount));
  m_kernel = m_program->kernel("featureMapsCost");
}

// Reads only p[0] to p[5], so the deformation is left out. evaluate builds its own matrices from
// the same values and centre; a change of rotation order or units has to be made in both places.
Eigen::Matrix4d ClFeatureMapsCost::movingPose(const Eigen::VectorXd& p) const {
  return Pose::aboutCentre(Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Vector3d(p[3], p[4], p[5]), m_centre) *
         m_movingPixelToWorld;
}

// Costs and gradients follow the order of parameterSets, and an empty list gives empty results.
// Set sizes are checked launch by launch, so a wrong size in the second launch throws after the
// first has already filled gradients.
std::vector<double> ClFeatureMapsCost::evaluate(const std::vector<Eigen::VectorXd>& parameterSets, int stride,
                                                std::vector<Eigen::VectorXd>* gradients) {
  std::vector<double> costs;
  if (gradients)
    gradients->clear();
  // The kernel divides by the stride, so zero and negative values become 1, which visits every
  // voxel.
  stride = std::max(stride, 1);
  // Makes coordinates relative to the centre: the kernel computes R * q + c + t, and the angle
  // derivatives are then simply dR * q. A voxel at world x = 103 with the centre at 100 enters as
  // 3.
  Eigen::Matrix4d pixelToCentred = m_movingPixelToWorld;
  pixelToCentred.block<3, 1>(0, 3) -= m_centre;
  const double degree = M_PI / 180.0;
  const int values = m_parameterCount + 2;
  // 1200 sets run as launches of 512, 512 and 176. With six parameters a full launch returns 512 *
  // 256 * 8 floats, which is 4 MiB.
  for (size_t first = 0; first < parameterSets.size(); first += kSetsPerLaunch) {
    const size_t count = std::min<size_t>(kSetsPerLaunch, parameterSets.size() - first);
    // Batch numbers restart at 0 in each launch, so the deformation is handed just this launch's
    // sets.
    const std::vector<Eigen::VectorXd> sets(parameterSets.begin() + first, parameterSets.begin() + first + count);
    std::vector<float> poses;
    for (const Eigen::VectorXd& p : sets) {
      if (p.size() != m_parameterCount)
        throw std::invalid_argument(fmt::format("{} parameters where {} are needed", p.size(), m_parameterCount));
      // The product rz * ry * rx turns about x first, then y, then z. Each derivative below swaps
      // one factor for its derivative, and the factor degree converts it from per radian to per
      // degree, the unit of the parameters.
      const Eigen::Matrix3d rx = axisRotation(0, p[3] * degree), ry = axisRotation(1, p[4] * degree),
                            rz = axisRotation(2, p[5] * degree);
      Eigen::Matrix4d b = asHomogeneous(rz * ry * rx);
      b.block<3, 1>(0, 3) = m_centre + Eigen::Vector3d(p[0], p[1], p[2]);
      b(3, 3) = 1.0;
      appendMatrix(poses, b);
      appendMatrix(poses, asHomogeneous(rz * ry * axisRotationDerivative(0, p[3] * degree) * degree));
      appendMatrix(poses, asHomogeneous(rz * axisRotationDerivative(1, p[4] * degree) * rx * degree));
      appendMatrix(poses, asHomogeneous(axisRotationDerivative(2, p[5] * degree) * ry * rx * degree));
    }
    ClImage poseBuffer(ClImage::Buffer, ClImage::ReadOnly,
                       ImageDescriptor(PixelType::Float, static_cast<int>(poses.size()), 1));
    poseBuffer.update(poses.data());
    const size_t partialCount = count * kItemsPerSet * values;
    ClImage partials(ClImage::Buffer, ClImage::WriteOnly,
                     ImageDescriptor(PixelType::Float, static_cast<int>(partialCount), 1));
    ClKernel& k = *m_kernel;
    k.setArgument(0, *m_fixed);
    k.setArgument(1, Eigen::Vector4i(m_fixedSize.x(), m_fixedSize.y(), m_fixedSize.z(), 0));
    k.setArgument(2, asFloat(m_fixedWorldToPixel));
    k.setArgument(3, *m_moving);
    k.setArgument(4, *m_offsets);
    k.setArgument(5, *m_weights);
    k.setArgument(6, Eigen::Vector4i(m_movingSize.x(), m_movingSize.y(), m_movingSize.z(), 0));
    k.setArgument(7, asFloat(pixelToCentred));
    k.setArgument(8, poseBuffer);
    k.setArgument(9, stride);
    k.setArgument(10, partials);
    // Indices 0 to 10 follow the kernel's own parameter list. The deformation continues at 11, and
    // its values start at entry 6 of each set, after the pose.
    if (m_deformation)
      m_deformation->addArguments(k, 11, sets, 6);
    k.run({static_cast<size_t>(kItemsPerSet), count});
    std::vector<float> sums(partialCount);
    partials.read(sums.data());
    for (size_t s = 0; s < count; ++s) {
      // Adds the float partial sums in double. The index mirrors the kernel's output layout: with
      // 8 values, item 3 of set 1 starts at (256 + 3) * 8 = 2072.
      Eigen::VectorXd total = Eigen::VectorXd::Zero(values);
      for (int i = 0; i < kItemsPerSet; ++i)
        for (int v = 0; v < values; ++v)
          total[v] += sums[(s * kItemsPerSet + i) * values + v];
      // False when no visited voxel has a positive weight. Moving the map off the fixed one does
      // not cause it, because sampleFixed clamps such positions and the frame still counts their
      // weight.
      const bool overlap = total[0] > 0.0;
      costs.push_back(overlap ? total[1] / total[0] : WorstScore::in(ScoreDirection::Minimised));
      // The weights do not depend on the parameters, so dividing the summed gradient by the same
      // total gives the gradient of the mean.
      if (gradients)
        gradients->push_back(overlap ? Eigen::VectorXd(total.tail(m_parameterCount) / total[0])
                                     : Eigen::VectorXd(Eigen::VectorXd::Zero(m_parameterCount)));
    }
  }
  return costs;
}

// Passes a list of exactly one set, so front() has an element to return in both results.
double ClFeatureMapsCost::evaluate(const Eigen::VectorXd& parameters, Eigen::VectorXd* gradient, int stride) {
  std::vector<Eigen::VectorXd> gradients;
  const double cost = evaluate({parameters}, stride, gradient ? &gradients : nullptr).front();
  if (gradient)
    *gradient = gradients.front();
  return cost;
}

}  // namespace Velkaron
