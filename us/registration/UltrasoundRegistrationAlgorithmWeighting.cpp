// The ultrasound weighting volumes of UltrasoundRegistrationAlgorithm.
#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "us/compounding/LabelCompoundingAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace Velkaron::US {

namespace {

/// A set holding one float image and the pose of `poseOf`.
std::unique_ptr<SharedImageSet> weightSet(std::unique_ptr<TypedImage<float>> image, const SharedImageSet& poseOf) {
  // The pose comes from poseOf's current image, index -1. Ownership of the voxels moves into the
  // new set, so the caller's image pointer is empty afterwards.
  auto set = std::make_unique<SharedImageSet>();
  auto shared = std::make_shared<SharedImage>(std::move(image));
  shared->setMatrix(poseOf.matrix(-1));
  set->add(shared);
  return set;
}

// The cast has no type check, so the set must hold float voxels. weightSet accepts only float
// images and computeCustomWeighting converts its input, which keeps this true for the weight
// volumes built here.
float* weightsOf(SharedImageSet& set) {
  return static_cast<float*>(set.get(-1)->mem()->data());
}

// Widening the first factor makes the whole product run in size_t, so a large volume does not
// overflow int.
size_t voxelsOf(const SharedImageSet& set) {
  const ImageDescriptor& d = set.descriptor(-1);
  return static_cast<size_t>(d.width()) * d.height() * d.slices();
}

// Multiplies in place. The voxels are changed through a raw pointer, so the image has to be marked
// with setDirtyMem once the loop is done.
void scaleWeights(SharedImageSet& set, double factor) {
  float* w = weightsOf(set);
  for (size_t i = 0; i < voxelsOf(set); ++i)
    w[i] = static_cast<float>(w[i] * factor);
  set.get(-1)->setDirtyMem();
}

}  // namespace

// Rebuilds m_weights from the current settings. It stays null when there is no volume, when the
// mode is 0 or when the chosen computation fails, so users of m_weights must accept null.
void UltrasoundRegistrationAlgorithm::preProcessReferenceWeights() {
  // Resetting first ensures that an early return or a failure does not leave weights from an
  // earlier run.
  m_weights.reset();
  // The downsampled volume takes precedence, and the weights are computed for whichever volume is
  // picked here.
  const SharedImageSet* v = m_downsampledUltrasound ? m_downsampledUltrasound.get() : m_ultrasoundVolume;
  const int mode = weightingMode;
  if (!v || v->size() == 0 || mode == 0)
    return;
  // The mode is a bit mask. More than one set bit means several weightings to merge; a single bit
  // goes to its own branch below.
  if (std::popcount(static_cast<unsigned>(mode)) > 1) {
    m_weights = computeCombinedWeighting(m_sweep, *v);
  } else if (mode == SegmentationWeighting) {
    m_weights = computeSegmentationWeighting(m_sweep, *v);
    // computeSegmentationWeighting does not apply scalingFactor itself. It is applied here for a
    // single mode and through the coefficient of combineWeightingVolumes for several, so it takes
    // effect once.
    if (m_weights && segmentationWeighting->scalingFactor != 1.0)
      scaleWeights(*m_weights, segmentationWeighting->scalingFactor);
  } else if (mode == CustomWeighting) {
    m_weights = computeCustomWeighting(*v);
  } else if (mode == LandmarkWeighting) {
    m_weights = computeLandmarkWeighting(*v);
    if (m_weights && landmarkWeighting->scalingFactor != 1.0)
      scaleWeights(*m_weights, landmarkWeighting->scalingFactor);
  } else {
    Log::warning(logCategory, "Unhandled weighting mode. Using default weighting.");
  }
}

