/*
 * Registers an ultrasound sweep to a volume from landmark pairs, and offers the same landmark
 * distance as a penalty to another registration. Points come from the data's stored sets, a
 * configuration block or flat lists; compute() then fits the selected pairs, or places the sweep
 * at a default centre when there are none. Both routes move the sweep first, and the change is
 * passed to the volume afterwards if the sweep has to stay. The penalty half reads the same two
 * point sets through landmarkError(), with pending errors handed from penalize() to the next
 * evaluateError(). A refusal recorded while configuring blocks compute() until the next
 * configure().
 */
#include "us/registration/SweepPointCorrAlgorithm.h"

#include "sdk/core/LineFit.h"
#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DataPose.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/LinkPose.h"
#include "sdk/reg/PenaltyConsumer.h"
#include "sdk/reg/PointCorrespondences.h"
#include "sdk/reg/RegistrationInitAlgorithm.h"
#include "sdk/reg/RegistrationReport.h"
#include "us/motion/SweepMotion.h"
#include "us/registration/AbdominalFusion.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron::US {

namespace {

// Coordinates beyond a kilometre are no places on a patient: they only overflow the fit.
constexpr double kMaxCoordinate = 1e6;

// Points stored as flat lists of numbers, three per point. A list whose length is no multiple
// of three, or that holds a number that is not finite or beyond kMaxCoordinate, is refused as a
// whole: the reason goes to `refusal` (the first one kept).
std::vector<Eigen::Vector3d> pointList(const Properties& p, const std::string& key, std::string& refusal) {
  std::vector<double> values;
  // A missing key or an empty list is no refusal: the caller gets no points and `refusal` stays as
  // it was.
  if (!p.getParam(key, values) || values.empty())
    return {};
  const bool finite = std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
  const bool near = std::all_of(values.begin(), values.end(), [](double v) { return std::abs(v) <= kMaxCoordinate; });
  // Six numbers make two points; seven refuse the whole list, since nothing tells which coordinate
  // is missing and every later point could be shifted.
  if (values.size() % 3 != 0 || !finite || !near) {
    const std::string reason = fmt::format("\"{}\": {} numbers, expected finite coordinates of at most {:g} mm, three "
                                           "per point", key, values.size(), kMaxCoordinate);
    Log::warning(SweepPointCorrAlgorithm::logCategory, "Ignoring " + reason);
    if (refusal.empty())
      refusal = reason;
    return {};
  }
  std::vector<Eigen::Vector3d> points;
  for (size_t i = 0; i + 2 < values.size(); i += 3)
    points.emplace_back(values[i], values[i + 1], values[i + 2]);
  return points;
}

// Reads one side's points from its block, when there is one; a refusal (a coordinate that is
// not finite) names the block.
void configurePoints(PointsOnImage& points, const Properties* block, const char* name) {
  // Without a block the point set keeps the points it already has.
  if (!block)
    return;
  try {
    points.configure(block);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(fmt::format("\"pointCorrespondences\", \"{}\": {}", name, e.what()));
  }
}

// The volume for the point correspondences among the inputs, in the order of preference.
SharedImageSet* findVolume(const DataList& data) {
  // A specific modality wins over the catch-all `Any`, and a volume set is considered only when no
  // single volume is found.
  for (Data::Modality modality : {Data::Modality::CT, Data::Modality::MRI, Data::Modality::Ultrasound, Data::Modality::Any})
    if (SharedImageSet* volume = data.getImage(Data::Kind::Volume, modality))
      return volume;
  return data.getImage(Data::Kind::VolumeSet);
}

// Reusing an existing "SweepInit3D" set lets landmarks already marked under that name serve here
// too. The storage component is created on the sweep if it has none.
std::string defaultSetName(UltrasoundSweep& sweep) {
  auto* storage = sweep.components().getOrCreate<PointsStorageComponent>();
  return storage->contains("SweepInit3D") ? "SweepInit3D" : "SweepPointCorr";
}

}  // namespace

// With a null `out` this only tests the inputs. Otherwise the caller receives a raw pointer to a
// new algorithm. Empty sweeps are turned away here, and compute() relies on that when it reads the
// pose of frame 0.
bool SweepPointCorrAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 2)
    return false;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::Kind::ImageSet, Data::Modality::Ultrasound));
  SharedImageSet* volume = findVolume(data);
  if (!sweep || sweep->size() == 0 || !volume || volume->size() == 0)
    return false;
  if (out)
    *out = new SweepPointCorrAlgorithm(*sweep, *volume, "");
  return true;
}

