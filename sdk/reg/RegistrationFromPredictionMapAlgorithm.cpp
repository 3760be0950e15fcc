/*
 * Moves an ultrasound volume to where its prediction map correlates best with the map of a CT or
 * MR volume. compute() obtains and checks both maps, notes the start pose and gives the optimiser
 * this object as its cost function. Parameters then go from evaluate() through poseOf(), which
 * makes them a pose relative to the start, to costAt(), which scores that pose. Scoring takes
 * poses from the volumes and not from the maps, so a map only has to share its volume's grid.
 * Predicted maps stay in the object for later scoring and for takeOutput().
 */
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"

#include "sdk/core/CorrelationSums.h"
#include "sdk/core/Log.h"
#include "sdk/core/ParallelFor.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ModelSettings.h"
#include "sdk/reg/ErrorFunction.h"
#include "sdk/reg/MapSampler.h"
#include "sdk/reg/OptimizerNL.h"

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace Velkaron {

namespace {

// Equals 1 - r at r = -1, so a pose that cannot be scored ranks no better than one that can.
constexpr double worstCost = 2.0;
constexpr long minimumOverlap = 64;
constexpr int bobyqa = 34;

/// The single-channel float 3D frame of a map set, or null.
const TypedImage<float>* floatVolume(const SharedImageSet* set) {
  const MemImage* mem = set && set->size() == 1 ? set->mem(0) : nullptr;
  if (!mem || mem->pixelType() != PixelType::Float || mem->channels() != 1)
    return nullptr;
  // The pixel type was checked above, which is what makes this downcast valid.
  return static_cast<const TypedImage<float>*>(mem);
}

// Compares size and spacing but not pose, the spacing with a relative tolerance. It reads frame 0
// of both sets, so callers establish first that there is one.
bool sameGrid(const SharedImageSet& map, const SharedImageSet& volume) {
  const ImageDescriptor a = map.descriptor(0), b = volume.descriptor(0);
  return a.width() == b.width() && a.height() == b.height() && a.slices() == b.slices() &&
         a.spacing().isApprox(b.spacing(), 1e-6);
}

}  // namespace

// CT is preferred; MRI is looked up only when there is no CT. With `out` null the call only
// answers whether the data fit, otherwise the caller receives a new object through a raw pointer
// and has to take it over.
bool RegistrationFromPredictionMapAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 2)
    return false;
  auto* ultrasound = data.getImage(Data::Kind::Volume, Data::Modality::Ultrasound);
  auto* volume = data.getImage(Data::Kind::Volume, Data::Modality::CT);
  if (!volume)
    volume = data.getImage(Data::Kind::Volume, Data::Modality::MRI);
  if (!ultrasound || !volume)
    return false;
  if (out)
    *out = new RegistrationFromPredictionMapAlgorithm(ultrasound, volume, nullptr, nullptr);
  return true;
}

RegistrationFromPredictionMapAlgorithm::RegistrationFromPredictionMapAlgorithm(SharedImageSet* ultrasound,
                                                                               SharedImageSet* volume,
                                                                               SharedImageSet* ultrasoundMap,
                                                                               SharedImageSet* volumeMap)
    : m_ultrasound(ultrasound), m_volume(volume), m_ultrasoundMap(ultrasoundMap), m_volumeMap(volumeMap) {
  // Until compute() replaces it, parameters given to evaluate() are measured from this pose.
  m_startPose = ultrasound ? ultrasound->matrix() : Eigen::Matrix4d::Identity();
}

RegistrationFromPredictionMapAlgorithm::~RegistrationFromPredictionMapAlgorithm() = default;

// Runs the model and accepts its answer only on the grid of `input`. Trouble is reported by
// throwing, which prepareMaps() turns into a log line and a status.
std::unique_ptr<SharedImageSet> RegistrationFromPredictionMapAlgorithm::predictMap(const SharedImageSet& input,
                                                                                   const std::string& model) const {
  const std::filesystem::path path = ML::ModelSettings::resolve(model);
  auto predictor = ML::MachineLearningModel::create(path.string(), ML::PredictionOutput::Image);
  predictor->setProgress(m_progress);
  std::unique_ptr<SharedImageSet> map;
  try {
    map = predictor->predict(input);
  } catch (const std::exception& e) {
    // Engines report over many lines; the first says what failed.
    const std::string what = e.what();
    // Without a line break find() gives npos, and substr() then keeps the whole message.
    throw std::runtime_error("the model " + path.string() + " failed on '" + input.name() +
                             "': " + what.substr(0, what.find('\n')));
  }
  // floatVolume() has to come first: it rejects a null map, or one without exactly one frame,
  // before sameGrid() reads it.
  if (!floatVolume(map.get()) || !sameGrid(*map, input))
    throw std::runtime_error("the model " + path.string() + " does not answer one value per voxel");
  return map;
}