// Folds w2 into w with coefficient s, reusing the buffer of one input as the result. A null w2
// leaves w unchanged, so a weighting that failed drops out, and the result is null only if both
// are.
std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::combineWeightingVolumes(
    std::unique_ptr<SharedImageSet> w, std::unique_ptr<SharedImageSet> w2, int mode, double s) {
  if (!w2)
    return w;
  // The first available volume has no partner yet but still needs its own coefficient: as an
  // exponent for the geometric mean, as a factor otherwise. Later calls can then treat w as
  // already weighted.
  if (!w) {
    if (s == 1.0)
      return w2;
    float* b = weightsOf(*w2);
    for (size_t i = 0; i < voxelsOf(*w2); ++i)
      b[i] = static_cast<float>(mode == WeightedGeometricMean ? std::pow(b[i], s) : b[i] * s);
    w2->get(-1)->setDirtyMem();
    return w2;
  }
  float* a = weightsOf(*w);
  const float* b = weightsOf(*w2);
  // The smaller voxel count bounds the loop, so neither buffer is read or written past its end.
  const size_t count = std::min(voxelsOf(*w), voxelsOf(*w2));
  for (size_t i = 0; i < count; ++i) {
    // Only b takes s, since a received its coefficient in an earlier call. For the arithmetic mean
    // with values 0.8 and 0.4 and coefficients 0.75 and 0.25, a arrives as 0.6 and becomes 0.6 +
    // 0.4 * 0.25 = 0.7.
    if (mode == Multiplication)
      a[i] = static_cast<float>(a[i] * (b[i] * s));
    else if (mode == WeightedGeometricMean)
      a[i] = static_cast<float>(a[i] * std::pow(b[i], s));
    else if (mode == WeightedArithmeticMean)
      a[i] = static_cast<float>(a[i] + b[i] * s);
  }
  w->get(-1)->setDirtyMem();
  return w;
}

std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::computeCombinedWeighting(
    UltrasoundSweep* sweep, const SharedImageSet& v) const {
  const int mode = weightingMode;
  const int combination = weightingCombinationMode;
  // With Multiplication e stays 1, so the scaling factors are used as they are.
  double e = 1.0;
  if (combination == WeightedGeometricMean || combination == WeightedArithmeticMean) {
    // Sums the factors of the selected modes, a custom weighting counting as 1. Segmentation
    // factor 3 and landmark factor 1 give e = 4 and coefficients 0.75 and 0.25.
    e = ((mode & SegmentationWeighting) ? segmentationWeighting->scalingFactor.value() : 0.0) +
        ((mode & LandmarkWeighting) ? landmarkWeighting->scalingFactor.value() : 0.0) +
        ((mode & CustomWeighting) ? 1.0 : 0.0);
    // Guards the divisions by e below, for example when both scaling factors are 0 and no custom
    // weighting is selected.
    if (e <= 0.0) {
      Log::warning(logCategory,
                   "Normalization of coefficients for combining weighting modes failed. No normalization applied.");
      e = 1.0;
    }
  }
  // Starts null, so the first weighting that succeeds becomes the base and the following ones are
  // merged into it.
  std::unique_ptr<SharedImageSet> w;
  if (mode & SegmentationWeighting)
    w = combineWeightingVolumes(std::move(w), computeSegmentationWeighting(sweep, v), combination,
                                segmentationWeighting->scalingFactor / e);
  if (mode & LandmarkWeighting)
    w = combineWeightingVolumes(std::move(w), computeLandmarkWeighting(v), combination,
                                landmarkWeighting->scalingFactor / e);
  if (mode & CustomWeighting)
    w = combineWeightingVolumes(std::move(w), computeCustomWeighting(v), combination, 1.0 / e);
  return w;
}