// Both sets are fetched by the same name and may already hold points from earlier use. The sweep's
// "volumePoints" property therefore seeds the volume side only when that set is empty. Those seeds
// are world coordinates, unlike the "volumePoints" key read in configureFlatKeys(), which holds
// image coordinates.
SweepPointCorrAlgorithm::SweepPointCorrAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume, const std::string& name)
    : m_sweep(sweep), m_volume(volume) {
  usIsMoving.setAttributes("label: 'US is moving', description: 'the fit of the point pairs moves the sweep; off: "
                           "it moves the volume'");
  const std::string setName = name.empty() ? defaultSetName(sweep) : name;
  m_sweepPoints = &PointsOnImage::getOrCreate(sweep, setName);
  m_volumePoints = &PointsOnImage::getOrCreate(volume, setName);
  // Points the sweep carries are only a start for placing pairs by hand: bad ones are dropped
  // with the warning, and the run is judged by the pairs it ends up with.
  std::string dropped;
  if (m_volumePoints->empty())
    for (const Eigen::Vector3d& world : pointList(sweep.properties(), "volumePoints", dropped))
      m_volumePoints->setSelected(m_volumePoints->addWorldPoint(world, true), true);
  m_correspondences = std::make_unique<PointCorrespondences>(*m_sweepPoints, *m_volumePoints);
  // Existing names are kept, because the saved sets are paired by name.
  nameUnnamedCorrespondences(false);
}

// The registration was handed a plain pointer to this object, so it has to be detached before the
// object goes.
SweepPointCorrAlgorithm::~SweepPointCorrAlgorithm() { setRegistrationAlgorithm(nullptr); }

// Numbering starts at one: index 0 becomes "Correspondence 1". With `all` false only empty names
// are filled in.
void SweepPointCorrAlgorithm::nameUnnamedCorrespondences(bool all) {
  for (size_t i = 0; i < m_correspondences->size(); ++i)
    if (all || m_correspondences->name(i).empty())
      m_correspondences->setName(i, fmt::format("Correspondence {}", i + 1));
}

void SweepPointCorrAlgorithm::configure(const Properties* p) {
  Algorithm::configure(p);
  if (!p)
    return;
  // A refusal belongs to one configuration; clearing it lets a later, valid one make compute()
  // usable again.
  m_refusal.clear();
  // When the block is present the flat keys are ignored altogether, even if the file holds both.
  if (const Properties* block = p->subProperties("pointCorrespondences")) {
    configurePoints(*m_sweepPoints, block->subProperties("usPoints"), "usPoints");
    configurePoints(*m_volumePoints, block->subProperties("volumePoints"), "volumePoints");
    return;
  }
  configureFlatKeys(*p);
}

// Older files list the points flat; every point they hold is in use, and the pairs are named by
// their order.
void SweepPointCorrAlgorithm::configureFlatKeys(const Properties& p) {
  // Both lists are read before anything is judged, and m_refusal keeps the first problem found in
  // either.
  const std::vector<Eigen::Vector3d> sweepCoords = pointList(p, "sweepCoords", m_refusal);
  std::vector<int> sweepFrames;
  p.getParam("sweepFrames", sweepFrames);
  const std::vector<Eigen::Vector3d> volumePoints = pointList(p, "volumePoints", m_refusal);
  // As many sweep points as frames are given; pairs are made by position, so a different number
  // of volume points would pair points that do not belong together.
  const size_t sweepCount = std::min(sweepCoords.size(), sweepFrames.size());
  if (m_refusal.empty() && !volumePoints.empty() && sweepCount != volumePoints.size())
    m_refusal = fmt::format("\"sweepCoords\" holds {} points, \"sweepFrames\" {} frames and \"volumePoints\" {} points: "
                            "every sweep point needs its frame and its volume point",
                            sweepCoords.size(), sweepFrames.size(), volumePoints.size());
  // Leaving before the first point is added keeps a refused configuration from changing either
  // set.
  if (!m_refusal.empty())
    return;
  for (size_t i = 0; i < sweepCount; ++i) {
    try {
      m_sweepPoints->setSelected(m_sweepPoints->addImagePoint(sweepCoords[i], sweepFrames[i]), true);
    } catch (const std::out_of_range&) {
      Log::logf(Log::Warning, logCategory, "Ignoring sweep point {}: the sweep has no frame {}", i, sweepFrames[i]);
    }
  }
  // These are image coordinates in the volume's image 0, hence addImagePoint() and not the
  // addWorldPoint() of the constructor.
  for (const Eigen::Vector3d& point : volumePoints)
    m_volumePoints->setSelected(m_volumePoints->addImagePoint(point, 0), true);
  nameUnnamedCorrespondences(true);
}

