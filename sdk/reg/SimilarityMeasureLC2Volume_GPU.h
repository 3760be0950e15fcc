#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <memory>
#include <vector>

namespace Velkaron {

class Deformation;
class ImageDescriptor;
class SharedImage;
namespace GL {
class ProgramCache;
class Program;
class ShaderStorageBuffer;
}  // namespace GL

/// LC2 of a volume pair (LC2::computeVolume) on the GPU with compute shaders: one pass
/// samples the second volume on the first's voxels through its deformation's include
/// "deform" ("VelkaronReg/VolumeLC2Sample.comp", the arithmetic of VolumePairSampler), three
/// passes sum the products over the patch cube axis by axis in double precision
/// ("VelkaronReg/VolumeLC2Box.comp"), one forms each voxel's weighted patch value
/// ("VelkaronReg/VolumeLC2Patch.comp"); the host adds them up. Needs a current GL context with
/// OpenGL 4.3 and double precision in shaders.
///
/// The per-voxel parts of the two volumes (VolumePairSampler::firstValues / secondValues) stay
/// on the GPU between calls: setFirst / setSecond upload them, compute() moves only poses.
class VELKARON_REG_EXPORT SimilarityMeasureLC2Volume_GPU {
public:
  SimilarityMeasureLC2Volume_GPU();
  ~SimilarityMeasureLC2Volume_GPU();
  SimilarityMeasureLC2Volume_GPU(const SimilarityMeasureLC2Volume_GPU&) = delete;
  SimilarityMeasureLC2Volume_GPU& operator=(const SimilarityMeasureLC2Volume_GPU&) = delete;

  void setFirst(const ImageDescriptor& descriptor, const std::vector<float>& values);
  void setSecond(const ImageDescriptor& descriptor, const std::vector<float>& values);

  /// The LC2 value with patch cubes of 2 `radius` + 1 voxels; `weight` and `voxels` as in
  /// LC2::computeVolume. `deformation` (may be null) is the second volume's, set up for
  /// `secondImage` (the image whose pose it follows). Throws std::logic_error before both
  /// volumes are set, std::runtime_error without a suitable GL context.
  double compute(int radius, const Eigen::Matrix4d& firstPixelToWorld, const Eigen::Matrix4d& worldToSecondPixel,
                 Deformation* deformation, const SharedImage* secondImage, double* weight = nullptr,
                 long long* voxels = nullptr);

  /// The samples (I, G, U, W per voxel) of the last compute(), for tests.
  std::vector<float> lastSamples() const;

private:
  std::shared_ptr<GL::Program> sampleProgram(Deformation* deformation, const SharedImage* image);
  void dispatch(GL::Program& program, long long invocations) const;

  std::unique_ptr<GL::ProgramCache> m_samplePrograms;
  std::unique_ptr<GL::Program> m_boxProgram;
  std::unique_ptr<GL::Program> m_patchProgram;
  std::unique_ptr<GL::ShaderStorageBuffer> m_first, m_second, m_samples, m_sumsA, m_sumsB, m_weighted;
  Eigen::Vector3i m_firstSize = Eigen::Vector3i::Zero();
  Eigen::Vector3i m_secondSize = Eigen::Vector3i::Zero();
  Eigen::Vector3d m_secondSpacing = Eigen::Vector3d::Ones();
};

}  // namespace Velkaron