std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::computeSegmentationWeighting(
    UltrasoundSweep* sweep, const SharedImageSet& v) const {
  if (!sweep) {
    Log::warning(logCategory, "Cannot compute segmentation weighting without a sweep");
    return nullptr;
  }
  const std::string path = segmentationWeighting->modelPath;
  std::unique_ptr<ML::MachineLearningModel> model;
  // Reported when create returns null without throwing; an exception replaces it with its own
  // message.
  std::string reason = "no model";
  try {
    model = ML::MachineLearningModel::create(path, ML::PredictionOutput::Image);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  if (!model) {
    Log::warning(logCategory, "Failed to load segmentation model from " + path + " (" + reason + ")");
    return nullptr;
  }
  std::unique_ptr<SharedImageSet> labels;
  // An exception leaves labels null, so it ends in the same warning as a prediction without a
  // result.
  try {
    labels = model->predict(*sweep);
  } catch (const std::exception&) {
  }
  if (!labels) {
    Log::warning(logCategory, "Failed to predict segmentation labels from sweep");
    return nullptr;
  }
  LabelCompoundingAlgorithm compounding(*labels, sweep, &v);
  compounding.compute();
  std::unique_ptr<SharedImageSet> labelVolume = compounding.takeOutput().extractFirstImage();
  if (!labelVolume || labelVolume->size() == 0) {
    Log::warning(logCategory, "Failed to compound label volume");
    return nullptr;
  }
  // Refers to memory owned by labelVolume, which must therefore outlive the distance transform.
  const MemImage& labelImage = *labelVolume->get(-1)->mem();
  if (labelImage.pixelType() != PixelType::UByte) {
    Log::warning(logCategory, "Segmentation model did not return a labelmap with type 'unsigned char'");
    return nullptr;
  }
  std::unique_ptr<TypedImage<float>> distance = DistanceTransform::computeChamfer(labelImage, false, true, 0);
  if (!distance) {
    Log::warning(logCategory, "Failed to compute distance transform for segmentation weights");
    return nullptr;
  }
  const float strength = static_cast<float>(segmentationWeighting->strength.value());
  const float maxDistance = static_cast<float>(segmentationWeighting->maxDistance.value());
  float* d = distance->pointer();
  const size_t count = static_cast<size_t>(distance->width()) * distance->height() * distance->slices();
  // Turns distance into weight: 1 at distance 0, falling linearly to 1 - strength at maxDistance
  // and constant beyond. With strength 0.8 and maxDistance 10, a distance of 5 gives 1 - 0.8 * 0.5
  // = 0.6, and 10 or more gives 0.2.
  for (size_t i = 0; i < count; ++i)
    d[i] = 1.0f - strength * std::min(d[i] / maxDistance, 1.0f);
  Log::info(logCategory, fmt::format("Created US segmentation weights with strength {} and distance {} mm",
                                     NumberText::forPerson(segmentationWeighting->strength.value()),
                                     NumberText::forPerson(segmentationWeighting->maxDistance.value())));
  return weightSet(std::move(distance), *labelVolume);
}

// Each voxel gets the value of a Gaussian around its nearest point, measured in millimetres. The
// result has the grid and pose of v's current image. fwhm must be positive, which
// computeLandmarkWeighting checks beforehand.
std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::landmarkWeights(
    const SharedImageSet& v, const std::vector<Eigen::Vector3d>& points, double fwhm) {
  const SharedImage& image = *v.get(-1);
  const ImageDescriptor& d = image.descriptor();
  // World points in voxel indices of v's current image.
  const Eigen::Matrix4d worldToPixel = d.imageToPixelMatrix() * image.matrix().inverse();
  std::vector<Eigen::Vector3d> voxels;
  for (const Eigen::Vector3d& p : points)
    voxels.push_back((worldToPixel * p.homogeneous()).head<3>());
  // Distances in millimetres along every axis, so that anisotropic grids keep the FWHM.
  const Eigen::Vector3d spacing = d.spacing();
  const double half = fwhm * 0.5;
  // The constant is ln 2, which makes exp(-f * r * r) equal 0.5 at r = fwhm / 2. For fwhm = 10,
  // the weight is 0.5 at 5 mm and 0.0625 at 10 mm.
  const double f = 0.6931471805599453 / (half * half);
  auto out = std::make_unique<TypedImage<float>>(d.width(), d.height(), d.slices());
  out->setSpacing(d.spacing(), d.isMetric());
  float* w = out->pointer();
  const int width = d.width(), height = d.height(), slices = d.slices();
#pragma omp parallel for schedule(static)
  // Slices can run in parallel because each iteration writes only its own voxels and the point
  // list is only read.
  for (int k = 0; k < slices; ++k)
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) {
        double best = 0.0;
        // Taking the maximum instead of a sum keeps weights at 1 or below, even where points lie
        // close together or are duplicated.
        for (const Eigen::Vector3d& p : voxels) {
          const Eigen::Vector3d mm = (Eigen::Vector3d(i, j, k) - p).cwiseProduct(spacing);
          best = std::max(best, std::exp(-f * mm.squaredNorm()));
        }
        w[(static_cast<size_t>(k) * height + j) * width + i] = static_cast<float>(best * 1.0);
      }
  return weightSet(std::move(out), v);
}