// Only the block form is written, so a saved configuration is read back through the first branch
// of configure() and never through the flat keys.
void SweepPointCorrAlgorithm::configuration(Properties* p) const {
  Algorithm::configuration(p);
  if (!p)
    return;
  Properties* block = p->addSubProperties("pointCorrespondences");
  block->setAttribute("description", "the corresponding points: \"usPoints\" on the sweep and \"volumePoints\" on "
                                     "the volume, paired by their names");
  m_sweepPoints->configuration(block->addSubProperties("usPoints"));
  m_volumePoints->configuration(block->addSubProperties("volumePoints"));
}

// These keys have no Parameter member to declare them, unlike usIsMoving, so they are listed by
// hand. Nothing is read here.
void SweepPointCorrAlgorithm::declareConfigureOnly(Properties& declarations) const {
  // The flat keys of older files, read only when the block pointCorrespondences is absent.
  declareKey<std::vector<double>>(declarations, "sweepCoords",
                                  "label: 'Sweep points', description: 'x y z of each sweep point in its frame (mm, "
                                  "image coordinates), one after another; read without a pointCorrespondences "
                                  "block'");
  declareKey<std::vector<int>>(declarations, "sweepFrames",
                               "label: 'Sweep point frames', description: 'the frame index of each sweep point, in "
                               "the same order'");
  declareKey<std::vector<double>>(declarations, "volumePoints",
                                  "label: 'Volume points', description: 'x y z of each volume point (mm, image "
                                  "coordinates), paired with the sweep points by their order'");
  Properties& block = declareBlock(declarations, "pointCorrespondences", "");
  for (const char* points : {"usPoints", "volumePoints"})
    declareBlock(block, points, fmt::format("{}: 'the point sets of data files (a block per point)'", kKeysOfAttribute));
}

void SweepPointCorrAlgorithm::compute() {
  // A refused list stops the run before any pose is touched.
  if (!m_refusal.empty()) {
    Log::error(logCategory, "The point correspondences are refused: " + m_refusal);
    setStatus(InvalidInput);
    return;
  }
  setStatus(Success);
  // The pose of frame 0 is kept for two later uses: to tell whether the sweep moved at all, and to
  // put it back when the volume is to move instead.
  const Eigen::Matrix4d framePoseBefore = m_sweep.matrix(0);
  const bool sweepMoves = usIsMoving;
  forgetRegistration();
  RegistrationReport report(logCategory, "Point correspondence registration", sweepMoves ? static_cast<SharedImageSet&>(m_sweep) : m_volume);
  report.setMoved(sweepMoves ? "the sweep moved" : RegistrationReport::volumeMoved(m_volume));
  // This counts pairs whether selected or not, while the fit below needs a selected one. The
  // report can therefore carry a landmark distance even when the sweep was merely placed.
  const bool anyPair = m_correspondences->size() > 0;
  // Has to be measured before the sweep is moved, since landmark world positions follow the poses.
  const double errorBefore = anyPair ? landmarkError(-1, nullptr) : 0.0;
  const size_t n = m_correspondences->numSelected();
  if (n >= 1) {
    // placeSweepAt() may move the sweep before the fit is known to be usable, so the pose is saved
    // for the failure branch.
    const Eigen::Matrix4d sweepPoseBefore = m_sweep.matrix();
    if (m_useViewMatrix)
      placeSweepAt((m_volume.matrixFromWorld() * m_sweepPoints->worldPoint(0).homogeneous()).head<3>());
    double error = 0.0;
    // Computed after any placement, because the fit is a world change relative to the pose the
    // sweep has now. One or two pairs do not determine a full rotation, which is where the
    // starting orientation from the view matrix can matter.
    const Eigen::Matrix4d fit = m_correspondences->fitRigid(nullptr, &error);
    if (!fit.allFinite() || !std::isfinite(error)) {
      // Multiplying the saved pose by the inverse of the current one gives the world change that
      // leads back to it, undoing placeSweepAt().
      DataPose::applyWorldChange(m_sweep, sweepPoseBefore * m_sweep.matrix().inverse());
      Log::error(logCategory, "The point correspondences give no finite registration; the sweep stays where it is");
      setStatus(Error);
      return;
    }
    Log::logf(Log::Info, logCategory, "{} point correspondences, error after registration {:.3g} mm (mean landmark distance)",
              n, error);
    DataPose::applyWorldChange(m_sweep, fit);
  } else {
    // Stays false when the check throws, so such a sweep is placed by the volume's centre of mass.
    bool abdominal = false;
    try {
      abdominal = isAbdominalFusion(m_sweep, m_volume);
    } catch (const std::runtime_error&) {
      // A sweep without a fan cannot be an abdominal sweep.
    }
    if (abdominal)
      Log::info(logCategory, "Assuming liver sweep for center definition");
    // Without an image there is no mass to take a centre of, so the fixed position serves that
    // case as well as the abdominal one.
    const SharedImage* image = m_volume.get(-1);
    placeSweepAt(abdominal || !image ? Eigen::Vector3d(-65, 0, 35) : RegistrationInitAlgorithm::centerOfMass(*image));
    const std::string placed = fmt::format("no landmark pairs, so the sweep was placed at {} with the volume's "
                                           "orientation: this is no registration",
                                           abdominal || !image ? "the liver's usual place in the volume"
                                                               : "the volume's centre of mass");
    report.setNote(placed);
    Log::warning(logCategory, placed + "; landmark pairs (a \"pointCorrespondences\" block, --config FILE) "
                                       "register the sweep");
  }
  // Both branches have moved the sweep by now. An unchanged pose leaves nothing to hand over to
  // the volume.
  if (!usIsMoving && m_sweep.matrix(0) != framePoseBefore)
    moveVolumeInstead(framePoseBefore);
  // The distance depends only on how sweep and volume lie relative to each other, so it can be
  // taken after the change was passed to the volume.
  if (anyPair)
    report.setMeasure("RMS landmark distance (mm)", errorBefore, landmarkError(-1, nullptr));
  logRegistration(report);
}

