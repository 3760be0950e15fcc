/*
 * Computes a weighted mean of patch values over two volumes with a chain of compute passes that
 * hand their results on through storage buffers. Setting a volume uploads its values, and the
 * first one also sizes every intermediate buffer, so both must be set before computing. Each
 * computation then samples, sums along x, y and z, and forms a value and weight per voxel, which
 * the host downloads and adds up. Programs are built on first use and kept for later calls.
 */
#include "sdk/reg/SimilarityMeasureLC2Volume_GPU.h"

#include "sdk/gl/DeformationInclude.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/ShaderStorageBuffer.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/ImageDescriptor.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <stdexcept>

namespace Velkaron {

namespace {

constexpr int kVolumeLc2LocalSize = 64;
// Caps the groups along x; with 64 invocations per group, one row covers 2,097,152 voxels and
// larger volumes spill into further rows along y.
constexpr long long kVolumeLc2MaxGroupsX = 32768;
constexpr int kVolumeLc2Sums = 10;

std::unique_ptr<GL::ShaderStorageBuffer> storage(size_t bytes, const void* data = nullptr) {
  auto buffer = std::make_unique<GL::ShaderStorageBuffer>(GL_DYNAMIC_DRAW);
  // At least 16 bytes are allocated, so an empty request still yields a buffer with storage.
  buffer->allocateBuffer(std::max<size_t>(bytes, 16), data);
  return buffer;
}

long long voxelCount(const Eigen::Vector3i& size) {
  // Widening the first factor makes the whole product 64-bit: 2048 voxels per side give about 8.6
  // billion, which an int cannot hold.
  return static_cast<long long>(size.x()) * size.y() * size.z();
}

}  // namespace

SimilarityMeasureLC2Volume_GPU::SimilarityMeasureLC2Volume_GPU() = default;
// Defined here, where the GL types held by unique_ptr are complete; the header just forward
// declares them.
SimilarityMeasureLC2Volume_GPU::~SimilarityMeasureLC2Volume_GPU() = default;

void SimilarityMeasureLC2Volume_GPU::setFirst(const ImageDescriptor& descriptor, const std::vector<float>& values) {
  m_firstSize = Eigen::Vector3i(descriptor.width(), descriptor.height(), descriptor.slices());
  const size_t count = static_cast<size_t>(voxelCount(m_firstSize));
  // Each voxel brings two floats, so 10 x 10 x 10 voxels need exactly 2000 values.
  if (values.size() != 2 * count)
    throw std::invalid_argument("the first volume's values do not fit its size");
  m_first = storage(values.size() * sizeof(float), values.data());
  m_samples = storage(count * 4 * sizeof(float));
  // Two equal buffers of ten doubles per voxel, because a summing pass reads one while it writes
  // the other.
  m_sumsA = storage(count * kVolumeLc2Sums * sizeof(double));
  m_sumsB = storage(count * kVolumeLc2Sums * sizeof(double));
  m_weighted = storage(count * 2 * sizeof(double));
}

void SimilarityMeasureLC2Volume_GPU::setSecond(const ImageDescriptor& descriptor, const std::vector<float>& values) {
  m_secondSize = Eigen::Vector3i(descriptor.width(), descriptor.height(), descriptor.slices());
  m_secondSpacing = descriptor.spacing();
  if (values.size() != 2 * static_cast<size_t>(voxelCount(m_secondSize)))
    throw std::invalid_argument("the second volume's values do not fit its size");
  m_second = storage(values.size() * sizeof(float), values.data());
}

std::shared_ptr<GL::Program> SimilarityMeasureLC2Volume_GPU::sampleProgram(Deformation* deformation,
                                                                          const SharedImage* image) {
  if (!m_samplePrograms)
    m_samplePrograms = std::make_unique<GL::ProgramCache>(GL::Program::createCompute("VelkaronReg/VolumeLC2Sample.comp"));
  if (!deformation)
    return m_samplePrograms->getProgram();
  const DeformationInclude include(*deformation, image);
  // The deformation's shader code becomes part of the program, so the cache is asked for the
  // variant with this include. Its arguments are set afterwards, with the program enabled.
  std::shared_ptr<GL::Program> program =
      m_samplePrograms->getProgram({GL::ProgramInclude{&include, DeformationInclude::deformName}});
  program->enable();
  deformation->setIncludeArguments(*program, image, DeformationInclude::deformName);
  return program;
}

void SimilarityMeasureLC2Volume_GPU::dispatch(GL::Program& program, long long invocations) const {
  // Both divisions round up so that no voxel is left out. For 3,000,000 voxels: 46,875 groups, x =
  // 32,768 and y = 2. The grid of 65,536 groups then holds more invocations than there are voxels.
  const long long groups = (invocations + kVolumeLc2LocalSize - 1) / kVolumeLc2LocalSize;
  const long long x = std::min(groups, kVolumeLc2MaxGroupsX);
  const long long y = (groups + x - 1) / x;
  program.dispatchCompute(Eigen::Vector3i(static_cast<int>(x), static_cast<int>(y), 1));
  // Makes the shader's writes visible to the next pass that reads the buffers and to the download
  // on the host; without it either could see stale data.
  GL::memoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
}

double SimilarityMeasureLC2Volume_GPU::compute(int radius, const Eigen::Matrix4d& firstPixelToWorld,
                                               const Eigen::Matrix4d& worldToSecondPixel, Deformation* deformation,
                                               const SharedImage* secondImage, double* weight, long long* voxels) {
  if (!m_first || !m_second)
    throw std::logic_error("the GPU LC2 needs both volumes set");
  const long long count = voxelCount(m_firstSize);
  // A deformation that is not three-dimensional or changes nothing is dropped here, which selects
  // the plain sampling program.
  if (deformation && (deformation->dimension() != 3 || deformation->isIdentity()))
    deformation = nullptr;
  // Voxel indices of the first to texture coordinates of the second (pixel centres at +0.5).
  Eigen::Matrix4d pixelToTexture = Eigen::Matrix4d::Identity();
  for (int k = 0; k < 3; ++k) {
    // Along an axis of 100 voxels, index 0 maps to 0.005 and index 99 to 0.995.
    pixelToTexture(k, k) = 1.0 / m_secondSize[k];
    pixelToTexture(k, 3) = 0.5 / m_secondSize[k];
  }
  const Eigen::Matrix4f firstToSecondTexture = (pixelToTexture * worldToSecondPixel * firstPixelToWorld).cast<float>();

  std::shared_ptr<GL::Program> sample = sampleProgram(deformation, secondImage);
  sample->enable();
  sample->setArgument("u_firstSize", m_firstSize);
  sample->setArgument("u_secondSize", m_secondSize);
  sample->setArgument("u_firstPixelToSecondTex", firstToSecondTexture);
  sample->setArgument("u_secondSpacing", Eigen::Vector3f(m_secondSpacing.cast<float>()));
  m_first->bindBase(0);
  m_samples->bindBase(1);
  m_second->bindBase(2);
  dispatch(*sample, count);
  sample->unbindImages(true);

  if (!m_boxProgram)
    m_boxProgram = GL::Program::createCompute("VelkaronReg/VolumeLC2Box.comp");
  m_boxProgram->enable();
  m_boxProgram->setArgument("u_size", m_firstSize);
  // A negative radius counts as 0, a patch of the single voxel.
  m_boxProgram->setArgument("u_radius", std::max(0, radius));
  // x: samples -> A, y: A -> B, z: B -> A.
  GL::ShaderStorageBuffer* from[3] = {m_sumsB.get(), m_sumsA.get(), m_sumsB.get()};
  GL::ShaderStorageBuffer* to[3] = {m_sumsA.get(), m_sumsB.get(), m_sumsA.get()};
  // The first pass takes the samples, still bound at 1, so its entry in the from list is just a
  // placeholder. Each later pass reads what the one before wrote, and three passes end in A, which
  // the patch program reads next.
  for (int axis = 0; axis < 3; ++axis) {
    m_boxProgram->setArgument("u_axis", axis);
    m_boxProgram->setArgument("u_fromSamples", axis == 0);
    from[axis]->bindBase(3);
    to[axis]->bindBase(4);
    dispatch(*m_boxProgram, count);
  }

  if (!m_patchProgram)
    m_patchProgram = GL::Program::createCompute("VelkaronReg/VolumeLC2Patch.comp");
  m_patchProgram->enable();
  m_patchProgram->setArgument("u_count", static_cast<int>(count));
  m_sumsA->bindBase(3);
  m_weighted->bindBase(5);
  dispatch(*m_patchProgram, count);
  m_patchProgram->disable();

  std::vector<double> weighted(static_cast<size_t>(count) * 2);
  m_weighted->download(0, weighted.size() * sizeof(double), weighted.data());
  double sumVW = 0.0, sumW = 0.0;
  long long entered = 0;
  for (long long i = 0; i < count; ++i) {
    // A negative weight marks a voxel that does not enter; a weight of zero is still counted but
    // adds nothing to the weight. The pairs (1.6, 2), (0, -1) and (0.4, 1) give 2.0 / 3 = 0.667
    // with two voxels entered.
    if (weighted[2 * i + 1] < 0.0)
      continue;
    sumVW += weighted[2 * i];
    sumW += weighted[2 * i + 1];
    ++entered;
  }
  if (weight)
    *weight = sumW;
  if (voxels)
    *voxels = entered;
  // Without any weight the result is 0 rather than a division by zero; the weight output tells
  // this case from a true 0.
  return sumW > 0.0 ? sumVW / sumW : 0.0;
}

std::vector<float> SimilarityMeasureLC2Volume_GPU::lastSamples() const {
  std::vector<float> out;
  // Empty until a first volume has been set, since that is what allocates the samples.
  if (!m_samples)
    return out;
  out.resize(static_cast<size_t>(voxelCount(m_firstSize)) * 4);
  m_samples->download(0, out.size() * sizeof(float), out.data());
  return out;
}

}  // namespace Velkaron
