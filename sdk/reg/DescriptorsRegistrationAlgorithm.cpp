/*
 * Turns the fixed and the moving volume into feature maps at one spacing, weighs the moving voxels
 * and hands the result to a FeatureMapsRegistrationAlgorithm, which does the search for the pose.
 * compute() makes only the maps that are absent, so the setters and the spacing signal work by
 * resetting the maps they outdate. Weights are looked up through world space, which is why the
 * moving map gets its pose before they are sampled. The pose history only reads the moving
 * volume's matrix.
 */
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ImageResamplingAlgorithm.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VolumeSampler.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/reg/FeatureMapCache.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace Velkaron {

namespace {

constexpr const char* kDescriptorsLog = "Reg.DescriptorsRegistration";

std::unique_ptr<MemImage> resampled(const SharedImageSet& volume, double spacing) {
  auto floats = ImageProcessing::createFloat(*volume.mem());
  return ImageResamplingAlgorithm::resample(*floats, Eigen::Vector3d::Constant(spacing), true);
}

// Only the set's matrix and modality are copied: the image's own descriptor holds the
// pixel-to-image part, so a resampled grid still lands where the volume lies.
std::shared_ptr<SharedImageSet> placedLike(const SharedImageSet& volume, std::unique_ptr<MemImage> image) {
  auto set = std::make_shared<SharedImageSet>();
  set->add(std::make_shared<SharedImage>(std::move(image)));
  set->setMatrixToWorld(volume.matrixToWorld());
  set->setModality(volume.modality());
  return set;
}

// The first channel of a float image at a pixel position, trilinear: edges repeated up to the
// image's own edges (half a voxel beyond its outermost centres), 0 beyond them.
float sampleTrilinear(const TypedImage<float>& image, const Eigen::Vector3d& p) {
  const Eigen::Vector3i size(image.width(), image.height(), image.slices());
  const Eigen::Vector3d last = (size.cast<double>() - Eigen::Vector3d::Ones());
  // For 10 voxels along an axis, positions from -0.5 to 9.5 pass. The negated test also turns away
  // a position that is not a number, as its comparisons are false.
  if (!((p.array() >= -0.5).all() && (p.array() <= last.array() + 0.5).all()))
    return 0.0f;
  const int channels = image.channels();
  return static_cast<float>(
      VolumeSampler(size, VolumeSampler::Border::clamp()).sample(p, [&](int x, int y, int z) {
        return double(image.pointer()[((size_t(z) * size.y() + y) * size.x() + x) * channels]);
      }));
}

// The learned features see two voxels around each voxel (smoothing, then a gradient). The
// voxels next to an empty one are no sound tissue either: a compounded sweep blends them with
// the empty surround where its coverage ends between grid points (as soon as the sweep is not
// aligned with the grid), and their false edge moves with the grid, not the tissue. So a voxel
// counts only when its 7 x 7 x 7 neighbourhood holds no empty voxel.
constexpr int kFeatureReach = 3;

// 1 where the whole neighbourhood of kFeatureReach is non-zero (and inside), else 0.
std::unique_ptr<TypedImage<float>> nonZeroInterior(const TypedImage<float>& image) {
  ImageDescriptor d = image.descriptor();
  d.setChannels(1);
  auto mask = std::make_unique<TypedImage<float>>(d);
  const int w = image.width(), h = image.height(), s = image.slices(), channels = image.channels();
  auto nonZero = [&](int x, int y, int z) {
    // Beyond the image counts as empty, so in a row of 10 non-zero voxels only x = 3 to 6 can
    // weigh 1.
    if (x < 0 || y < 0 || z < 0 || x >= w || y >= h || z >= s)
      return false;
    return image.pointer()[((size_t(z) * h + y) * w + x) * channels] != 0.0f;
  };
#pragma omp parallel for
  for (int z = 0; z < s; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        bool all = true;
        // One empty voxel ends all three loops. A single slice is judged in its plane only: its
        // neighbours in z would lie outside and leave no voxel a weight.
        for (int k = -kFeatureReach; k <= kFeatureReach && all; ++k)
          for (int j = -kFeatureReach; j <= kFeatureReach && all; ++j)
            for (int i = -kFeatureReach; i <= kFeatureReach && all; ++i)
              all = nonZero(x + i, y + j, s == 1 ? z : z + k);
        mask->pointer()[(size_t(z) * h + y) * w + x] = all ? 1.0f : 0.0f;
      }
  return mask;
}

}  // namespace

DescriptorsRegistrationAlgorithm::DescriptorsRegistrationAlgorithm(SharedImageSet& fixed, SharedImageSet& moving,
                                                                   SharedImageSet* weights)
    : m_fixed(fixed), m_moving(&moving), m_weights(weights) {
  spacing.setAttributes("label: 'Feature spacing', suffix: mm, min: 0.1, max: 20");
  weightByIntensity.setAttributes("label: 'Ignore empty surround', description: 'without a weight volume, the "
                                  "voxels of the moving volume near an empty (zero) one weigh 0'");
  spacing.signalChanged.connect(this, [this] {
    m_fixedFeatures.reset();
    m_movingFeatures.reset();
  });
}

DescriptorsRegistrationAlgorithm::~DescriptorsRegistrationAlgorithm() = default;

void DescriptorsRegistrationAlgorithm::setModelPaths(const std::string& volumeModel,
                                                     const std::string& ultrasoundModel) {
  if (volumeModel == m_volumeModel && ultrasoundModel == m_ultrasoundModel)
    return;
  m_volumeModel = volumeModel;
  m_ultrasoundModel = ultrasoundModel;
  // Both maps go even if one path changed: with an empty ultrasound path the moving map comes from
  // the volume model too.
  m_fixedFeatures.reset();
  m_movingFeatures.reset();
}

void DescriptorsRegistrationAlgorithm::setMovingVolume(SharedImageSet& moving, SharedImageSet* weights) {
  m_moving = &moving;
  m_weights = weights;
  m_movingFeatures.reset();
  // The registration holds a reference to the former moving volume, so it must not outlast the
  // switch. The fixed map stays valid.
  m_featureMaps.reset();
}

std::shared_ptr<SharedImageSet> DescriptorsRegistrationAlgorithm::features(const SharedImageSet& volume,
                                                                           const std::string& modelPath) const {
  auto input = resampled(volume, spacing.value());
  if (modelPath.empty())
    return placedLike(volume, ImageProcessing::createFloat(*input, ImageProcessing::FloatNormalization::MinMax));
  // The model is created even when its map turns out to be cached, because the digest is part of
  // the key.
  auto model = ML::MachineLearningModel::create(modelPath, ML::PredictionOutput::Image);
  // The same volume is often described again (a local run after a global search, the next
  // sweep on the same CT): its map is made once.
  FeatureMapCache& cache = FeatureMapCache::instance();
  std::unique_ptr<MemImage> map = cache.find(model->digest(), *input);
  if (!map) {
    // The prediction has to come before insert(), which takes ownership of `input`; nothing may
    // read it afterwards.
    map = model->predictImage(*input);
    cache.insert(model->digest(), std::move(input), *map);
  }
  return placedLike(volume, std::move(map));
}

std::shared_ptr<SharedImageSet> DescriptorsRegistrationAlgorithm::movingWeights(const SharedImageSet& movingFeatures) const {
  const ImageDescriptor& grid = movingFeatures.get()->descriptor();
  if (m_weights && m_weights->mem()) {
    auto source = ImageProcessing::createFloat(*m_weights->mem());
    const auto& typed = static_cast<const TypedImage<float>&>(*source);
    // Leads from a voxel of the moving map through the world to a pixel of the weight volume, so
    // the two may differ in grid and pose.
    const Eigen::Matrix4d toWeightPixel = FeatureMapsRegistrationAlgorithm::pixelToWorld(*m_weights).inverse() *
                                         FeatureMapsRegistrationAlgorithm::pixelToWorld(movingFeatures);
    // The registration accepts weights only with one value per voxel of the moving map, hence that
    // map's grid with a single channel.
    ImageDescriptor d = grid;
    d.setChannels(1);
    auto weights = std::make_unique<TypedImage<float>>(d);
#pragma omp parallel for
    for (int z = 0; z < d.slices(); ++z)
      for (int y = 0; y < d.height(); ++y)
        for (int x = 0; x < d.width(); ++x) {
          const Eigen::Vector3d p = (toWeightPixel * Eigen::Vector4d(x, y, z, 1)).head<3>();
          weights->pointer()[(size_t(z) * d.height() + y) * d.width() + x] = std::max(sampleTrilinear(typed, p), 0.0f);
        }
    return placedLike(movingFeatures, std::move(weights));
  }
  if (!weightByIntensity.value())
    return nullptr;
  // Emptiness is judged on the intensities, since a feature value of 0 need not mean an empty
  // voxel. The spacing is that of features(), so the mask matches the grid the model was given.
  auto intensities = resampled(*m_moving, spacing.value());
  return placedLike(movingFeatures, nonZeroInterior(static_cast<const TypedImage<float>&>(*intensities)));
}

void DescriptorsRegistrationAlgorithm::compute() {
  if (!m_fixed.mem() || !m_moving->mem()) {
    Log::error(kDescriptorsLog, "Descriptor registration needs two volumes");
    setStatus(IncompleteInput);
    return;
  }
  try {
    // Maps kept from an earlier run are used again, so a run after a mere change of pose needs no
    // model.
    if (!m_fixedFeatures)
      m_fixedFeatures = features(m_fixed, m_volumeModel);
    if (!m_movingFeatures)
      m_movingFeatures = features(*m_moving, m_ultrasoundModel.empty() ? m_volumeModel : m_ultrasoundModel);
    if (m_fixedFeatures->mem()->channels() != m_movingFeatures->mem()->channels())
      throw std::runtime_error(fmt::format("the feature maps have {} and {} channels", m_fixedFeatures->mem()->channels(),
                                           m_movingFeatures->mem()->channels()));
    // A kept map still has the pose of an earlier run. It must follow the volume before
    // movingWeights() uses its matrix and the registration records it as the rest pose.
    m_movingFeatures->setMatrixToWorld(m_moving->matrixToWorld());
    auto weights = movingWeights(*m_movingFeatures);
    // Built anew on each run, so that its parameters start at zero from the present pose.
    m_featureMaps = std::make_unique<FeatureMapsRegistrationAlgorithm>(m_fixedFeatures, m_movingFeatures, weights,
                                                                       *m_moving);
    m_featureMaps->setProgress(progress());
    setStatus(Success);
  } catch (const std::exception& e) {
    // After a failure featureMapsAlgorithm() gives null, not a registration of earlier inputs.
    m_featureMaps.reset();
    Log::error(kDescriptorsLog, std::string("Feature maps could not be made: ") + e.what());
    setStatus(Error);
  }
}

bool DescriptorsRegistrationAlgorithm::poseHasChanged() const {
  // isApprox is relative to the norm of the matrices: with a norm near 100, a difference of about
  // 1e-10 still counts as the same pose.
  return m_poses.empty() || !m_poses.back().isApprox(m_moving->matrixToWorld(), 1e-12);
}

void DescriptorsRegistrationAlgorithm::addCurrentPose() { m_poses.push_back(m_moving->matrixToWorld()); }

}  // namespace Velkaron