std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::computeLandmarkWeighting(
    const SharedImageSet& v) const {
  const double fwhm = landmarkWeighting->landmarkFWHM;
  // A width of 0 would make landmarkWeights divide by zero.
  if (fwhm <= 0.0) {
    Log::warning(logCategory, "Cannot compute landmark weighting with FWHM <= 0");
    return nullptr;
  }
  const PointsOnImage* source = landmarkSource();
  if (!source) {
    Log::warning(logCategory, "Cannot compute landmark weighting without sweep points. Must set an error function "
                              "that provides them.");
    return nullptr;
  }
  const std::vector<Eigen::Vector3d> points = source->selectedPoints();
  // Without points every voxel would get weight 0, so no volume is returned instead.
  if (points.empty()) {
    Log::warning(logCategory, "Cannot compute landmark weighting, since no point is selected");
    return nullptr;
  }
  std::unique_ptr<SharedImageSet> weights = landmarkWeights(v, points, fwhm);
  Log::info(logCategory, fmt::format("Created US landmark weight volume from {} points", points.size()));
  return weights;
}

std::unique_ptr<SharedImageSet> UltrasoundRegistrationAlgorithm::computeCustomWeighting(
    const SharedImageSet& v) const {
  // An unset function yields null without a warning, unlike the failures below.
  if (!customWeightingFunction)
    return nullptr;
  std::unique_ptr<SharedImageSet> result = customWeightingFunction(v);
  if (!result) {
    Log::warning(logCategory, "Custom weighting function returned no volume");
    return nullptr;
  }
  if (result->size() != v.size()) {
    Log::warning(logCategory, fmt::format("Custom weighting function returned volume with size {}, expected {}",
                                          result->size(), v.size()));
    return nullptr;
  }
  const ImageDescriptor& a = result->descriptor(-1);
  const ImageDescriptor& b = v.descriptor(-1);
  // combineWeightingVolumes pairs voxels by linear index, which is only meaningful when both grids
  // have equal dimensions.
  if (a.width() != b.width() || a.height() != b.height() || a.slices() != b.slices()) {
    Log::warning(logCategory,
                 "Custom weighting function returned volume with different dimensions from compounded volume");
    return nullptr;
  }
  // The combinations work on float weights.
  auto weights = std::make_unique<SharedImageSet>();
  // Builds new images, leaving the function's own result unmodified when the weights are later
  // scaled in place.
  for (int i = 0; i < result->size(); ++i) {
    std::unique_ptr<MemImage> asFloat = ImageProcessing::createFloat(*result->get(i)->mem());
    auto image = std::make_shared<SharedImage>(std::move(asFloat));
    image->setMatrix(v.matrix(-1));
    weights->add(image);
  }
  // Keeps the focus of the returned set, capped at the last valid index.
  weights->setFocus(std::min(result->focus(), weights->size() - 1));
  return weights;
}

}  // namespace Velkaron::US
