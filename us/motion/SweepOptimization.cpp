/*
 * Turns an optimiser's offsets into sweep state. defineReferenceState() snapshots the
 * registration, calibration, temporal offset, image size and parameter lists into the ref members;
 * the apply operations combine that snapshot with the offsets and write the result to the sweep,
 * its tracking, the moving data, the motion or the deformation. They leave the snapshot untouched,
 * so a second call starts from the same base values and not from the first result. An operation
 * that cannot run logs an error, changes nothing and returns false.
 */
#include "us/motion/SweepOptimization.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/geometry/FrameGeometry.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

#include <memory>

namespace Velkaron::US {

namespace {

constexpr const char* kSweepOptimizationCategory = "SweepOptimization";

void logOptimizationError(const char* message) { Log::error(kSweepOptimizationCategory, message); }

// Null when the sweep has no deformation or one of another kind, so callers test the result; they
// do not own it.
ParametricDeformation* parametricDeformationOf(const UltrasoundSweep& sweep) {
  return dynamic_cast<ParametricDeformation*>(sweep.deformation(-1).get());
}

/// The frame geometry's local-fan-to-image map in image millimetres.
Eigen::Matrix4d probeTipTransformation(const FrameGeometry& geometry) {
  return geometry.convertTo(CoordinateSystem::Image)->transformation();
}

/// That map for the sweep's frames scaled to `size` (mm): the pixel geometry with the
/// spacing the frames have at that size.
Eigen::Matrix4d probeTipAtSize(const UltrasoundSweep& sweep, const Eigen::Vector2d& size) {
  std::unique_ptr<FrameGeometry> geometry = sweep.frameGeometry(CoordinateSystem::Pixels);
  ImageDescriptor desc = geometry->imgDesc();
  Eigen::Vector3d spacing = desc.spacing();
  // The pixel count stays fixed, so spacing follows size: for a sweep now 50 wide, asked about at
  // 40, the x spacing is multiplied by 40 / 50 = 0.8. The z spacing keeps its value.
  spacing.x() *= size.x() / sweep.sizeX();
  spacing.y() *= size.y() / sweep.sizeY();
  desc.setSpacing(spacing, desc.isMetric());
  geometry->setImgDesc(desc);
  return probeTipTransformation(*geometry);
}

/// The pose with translation and angles of `reference` plus the six values of p.
Eigen::Matrix4d offsetPose(const Eigen::Matrix4d& reference, const double* p) {
  // The offsets are added to the Euler angles one by one, not composed as a second rotation: an
  // angle of 10 with an offset of 5 becomes 15 whatever the other two are.
  Eigen::Vector3d t, angles;
  Pose::matToEuler(reference, t, angles);
  return Pose::eulerToMat(t + Eigen::Vector3d(p[0], p[1], p[2]), angles + Eigen::Vector3d(p[3], p[4], p[5]));
}

}  // namespace

// Neither motion nor moving data is set yet, so this first reference takes the registration from
// the tracking and leaves refMotionParameters empty. The sweep is not owned and has to stay alive
// while operations are called.
SweepOptimization::SweepOptimization(UltrasoundSweep* s) : sweep(s) { defineReferenceState(); }

SweepOptimization::~SweepOptimization() = default;

void SweepOptimization::defineReferenceState() {
  TrackingSequence* tracking = sweep ? sweep->tracking(-1) : nullptr;
  if (!tracking) {
    logOptimizationError("Ultrasound sweep or tracking sequence not available.");
    return;
  }
  refRegistration = movingData ? movingData->matrix() : tracking->registration();
  refCalibration = tracking->calibration();
  refTemporalOffset = tracking->temporalOffset();
  refSizeX = sweep->sizeX();
  refSizeY = sweep->sizeY();
  // With 6 frames the middle one is index 3. An empty sweep has no frame to ask, so the identity
  // is used and changes then act about the origin.
  refCenterFrameMatrix = sweep->size() > 0 ? sweep->matrix(sweep->size() / 2) : Eigen::Matrix4d::Identity();
  referenceDefined = true;
  if (motionPtr)
    motionPtr->parameters(refMotionParameters);
  if (ParametricDeformation* deformation = parametricDeformationOf(*sweep))
    deformation->parameters(refDeformationParameters);
}

bool SweepOptimization::checkSweep() const {
  if (sweep)
    return true;
  logOptimizationError("No sweep is defined.");
  return false;
}

bool SweepOptimization::applyRegistrationPars(const double* p, const double* q) {
  if (!checkSweep())
    return false;
  Eigen::Matrix4d change = Eigen::Matrix4d::Identity();
  if (p)
    change = Pose::eulerToMat(Eigen::Vector3d(p[0], p[1], p[2]), Eigen::Vector3d(p[3], p[4], p[5]));
  // Read from right to left, a point is scaled first, then sheared, then rotated and translated.
  if (q)
    change = change * Pose::shearMat(q[3], q[4], q[5]) * Pose::scaleMat(Eigen::Vector3d(q[0], q[1], q[2]), false);
  // Conjugating with the middle frame's pose expresses the change in that frame's axes: a pure
  // rotation leaves the frame's origin in place, where otherwise it would swing about the world
  // origin.
  if (referenceDefined)
    change = refCenterFrameMatrix * change * refCenterFrameMatrix.inverse();
  if (movingData)
    movingData->setMatrix(refRegistration * change);
  else
    sweep->setRegistration(change * refRegistration);
  return true;
}

bool SweepOptimization::applyCalibrationPars(const double* p) {
  if (!checkSweep())
    return false;
  TrackingSequence* tracking = sweep->tracking(-1);
  if (!tracking) {
    logOptimizationError("Ultrasound sweep or tracking sequence not available.");
    return false;
  }
  if (!optRelativeToProbeTipFlag) {
    tracking->setCalibration(offsetPose(refCalibration, p));
    return true;
  }
  // The tip where it is at the reference size, so that the result does not depend on the
  // size an earlier evaluation left; the size operation then moves it to the new size.
  const Eigen::Matrix4d tip = probeTipAtSize(*sweep, Eigen::Vector2d(refSizeX, refSizeY));
  // The new calibration times the tip equals the offset pose, so the angles turn the image about
  // the tip and only p[0] to p[2] shift it. With p all zero the tip cancels against its inverse
  // and refCalibration comes back.
  tracking->setCalibration(offsetPose(refCalibration * tip, p) * tip.inverse());
  return true;
}

bool SweepOptimization::applyTemporalOffsetPar(const double* p, double scale) {
  if (!checkSweep())
    return false;
  TrackingSequence* tracking = sweep->tracking(-1);
  if (!tracking) {
    logOptimizationError("Ultrasound sweep or tracking sequence not available.");
    return false;
  }
  tracking->setTemporalOffset(p[0] * scale + refTemporalOffset);
  return true;
}

bool SweepOptimization::applyImageSizePars(const double* p, double scale) {
  if (!checkSweep())
    return false;
  sweep->setSize(refSizeX + p[0] * scale, refSizeY + p[1] * scale, false);
  if (optRelativeToProbeTipFlag)
    restorePositionOfProbeTipAfterSizeChange(sweep, Eigen::Vector2d(refSizeX, refSizeY));
  return true;
}

bool SweepOptimization::offsetList(const std::vector<double>& reference, int n, const double* p, bool available,
                                   const char* missingMessage, const char* countMessage, std::vector<double>& out) {
  if (!available || reference.empty()) {
    logOptimizationError(missingMessage);
    return false;
  }
  if (n != static_cast<int>(reference.size())) {
    logOptimizationError(countMessage);
    return false;
  }
  // Working on a copy keeps the reference intact for the next evaluation: {1, 2} with p = {0.5,
  // -1} yields {1.5, 1} however often this runs. The failing paths above leave out as it was.
  out = reference;
  for (int i = 0; i < n; ++i)
    out[static_cast<size_t>(i)] += p[i];
  return true;
}

bool SweepOptimization::applyMotionPars(int n, const double* p) {
  if (!checkSweep())
    return false;
  std::vector<double> values;
  if (!offsetList(refMotionParameters, n, p, motionPtr != nullptr,
                  "Sweep motion or initial motion parameters not available.",
                  "Number of parameters doesn't match number of initial motion parameters.", values))
    return false;
  motionPtr->setParameters(values);
  return true;
}

bool SweepOptimization::applyDeformationPars(int n, const double* p) {
  if (!checkSweep())
    return false;
  ParametricDeformation* deformation = parametricDeformationOf(*sweep);
  std::vector<double> values;
  if (!offsetList(refDeformationParameters, n, p, deformation != nullptr,
                  "Parametric deformation or initial deformation parameters not available.",
                  "Number of parameters doesn't match number of initial deformation parameters.", values))
    return false;
  deformation->setParameters(values);
  return true;
}

void SweepOptimization::restorePositionOfProbeTipAfterSizeChange(UltrasoundSweep* sweep, const Eigen::Vector2d& oldSize) {
  if (!sweep || !sweep->tracking(-1))
    return;
  const double a = sweep->sizeX();
  const double b = sweep->sizeY();
  if (a == oldSize.x() && b == oldSize.y())
    return;
  const Eigen::Matrix4d before = probeTipAtSize(*sweep, oldSize);
  const Eigen::Matrix4d now = probeTipTransformation(sweep->frameGeometry());
  TrackingSequence* tracking = sweep->tracking(-1);
  // Solves new calibration * now = old calibration * before, which holds the tip's pose fixed
  // while the image is resized around it.
  tracking->setCalibration(tracking->calibration() * before * now.inverse());
}

}  // namespace Velkaron::US