// The sweep's focus frame goes to `centre` with the orientation of the volume (turned by the
// view matrix when that is in use).
void SweepPointCorrAlgorithm::placeSweepAt(const Eigen::Vector3d& centre) {
  // `centre` is in the volume's image millimetres, so its translation is applied on the right of
  // the volume's pose. With an identity pose, no view matrix and centre (-65, 0, 35), the target
  // is a pure translation by those numbers.
  Eigen::Matrix4d volumePose = m_volume.matrixToWorld();
  if (m_useViewMatrix)
    volumePose = Pose::eulerToMat(centre, Eigen::Vector3d::Zero()) * m_viewMatrix *
                 Pose::eulerToMat(-centre, Eigen::Vector3d::Zero()) * volumePose;
  const Eigen::Matrix4d target = volumePose * Pose::eulerToMat(centre, Eigen::Vector3d::Zero());
  // The change is target times inverse of the current pose, which makes the sweep's matrix() equal
  // to the target wherever it started.
  DataPose::applyWorldChange(m_sweep, target * m_sweep.matrix().inverse());
}

void SweepPointCorrAlgorithm::moveVolumeInstead(const Eigen::Matrix4d& framePoseBefore) {
  // The link must exist before the sweep's pose is reset, as it is what takes the volume along. If
  // the fit moved the sweep by F, resetting it applies the inverse of F to both, and their
  // relative position stays as fitted.
  LinkPose link(DataList{&m_sweep, &m_volume});
  DataPose::setReferencePose(m_sweep, framePoseBefore);
}

// -- the penalty -----------------------------------------------------------------------------

double SweepPointCorrAlgorithm::landmarkError(int index, bool* exceeds) const {
  // A non-negative index gives one pair's distance against its own range, or the default range
  // when its own is 0. An index past the last pair gives an error of 0. A negative index combines
  // the pairs and is judged against the default range.
  double range = m_defaultLandmarkRange;
  double error = 0.0;
  if (index >= 0) {
    if (double own = perLandmarkRange(index); own != 0.0)
      range = own;
    if (size_t(index) < m_correspondences->size())
      error = (m_sweepPoints->worldPoint(size_t(index)) - m_volumePoints->worldPoint(size_t(index))).norm();
  } else if (m_perLandmarkRanges.empty()) {
    error = m_correspondences->computePairwiseDistances(PointCorrespondences::RootMeanSquare);
  } else {
    // A pair with a tighter range weighs more: with a default of 10 mm, a range of 5 gives weight
    // 2 and a range of 20 gives 0.5. Pairs without a range of their own keep weight 1.
    std::vector<double> weights(m_correspondences->size(), 1.0);
    for (size_t i = 0; i < std::min(weights.size(), m_perLandmarkRanges.size()); ++i)
      if (m_perLandmarkRanges[i] > 0.0)
        weights[i] = m_defaultLandmarkRange / m_perLandmarkRanges[i];
    error = m_correspondences->computePairwiseDistances(PointCorrespondences::RootMeanSquare, &weights);
  }
  if (exceeds)
    *exceeds = error > range;
  return error;
}

