/*
 * Gives every frame its own six pose parameters, stored one frame after another in a single list.
 * The focus picks the frame whose six values parameters() and setParameters() exchange, while
 * defineMotion() turns the whole list into poses. In FramePose mode the parameters are the pose
 * itself; in the other modes they are a correction to a fitted pose, expressed in a reference
 * frame. Those modes therefore need fitMatrices() to run first, under the mode that will be used.
 */
#include "us/motion/EveryFrameModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>

namespace Velkaron::US {

namespace {

constexpr const char* kEveryFrameLogCategory = "EveryFrameModel";

// A zero vector comes back as zero, so callers can still test the length to detect a missing
// direction.
Eigen::Vector3d normalisedIfLong(const Eigen::Vector3d& v) { return v.norm() > 0.0 ? v.normalized() : v; }

}  // namespace

EveryFrameModel::EveryFrameModel(int numFrames, int focus) : MotionTrajectoryModel(numFrames), m_focus(focus) {
  // Calls the base version on purpose: this class's own setParameters() only overwrites existing
  // entries and would leave the list empty.
  MotionTrajectoryModel::setParameters(std::vector<double>(6 * static_cast<size_t>(std::max(0, numFrames)), 0.0));
}

EveryFrameModel::~EveryFrameModel() = default;

void EveryFrameModel::setFocus(int frame) { m_focus = std::clamp(frame, 0, std::max(0, numFrames() - 1)); }

std::vector<double> EveryFrameModel::parameters() const {
  const std::vector<double>& list = parameterList();
  // Focus 2 covers entries 12 to 17. The constructor stores the focus unclamped, hence the guards
  // here against negative and too large values.
  const size_t from = 6 * static_cast<size_t>(std::max(0, m_focus));
  if (from >= list.size())
    return {};
  return std::vector<double>(list.begin() + static_cast<std::ptrdiff_t>(from),
                             list.begin() + static_cast<std::ptrdiff_t>(std::min(from + 6, list.size())));
}

// The list never grows: values past its end are dropped. More than six values run on into the
// following frames, so 12 values at focus 0 set frames 0 and 1.
void EveryFrameModel::setParameters(const std::vector<double>& values) {
  std::vector<double>& list = parameterList();
  const size_t from = 6 * static_cast<size_t>(std::max(0, m_focus));
  for (size_t k = 0; k < values.size() && from + k < list.size(); ++k)
    list[from + k] = values[k];
}

void EveryFrameModel::setMatrix(const Eigen::Matrix4d& matrix, int i) {
  if (i < 0 || i >= numFrames())
    return;
  const std::vector<double> values = Pose::matToEuler(matrix);
  std::copy(values.begin(), values.end(), parameterList().begin() + 6 * static_cast<std::ptrdiff_t>(i));
}

Eigen::Matrix4d EveryFrameModel::matrix(int i) const {
  const size_t from = 6 * static_cast<size_t>(std::max(0, i));
  if (i < 0 || i >= numFrames() || from + 6 > parameterList().size())
    return Eigen::Matrix4d::Identity();
  const auto begin = parameterList().begin() + static_cast<std::ptrdiff_t>(from);
  return Pose::eulerToMat(std::vector<double>(begin, begin + 6));
}

std::vector<Eigen::Matrix4d> EveryFrameModel::defineMotion() const {
  const auto n = static_cast<size_t>(std::max(0, numFrames()));
  // A fit in FramePose mode leaves both lists empty, so switching the mode afterwards needs a new
  // fit.
  if (coordinateMode != FramePose && (m_referenceFrames.size() < n || m_fittedMatrices.size() < n)) {
    Log::error(kEveryFrameLogCategory,
               "Trying to use non-default CoordinateMode but the matrices data is insufficient. Please check if you "
               "call fitMatrices on model beforehand");
    return {};
  }
  std::vector<Eigen::Matrix4d> motion;
  motion.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Eigen::Matrix4d e = matrix(static_cast<int>(i));
    if (coordinateMode == FramePose) {
      motion.push_back(e);
      continue;
    }
    const Eigen::Matrix4d& a = m_referenceFrames[i];
    // The correction e acts along the axes of a: a shift of 1 in z moves the fitted pose by 1
    // along a's third column. An identity e gives back the fitted pose, and where a is the fitted
    // pose itself the product reduces to a * e.
    motion.push_back(a * e * a.inverse() * m_fittedMatrices[i]);
  }
  return motion;
}