// Needs both volume pointers to be set, which compute() checks beforehand. On false the reason is
// already logged and the status set.
bool RegistrationFromPredictionMapAlgorithm::prepareMaps() {
  for (SharedImageSet* set : {m_ultrasound, m_volume})
    if (set->size() != 1 || set->descriptor(0).slices() < 2) {
      Log::error(logCategory, "Both inputs must be volumes (one 3D image each)");
      setStatus(InvalidInput);
      return false;
    }
  try {
    // A map is predicted only if none was given and none is kept from an earlier run, so a second
    // compute() does not run the models again.
    if (!m_ultrasoundMap && !m_predictedUltrasoundMap)
      m_predictedUltrasoundMap = predictMap(*m_ultrasound, ultrasoundModel.value());
    if (!m_volumeMap && !m_predictedVolumeMap)
      m_predictedVolumeMap = predictMap(*m_volume, volumeModel.value());
  } catch (const std::exception& e) {
    Log::error(logCategory, std::string("Cannot predict the maps: ") + e.what());
    setStatus(Error);
    return false;
  }
  const SharedImageSet* usMap = m_ultrasoundMap ? m_ultrasoundMap : m_predictedUltrasoundMap.get();
  const SharedImageSet* volMap = m_volumeMap ? m_volumeMap : m_predictedVolumeMap.get();
  // Predicted maps have passed these checks in predictMap(); maps given to the constructor meet
  // them here for the first time.
  if (!floatVolume(usMap) || !floatVolume(volMap) || !sameGrid(*usMap, *m_ultrasound) ||
      !sameGrid(*volMap, *m_volume)) {
    Log::error(logCategory, "A prediction map must be a single-channel float volume on the grid of its volume");
    setStatus(InvalidInput);
    return false;
  }
  return true;
}

double RegistrationFromPredictionMapAlgorithm::costAt(const Eigen::Matrix4d& ultrasoundPose) const {
  const TypedImage<float>* usMap =
      floatVolume(m_ultrasoundMap ? m_ultrasoundMap : m_predictedUltrasoundMap.get());
  const TypedImage<float>* volMap = floatVolume(m_volumeMap ? m_volumeMap : m_predictedVolumeMap.get());
  if (!usMap || !volMap)
    return worstCost;
  const MapSampler volumeSampler(*volMap);
  // Read from right to left: voxel index to the ultrasound map's image millimetres, to world by
  // the pose under test, to the volume's image millimetres, in which the sampler is asked.
  const Eigen::Matrix4d usPixelToVolumeImage =
      m_volume->matrixFromWorld(0) * ultrasoundPose * usMap->descriptor().pixelToImageMatrix();
  const int width = usMap->width(), height = usMap->height(), slices = usMap->slices();
  const float* us = usMap->pointer();
  // One set of sums per slice, added up in slice order afterwards: the same maps and pose give
  // the same cost to the last bit whatever the threads, so a registration retraces its steps.
  std::vector<CorrelationSums> sliceSums(static_cast<size_t>(slices));
  // Each slice writes only its own element of sliceSums, so the threads need no lock.
  parallelFor(0, slices, true, [&](int z) {
    CorrelationSums& s = sliceSums[static_cast<size_t>(z)];
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double a = us[(static_cast<size_t>(z) * height + y) * width + x];
        // The negated test drops NaN along with negative markers; `a < 0.0` would let NaN through
        // and spoil the sums.
        if (!(a >= 0.0))
          continue;
        const Eigen::Vector3d q = (usPixelToVolumeImage * Eigen::Vector4d(x, y, z, 1)).head<3>();
        if (!volumeSampler.contains(q))
          continue;
        const double b = volumeSampler.sample(q);
        // Interpolation can blend a marker in: halfway between 0.6 and -1 reads -0.2, and the
        // voxel is left out.
        if (!(b >= 0.0))
          continue;  // not imaged, or no number
        s.n += 1.0;
        s.a += a;
        s.b += b;
        s.aa += a * a;
        s.bb += b * b;
        s.ab += a * b;
      }
  });
  CorrelationSums total;
  for (const CorrelationSums& s : sliceSums) {
    total.n += s.n;
    total.a += s.a;
    total.b += s.b;
    total.aa += s.aa;
    total.bb += s.bb;
    total.ab += s.ab;
  }
  const long count = static_cast<long>(total.n);
  if (count < minimumOverlap)
    return worstCost;
  const double r = total.correlation();
  // A correlation of 0.8 costs 0.2. NaN has to be caught here, because it would compare false in
  // compute()'s overlap check and pass it.
  return std::isnan(r) ? worstCost : 1.0 - r;
}