// Errors left by penalize() are handed out once and then dropped, which saves evaluating the same
// pose twice. They need not be stored in m_lastErrors again, because the evaluation that produced
// them already did so.
void SweepPointCorrAlgorithm::evaluateError(std::vector<double>& errors) {
  if (!m_pendingErrors.empty()) {
    errors = m_pendingErrors;
  } else {
    errors = {m_correspondences->empty() ? 0.0 : landmarkError(-1)};
    m_lastErrors = errors;
  }
  m_pendingErrors.clear();
}

double SweepPointCorrAlgorithm::penalize(double value, const std::vector<double>& errors) {
  // A negative similarity is no score to scale; it passes without evaluating anything.
  if (value < 0.0)
    return value;
  if (errors.empty()) {
    // Always afresh: errors a former call left pending belong to another pose.
    m_pendingErrors.clear();
    std::vector<double> evaluated;
    evaluateError(evaluated);
    // Kept for the next evaluateError(), so the caller can fetch the very errors this penalty was
    // built from. The call below gets a non-empty list, as evaluateError() yields one value even
    // without pairs, so the recursion ends after one step.
    m_pendingErrors = evaluated;
    return penalize(value, evaluated);
  }
  return value * ErrorFunction::errorsToMultPenalty(errors, {m_defaultLandmarkRange});
}

// While attached, the result is the error of the registration's latest evaluation, not necessarily
// of the present pose. Detached, pending errors are discarded first so that the landmarks are
// measured now.
std::vector<double> SweepPointCorrAlgorithm::computeErrors() {
  if (registrationAlgorithm() && !m_lastErrors.empty())
    return m_lastErrors;
  m_pendingErrors.clear();
  std::vector<double> errors;
  evaluateError(errors);
  return errors;
}

void SweepPointCorrAlgorithm::setPerLandmarkRange(int index, double range) {
  if (index < 0) {
    Log::logf(Log::Warning, logCategory, "Could not set range for landmark {}, invalid index", index);
    return;
  }
  if (range < 0.0) {
    Log::warning(logCategory, "Negative landmark range provided, ignoring");
    return;
  }
  // Gaps are filled with 0, meaning no range of its own: setting index 2 to 5 mm on an empty list
  // gives 0, 0, 5. Setting a range to 0 returns that landmark to the default.
  if (m_perLandmarkRanges.size() < size_t(index) + 1)
    m_perLandmarkRanges.resize(size_t(index) + 1, 0.0);
  m_perLandmarkRanges[size_t(index)] = range;
}

double SweepPointCorrAlgorithm::perLandmarkRange(int index) const {
  if (index < 0 || size_t(index) >= m_perLandmarkRanges.size())
    return 0.0;
  return m_perLandmarkRanges[size_t(index)];
}

void SweepPointCorrAlgorithm::setRegistrationAlgorithm(Algorithm* algorithm) {
  // A registration this object leaves must not keep it as its penalty.
  if (m_consumer && isPenaltyOf(m_consumer))
    m_consumer->setPenalty(nullptr);
  // Replaced only after the former consumer was released above, since the old pointer is needed
  // for that. An algorithm that takes no penalties is still remembered, with a null m_consumer.
  m_registration = algorithm;
  m_consumer = dynamic_cast<PenaltyConsumer*>(algorithm);
  if (m_consumer)
    m_consumer->setPenalty(this);
}

Algorithm* SweepPointCorrAlgorithm::registrationAlgorithm() const {
  if (!m_registration)
    return nullptr;
  // A registration taking penalties is known alive only while it still holds this one.
  if (m_consumer && !isPenaltyOf(m_consumer))
    return nullptr;
  return m_registration;
}

// Only stored; it takes effect the next time compute() places the sweep.
void SweepPointCorrAlgorithm::setViewMatrix(bool use, const Eigen::Matrix4d& matrix) {
  m_useViewMatrix = use;
  m_viewMatrix = matrix;
}

// -- panels ------------------------------------------------------------------------------------

