/*
 * Spreads one rigid motion over the frames of a sweep and can recover it from recorded poses. The
 * parameter list and m_motionType must agree, because the type decides at which index shift and
 * rotation are read; setParameters(), setMotionType() and fitMatrices() therefore set both.
 * defineMotion() works out a start and an end pose and leaves the frames between them to
 * rigidMotion(). fitMatrices() returns a base pose for which base * motion meets the first and the
 * last given pose.
 */
#include "us/motion/SimpleMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace Velkaron::US {

namespace {

constexpr const char* kSimpleMotionLogCategory = "SimpleMotionModel";

// The rigid pose turning by `angle` (radians) about `axis` and moving by `translation`.
Eigen::Matrix4d rigidFromAxisAngle(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& translation) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis).toRotationMatrix();
  m.topRightCorner<3, 1>() = translation;
  return m;
}

}  // namespace

SimpleMotionModel::SimpleMotionModel(int numFrames) : MotionTrajectoryModel(numFrames) {
  MotionTrajectoryModel::setParameters(std::vector<double>(6, 0.0));
}

void SimpleMotionModel::configure(const Properties* p) {
  if (!p)
    return;
  MotionTrajectoryModel::configure(p);
  // Handing the list back to setParameters() makes m_motionType follow the number of values just
  // read.
  setParameters(parameterList());
  p->getParam("distributeSymmetrically", m_distributeSymmetrically);
}

void SimpleMotionModel::configuration(Properties* p) const {
  if (!p)
    return;
  MotionTrajectoryModel::configuration(p);
  p->setParam("distributeSymmetrically", m_distributeSymmetrically);
}

void SimpleMotionModel::setParameters(const std::vector<double>& values) {
  if (values.size() != 2 && values.size() < 6) {
    Log::logf(Log::Warning, kSimpleMotionLogCategory, "{} parameters were passed to setParameters; ignoring",
              values.size());
    return;
  }
  m_motionType = values.size() == 2 ? SimpleMotionType::ShiftRotation : SimpleMotionType::SixParameters;
  MotionTrajectoryModel::setParameters(values);
}

void SimpleMotionModel::setMotionType(SimpleMotionType type) {
  if (type == m_motionType)
    return;
  // The braces are evaluated before the assignment, so the old entries can still be read. The
  // values 1 to 6 become (3, 4), and going back gives (0, 0, 3, 4, 0, 0).
  if (type == SimpleMotionType::SixParameters)
    parameterList() = {0.0, 0.0, parameterOrZero(0), parameterOrZero(1), 0.0, 0.0};
  else
    parameterList() = {parameterOrZero(2), parameterOrZero(3)};
  m_motionType = type;
}

double SimpleMotionModel::parameterOrZero(size_t i) const {
  return i < parameterList().size() ? parameterList()[i] : 0.0;
}

double SimpleMotionModel::shift() const {
  return parameterOrZero(m_motionType == SimpleMotionType::SixParameters ? 2 : 0);
}

double SimpleMotionModel::rotation() const {
  return parameterOrZero(m_motionType == SimpleMotionType::SixParameters ? 3 : 1);
}

std::vector<Eigen::Matrix4d> SimpleMotionModel::defineMotion() const {
  Eigen::Vector3d t = Eigen::Vector3d::Zero(), r = Eigen::Vector3d::Zero();
  if (m_motionType == SimpleMotionType::SixParameters) {
    t = {parameterOrZero(0), parameterOrZero(1), parameterOrZero(2)};
    r = {parameterOrZero(3), parameterOrZero(4), parameterOrZero(5)};
  } else if (m_motionType == SimpleMotionType::ShiftRotation) {
    t = {0.0, 0.0, parameterOrZero(0)};
    r = {parameterOrZero(1), 0.0, 0.0};
  }
  Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d end = Pose::eulerToMat(t, r);
  if (m_distributeSymmetrically) {
    // Holds the whole rotation; the halving happens below. Axis and angle are used because halved
    // Euler angles do not in general make half the rotation. A turn of 20 degrees with a shift of
    // 30 runs from -10 and -15 to 10 and 15.
    const Eigen::AngleAxisd half(Pose::eulerToMat(r));
    start = rigidFromAxisAngle(half.axis(), -half.angle() / 2, -t / 2);
    end = rigidFromAxisAngle(half.axis(), half.angle() / 2, t / 2);
  }
  return rigidMotion(start, end, 0, -1);
}

Eigen::Matrix4d SimpleMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) {
  if (matrices.empty()) {
    Log::error(kSimpleMotionLogCategory, "fitMatrices() was passed an empty vector!");
    return Eigen::Matrix4d::Zero();
  }
  if (matrices.size() == 1)
    Log::warning(kSimpleMotionLogCategory, "a single matrix was passed to fitMatrices(): the resulting motion will be null");
  const Eigen::Matrix4d& first = matrices.front();
  const Eigen::Matrix4d rel = first.inverse() * matrices.back();
  // The list is written directly, so the type has to be set along with it. The three angles serve
  // both distributions; the symmetric one replaces the translation further down.
  parameterList() = Pose::matToEuler(rel);
  m_motionType = SimpleMotionType::SixParameters;
  if (!m_distributeSymmetrically)
    return first;
  // The symmetric motion runs from H^-1 to H about the base pose first * H, with H half of
  // rel; its translation parameters are the ones that give H's translation once halved.
  const Eigen::AngleAxisd whole(Eigen::Matrix3d(rel.topLeftCorner<3, 3>()));
  const Eigen::Vector3d t = rel.topRightCorner<3, 1>();
  const Eigen::Matrix4d halfway = rigidFromAxisAngle(whole.axis(), whole.angle() / 2, t / 2);
  const Eigen::Matrix3d halfRotation = halfway.topLeftCorner<3, 3>();
  // For a quarter turn about z with t = (10, 0, 0), the half turn of 45 degrees gives about (7.07,
  // -7.07, 0). Then base * end moves by (5, 0, 0) + (5, 0, 0) = t relative to the first pose, and
  // base * start cancels to the first pose itself.
  const Eigen::Vector3d translation = halfRotation.transpose() * t;
  for (int i = 0; i < 3; ++i)
    parameterList()[static_cast<size_t>(i)] = translation[i];
  return first * halfway;
}

}  // namespace Velkaron::US