Eigen::Matrix4d EveryFrameModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) {
  const int n = numFrames();
  // Returns before anything is cleared, so a list that is too short leaves the previous fit
  // intact.
  if (static_cast<int>(matrices.size()) < n) {
    Log::logf(Log::Error, kEveryFrameLogCategory, "fitMatrices() needs one matrix per frame: {} given for {} frames",
              matrices.size(), n);
    return Eigen::Matrix4d::Identity();
  }
  m_referenceFrames.clear();
  m_fittedMatrices.clear();
  for (int i = 0; i < n; ++i) {
    const Eigen::Matrix4d& m = matrices[static_cast<size_t>(i)];
    if (coordinateMode == FramePose) {
      setMatrix(m, i);
      continue;
    }
    m_referenceFrames.push_back(coordinateMode == FrameCoordinates ? m : trajectoryFrame(matrices, i));
    // The fitted pose is kept separately, so the correction restarts at identity and
    // defineMotion() reproduces the input right after a fit.
    setMatrix(Eigen::Matrix4d::Identity(), i);
    m_fittedMatrices.push_back(m);
  }
  return Eigen::Matrix4d::Identity();
}

Eigen::Matrix4d EveryFrameModel::trajectoryFrame(const std::vector<Eigen::Matrix4d>& matrices, int i) const {
  const int n = std::min(numFrames(), static_cast<int>(matrices.size()));
  const int k = std::max(0, averageInterval);
  auto position = [&](int j) { return Eigen::Vector3d(matrices[static_cast<size_t>(j)].topRightCorner<3, 1>()); };
  auto imageY = [&](int j) { return Eigen::Vector3d(matrices[static_cast<size_t>(j)].block<3, 1>(0, 1)); };
  // The window of 2k + 1 frames around i, moved inwards at the ends of the sweep.
  const int lo = std::max(0, std::min(n - 2 * k - 1, i - k));
  const int hi = std::min(lo + 2 * k, n - 1);
  const Eigen::Vector3d travel = position(hi) - position(lo);
  // Fewer than three frames or no travel give no direction: keep the frame's own coordinates.
  if (hi - lo < 2 || !(travel.norm() > 0.0))
    return matrices[static_cast<size_t>(i)];
  const Eigen::Vector3d d = travel.normalized();
  Eigen::Vector3d u = Eigen::Vector3d::Zero();
  for (int j = lo + 1; j <= hi - 1; ++j)
    u += imageY(j - 1) + imageY(j);
  u = normalisedIfLong(u);
  // Removes the part of u along the travel, making the axes perpendicular. With d = (0, 0, 1), u =
  // (0, 0.8, 0.6) becomes (0, 1, 0), and u x d then gives (1, 0, 0), a right-handed set.
  u = normalisedIfLong(u - d.dot(u) * d);
  if (!(u.norm() > 0.0))  // image y along the travel: no plane to turn in
    return matrices[static_cast<size_t>(i)];
  Eigen::Matrix4d frame = Eigen::Matrix4d::Identity();
  frame.block<3, 1>(0, 0) = u.cross(d);
  frame.block<3, 1>(0, 1) = u;
  frame.block<3, 1>(0, 2) = d;
  // The origin is the frame's own position, not the window's mean, so a rotation correction turns
  // about that frame's origin.
  frame.block<3, 1>(0, 3) = position(i);
  return frame;
}

}  // namespace Velkaron::US