// Parameters are absolute, measured from m_startPose and not from the current matrix. The same x
// therefore gives the same pose although evaluate() moves the volume between calls.
Eigen::Matrix4d RegistrationFromPredictionMapAlgorithm::poseOf(int n, const double* x) const {
  if (n == 0)
    return m_ultrasound->matrix();
  if ((n != 3 && n != 6) || !x)
    throw std::invalid_argument("RegistrationFromPredictionMapAlgorithm: evaluate takes 0, 3 or 6 parameters");
  const Eigen::Vector3d t(x[0], x[1], x[2]);
  const Eigen::Vector3d angles = n == 6 ? Eigen::Vector3d(x[3], x[4], x[5]) : Eigen::Vector3d::Zero();
  // About the volume's centre (the origin of its image coordinates).
  return Pose::aboutCentre(t, angles, m_startPose.block<3, 1>(0, 3)) * m_startPose;
}

// The gradient is left untouched, as BOBYQA works without derivatives. With n > 0 the call moves
// the ultrasound volume and leaves it there; n = 0 only scores.
double RegistrationFromPredictionMapAlgorithm::evaluate(int n, const double* x, double* /*gradient*/) {
  if (!m_ultrasound || !m_volume)
    return worstCost;
  const Eigen::Matrix4d pose = poseOf(n, x);
  // Set before the penalty is asked, so one that looks at the volume's matrix sees the pose being
  // scored.
  if (n > 0)
    m_ultrasound->setMatrix(pose);
  const double cost = costAt(pose);
  return penalty() ? penalty()->penalizedScore(cost, ScoreDirection::Minimised) : cost;
}

void RegistrationFromPredictionMapAlgorithm::compute() {
  setStatus(Success);
  // Reset up front, so a run that ends before the search reports 0.
  m_evaluations = 0;
  if (!m_ultrasound || !m_volume) {
    Log::error(logCategory, "Two volumes are needed");
    setStatus(IncompleteInput);
    return;
  }
  if (!prepareMaps())
    return;
  // Has to precede the search, since poseOf() builds on this pose.
  m_startPose = m_ultrasound->matrix();
  // Without overlap the cost is flat at worstCost and gives a search no direction to follow, so
  // such a start is refused.
  if (costAt(m_startPose) >= worstCost) {
    Log::error(logCategory, "The prediction maps do not overlap at the start");
    setStatus(Error);
    return;
  }
  const int dimension = translationOnly.value() ? 3 : 6;
  OptimizerNL optimizer(dimension, bobyqa, this);
  optimizer.setMinimize(true);
  optimizer.setStepSize(4.0);  // millimetres and degrees: a few voxels of the maps
  optimizer.setTolerance(0.05);
  optimizer.setBounds(60.0);
  optimizer.setMaxEval(600);
  optimizer.setProgress(m_progress, "Registering prediction maps...");
  // All zeros is the start pose itself. The length has to match the dimension, which poseOf()
  // later receives as n.
  std::vector<double> x(dimension, 0.0);
  optimizer.optimize(x);
  // The search's count, which its progress line ends with: not the evaluation that leaves the
  // data at the best pose, nor a caller's evaluations after the run.
  m_evaluations = optimizer.numberOfEvaluations();
  m_searchSeconds = optimizer.runSeconds();
  // evaluate() leaves the volume at the pose tried last, which need not be the best, so the pose
  // is set again from x.
  m_ultrasound->setMatrix(poseOf(dimension, x.data()));
}

OwningDataList RegistrationFromPredictionMapAlgorithm::takeOutput() {
  // Copies (sharing the pixels): the registration keeps its maps, so its cost can still be
  // asked for after the hand-over.
  OwningDataList out;
  const auto handOver = [&out](const std::unique_ptr<SharedImageSet>& map, const SharedImageSet& volume) {
    if (!map)
      return;
    auto copy = map->clone(ImageSetCloneOption::ShareFrames);
    // The matrix is read at hand-over, so after a successful compute() the ultrasound map's copy
    // lies at the registered pose.
    copy->setMatrix(volume.matrix());
    copy->setName(volume.name() + " prediction map");
    out.add(std::move(copy));
  };
  if (m_ultrasound && m_volume) {
    handOver(m_predictedUltrasoundMap, *m_ultrasound);
    handOver(m_predictedVolumeMap, *m_volume);
  }
  return out;
}

// Empty under the same condition under which takeOutput() hands over nothing.
std::string RegistrationFromPredictionMapAlgorithm::dataHandedOut() const {
  return m_ultrasound && m_volume ? "the prediction maps of the sweep and the volume" : "";
}

}  // namespace Velkaron
