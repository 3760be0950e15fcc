#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/RegExport.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"

#include <memory>
#include <vector>

namespace Velkaron {

class Deformation;
class SharedImage;
class SimilarityMeasureLC2Volume_GPU;

/// Similarity of two volumes in the world: the first (the ultrasound volume) gives the voxels
/// compared, the second (CT or MR) is read at their world positions, moved by its
/// deformation (VolumePairSampler). Both poses (SharedImage::matrix) count, so moving either
/// volume changes the value. Larger is more similar, as for SimilarityMeasureWrapper.
///
/// LC2 (the default) runs on the GPU with compute shaders (SimilarityMeasureLC2Volume_GPU,
/// with "useGPU") or on the CPU (LC2::computeVolume); both give the same value. Its patches
/// are cubes of 2 "patchSize" + 1 voxels: here "patchSize" is the patch radius. The
/// ultrasound weights (setWeights) weigh each voxel's patch. The other modes of
/// SimilarityMeasureWrapper run on the CPU through the wrapper on the sampled pair (the
/// first volume's values against the second's, voxel by voxel; LNCC patches as cubes).
///
/// Voxels enter as VolumePairSampler says: "useImg2Mask" lets the second volume's mask
/// decide too; setIgnoreZeros leaves out first-volume voxels of value 0.
///
/// The per-voxel parts of both volumes are read once and kept until the images, weights or
/// switches change (or invalidate() is called after pixels were changed in place).
///
/// Settings ("SimilarityMeasure" block of a registration): "mode", "patchSize",
/// "useImg2Mask", "useGPU".
class VELKARON_REG_EXPORT VolumeSimilarity : public Configurable {
public:
  VolumeSimilarity();
  ~VolumeSimilarity() override;

  Parameter<int> mode{"mode", SimilarityMeasureWrapper::LC2, this};
  Parameter<int> patchSize{"patchSize", 3, this};
  Parameter<bool> useImg2Mask{"useImg2Mask", false, this};
  Parameter<bool> useGPU{"useGPU", true, this};

  void setImages(SharedImage* first, SharedImage* second);
  void setWeights(SharedImage* weights);
  /// The second volume's deformation (dimension 3; others and identities are ignored).
  void setDeformation(Deformation* deformation) { m_deformation = deformation; }
  void setIgnoreZeros(bool ignore);
  void invalidate();

  SharedImage* first() const { return m_first; }
  SharedImage* second() const { return m_second; }
  SharedImage* weights() const { return m_weights; }

  /// The similarity at the current poses. Throws std::invalid_argument without two volumes or
  /// with weights of another size, std::runtime_error when the GPU path cannot run here.
  SimilarityMeasureWrapper::Result compute();
  /// The samples (I, G, U, W per voxel of the first volume) at the current poses, on the CPU.
  std::vector<float> samples();

private:
  void prepare();
  /// Fills m_samples at the current poses.
  void sampleCurrentPoses();
  SimilarityMeasureWrapper::Result lc2();
  SimilarityMeasureWrapper::Result otherMeasure();

  SharedImage* m_first = nullptr;
  SharedImage* m_second = nullptr;
  SharedImage* m_weights = nullptr;
  Deformation* m_deformation = nullptr;
  bool m_ignoreZeros = false;
  bool m_prepared = false;
  bool m_preparedMask = false;
  std::vector<float> m_firstValues, m_secondValues;
  /// The second volume's values and central differences (VolumePairSampler::secondDifferences),
  /// made once per preparation for the CPU's samples.
  std::vector<float> m_secondDifferences;
  // The CPU path's scratch memory: shared by every evaluation, freed with the measure.
  LC2::Workspace m_lc2Workspace;
  /// The CPU's samples of the last evaluation: kept, so that evaluations reuse one allocation
  /// (a new megabyte per pose cost page faults on every evaluation).
  std::vector<float> m_samples;
  std::unique_ptr<SimilarityMeasureLC2Volume_GPU> m_gpu;
  bool m_gpuUploaded = false;
};

}  // namespace Velkaron