void SweepPointCorrAlgorithm::pointCorrResidual(const PointCorrespondences& correspondences, double& residual,
                                                int& collinearity) {
  // Both outputs are set first, so each early return below leaves defined values.
  residual = 0.0;
  collinearity = 0;
  correspondences.fitRigid(nullptr, &residual);
  std::vector<Eigen::Vector3d> points = correspondences.pointHandler(0)->selectedPoints();
  // A single non-finite landmark would spoil the line fit and the mean distance alike.
  points.erase(std::remove_if(points.begin(), points.end(), [](const Eigen::Vector3d& p) { return !p.allFinite(); }),
               points.end());
  const size_t k = points.size();
  if (k < 2)
    return;
  Eigen::Vector3d centre, direction;
  const double lineError = Geometry::fitLine(points, centre, direction);
  double sum = 0.0;
  for (size_t i = 0; i < k; ++i)
    for (size_t j = i + 1; j < k; ++j)
      sum += (points[i] - points[j]).norm();
  // k points form k(k-1)/2 pairs, so four landmarks are averaged over six distances.
  const double meanDistance = sum / double((k - 1) * k / 2);
  // Landmarks on one spot have no spread to compare the line error with.
  if (!(meanDistance > 0.0) || !std::isfinite(lineError))
    return;
  // Relating the line error to the mean distance makes the score independent of scale: 2 mm
  // against 40 mm gives 15. The cap is reached at a third of the mean distance, and applying it
  // before the conversion keeps the number within int.
  collinearity = int(std::min(std::trunc(lineError * 300.0 / meanDistance + 0.5), 100.0));
}

bool SweepPointCorrAlgorithm::computeSweepMotion(SweepMotion* motion) {
  if (!motion)
    return false;
  // Points are matched by index and need not be selected; surplus points on either side are left
  // out.
  const size_t k = std::min(m_sweepPoints->size(), m_volumePoints->size());
  if (k < 2 || motion->addMotion)
    return false;
  std::vector<double> parameters;
  motion->parameters(parameters);
  // Only a motion still at zero is seeded, so values already set are not overwritten.
  if (parameters.size() != 2 || parameters[0] != 0.0 || parameters[1] != 0.0)
    return false;
  // Finds the pairs on the lowest and highest frames, which need not be the first and last in the
  // list. With frames 3, 10, 7, 10 the loop picks indices 0 and 1; the check after it then prefers
  // index 3, the final pair on the same highest frame.
  size_t first = 0, last = 0;
  for (size_t i = 1; i < k; ++i) {
    if (m_sweepPoints->imagePoint(i).frame < m_sweepPoints->imagePoint(first).frame)
      first = i;
    if (m_sweepPoints->imagePoint(i).frame > m_sweepPoints->imagePoint(last).frame)
      last = i;
  }
  if (m_sweepPoints->imagePoint(k - 1).frame == m_sweepPoints->imagePoint(last).frame)
    last = k - 1;
  const int span = m_sweepPoints->imagePoint(last).frame - m_sweepPoints->imagePoint(first).frame;
  // Also protects the division by `span` below.
  if (span < 1)
    return false;
  const double inPlane =
      (m_sweepPoints->imagePoint(last).position.head<2>() - m_sweepPoints->imagePoint(first).position.head<2>()).norm();
  const Eigen::Vector3d along = m_volumePoints->worldPoint(last) - m_volumePoints->worldPoint(first);
  const double spatial = along.norm();
  // Landmarks further apart in the frame than in the volume leave no travel out of the plane.
  if (!std::isfinite(inPlane) || !std::isfinite(spatial) || inPlane > spatial)
    return false;
  // Pythagoras: landmarks 50 mm apart in the volume and 30 mm apart within the frame leave 40 mm
  // of travel out of the plane. The sign follows the world z direction from the first landmark to
  // the last.
  double travel = std::sqrt(spatial * spatial - inPlane * inPlane);
  if (!(along.z() > 0.0))
    travel = -travel;
  // Scales the travel between the two frames up to the whole sweep: 40 mm over 50 frame steps of a
  // 101-frame sweep becomes 80 mm.
  parameters[0] = travel * double(m_sweep.size() - 1) / double(span);
  motion->setParameters(parameters);
  Log::info(logCategory, "Initialized sweep motion from landmarks");
  return true;
}

std::string SweepPointCorrAlgorithm::inputsChanged() const {
  // Matches compute(), which ends with only one of the two poses changed, depending on usIsMoving.
  return usIsMoving ? "the pose of the sweep" : "the pose of the volume";
}

}  // namespace Velkaron::US
