/*
 * Interpolates a motion between control points that are added one at a time at either end.
 * fitMatrices() has to come first: it places two points on the ends of the selection and stores
 * the given poses relative to the first selected one, and addPiece() later takes its new poses
 * from that store. The parameter list holds six values per control point in frame order, while
 * m_activePiece tells which two neighbouring points the parameter interface reaches.
 * defineMotion() reads the poses from the list and the frames from the control points.
 */
#include "us/motion/PiecewiseMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/reg/MotionModel.h"

#include <Eigen/LU>

#include <algorithm>

namespace Velkaron::US {

PiecewiseMotionModel::PiecewiseMotionModel(int numFrames) : MotionTrajectoryModel(numFrames) {}

PiecewiseMotionModel::~PiecewiseMotionModel() = default;

int PiecewiseMotionModel::numberOfParameters() const {
  if (m_exposeAllParameters)
    return static_cast<int>(parameterList().size());
  return m_controlPoints.empty() ? 0 : 12;
}

std::vector<double> PiecewiseMotionModel::parameters() const {
  const std::vector<double>& list = parameterList();
  if (m_exposeAllParameters)
    return list;
  if (m_controlPoints.empty())
    return {};
  const size_t count = std::min<size_t>(12, list.size());
  // The active piece lies at one end of the list. With three points, 18 values and active piece 1,
  // the last 12 start at index 6, the same offset that setParameters() computes.
  const auto first = m_activePiece == 0 ? list.begin() : list.end() - static_cast<std::ptrdiff_t>(count);
  return std::vector<double>(first, first + static_cast<std::ptrdiff_t>(count));
}

void PiecewiseMotionModel::setParameters(const std::vector<double>& values) {
  if (m_controlPoints.empty())
    return;
  if (m_exposeAllParameters) {
    MotionTrajectoryModel::setParameters(values);
    return;
  }
  std::vector<double>& list = parameterList();
  const size_t from = 6 * static_cast<size_t>(m_activePiece);
  // Surplus values are dropped, and a short input leaves the remaining entries as they were.
  for (size_t k = 0; k < values.size() && from + k < list.size(); ++k)
    list[from + k] = values[k];
}

Eigen::Matrix4d PiecewiseMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>& matrices) {
  if (matrices.empty()) {
    Log::error("", "The vector of matrices is empty!");
    return Eigen::Matrix4d::Identity();
  }
  if (m_selection.size() == 0) {
    Log::error("", "Cannot fit PiecewiseMotionModel with empty selection!");
    return Eigen::Matrix4d::Identity();
  }
  const int first = m_selection.firstSelected(), last = m_selection.lastSelected();
  if (last >= static_cast<int>(matrices.size()) || last >= numFrames()) {
    Log::logf(Log::Error, "", "Cannot fit PiecewiseMotionModel: the selection reaches frame {} of {} matrices", last,
              std::min(static_cast<int>(matrices.size()), numFrames()));
    return Eigen::Matrix4d::Identity();
  }
  const Eigen::Matrix4d base = matrices[static_cast<size_t>(first)];
  const Eigen::Matrix4d baseInverse = base.inverse();
  const Eigen::Matrix4d x = baseInverse * matrices[static_cast<size_t>(last)];
  // The first control point is the identity; its entries say so also after earlier pieces.
  parameterList() = Pose::matToEuler(Eigen::Matrix4d::Identity());
  const std::vector<double> lastValues = Pose::matToEuler(x);
  parameterList().insert(parameterList().end(), lastValues.begin(), lastValues.end());
  m_controlPoints = {{first, Eigen::Matrix4d::Identity()}, {last, x}};
  m_activePiece = 0;
  // Poses of all frames are kept, not just the selected ones, because addPiece() can reach beyond
  // the selection fitted here.
  m_fittedMatrices.clear();
  for (const Eigen::Matrix4d& m : matrices)
    m_fittedMatrices.push_back(baseInverse * m);
  return base;
}

Eigen::Matrix4d PiecewiseMotionModel::newControlPointMatrix(int frame, bool backwards) const {
  if (frame >= 0 && frame < static_cast<int>(m_fittedMatrices.size()))
    return m_fittedMatrices[static_cast<size_t>(frame)];
  Log::error("", "THis should not be used!!");
  // Repeat the step between the two outermost control points.
  const size_t count = m_controlPoints.size();
  const Eigen::Matrix4d& outer = backwards ? m_controlPoints[0].second : m_controlPoints[count - 1].second;
  const Eigen::Matrix4d& inner = backwards ? m_controlPoints[1].second : m_controlPoints[count - 2].second;
  // For plain shifts of 2 and 5 this gives 5 - 2 + 5 = 8.
  return outer * inner.inverse() * outer;
}

bool PiecewiseMotionModel::addPiece(const Selection& selection, int a) {
  if (m_controlPoints.empty()) {
    Log::warning("", "There are no control points yet.");
    return false;
  }
  const bool backwards = a < 0;
  int frame = 0;
  if (backwards) {
    if (m_controlPoints.front().first == selection.firstSelected())
      return false;
    // With points at frames 10 and 20, a = -5 and a selection starting at 7, the new point lands
    // on 7 rather than 5.
    frame = std::max(m_controlPoints.front().first + a, selection.firstSelected());
  } else {
    if (a >= 1 && m_controlPoints.back().first == selection.range() - 1)
      return false;
    frame = std::min(m_controlPoints.back().first + a, selection.lastSelected());
  }
  // A selection that does not reach beyond the control points leaves nothing to add.
  if (backwards ? frame >= m_controlPoints.front().first : frame <= m_controlPoints.back().first)
    return false;
  // Worked out before the new point goes in, since the fallback uses the present outermost points.
  const Eigen::Matrix4d matrix = newControlPointMatrix(frame, backwards);
  Selection piece;
  if (backwards) {
    m_controlPoints.insert(m_controlPoints.begin(), {frame, matrix});
    m_activePiece = 0;
    // The insertion moved the older points up by one; index 2 exists because a fit leaves two
    // points to start from. Points 7, 10 and 20 give the range 7 to 20, and a = -5 puts the focus
    // on 9.
    piece = Selection::fromFirstLastSkip(frame, m_controlPoints[2].first, 0);
  } else {
    m_controlPoints.emplace_back(frame, matrix);
    m_activePiece = static_cast<int>(m_controlPoints.size()) - 2;
    piece = Selection::fromFirstLastSkip(m_controlPoints[m_controlPoints.size() - 3].first, frame, 0);
  }
  // Half the reach into the pieces, kept inside them whichever way the piece was added.
  piece.setFocus(std::clamp(piece.firstSelected() + std::abs(a) / 2, piece.firstSelected(), piece.lastSelected()));
  // Rebuilt in frame order so that 6 * m_activePiece again leads to the active piece.
  std::vector<double>& list = parameterList();
  list.clear();
  for (const ControlPoint& point : m_controlPoints) {
    const std::vector<double> values = Pose::matToEuler(point.second);
    list.insert(list.end(), values.begin(), values.end());
  }
  m_selection = piece;
  return true;
}

std::vector<Eigen::Matrix4d> PiecewiseMotionModel::defineMotion() const {
  const auto n = static_cast<size_t>(std::max(0, numFrames()));
  std::vector<Eigen::Matrix4d> motion(n, Eigen::Matrix4d::Identity());
  if (m_controlPoints.empty())
    return motion;
  const int f0 = m_controlPoints.front().first, fK = m_controlPoints.back().first;
  const int span = fK - f0;
  // The smooth model covers just the spanned frames: points at 10, 15 and 30 give 21 frames and
  // the positions 0, 0.25 and 1.
  MotionModel smooth(span + 1);
  smooth.numberOfControlPoints = static_cast<int>(m_controlPoints.size());
  smooth.firstPointHasParameters = true;
  smooth.lastPointHasParameters = true;
  std::vector<double> positions;
  for (const ControlPoint& point : m_controlPoints)
    positions.push_back(span > 0 ? static_cast<double>(point.first - f0) / span : 0.0);
  // A single-frame selection puts both points on one frame; the span is then 0 and there are no
  // distinct positions to set.
  if (span > 0)
    smooth.setControlPointPositions(positions);
  const std::vector<double>& list = parameterList();
  const std::vector<Eigen::Matrix4d> h = smooth.applyParameters(static_cast<int>(list.size()), list.data());
  for (size_t i = 0; i < n; ++i) {
    // With points from 10 to 30, frame 5 reads entry 0 and frame 40 reads entry 20.
    const int j = std::clamp(static_cast<int>(i) - f0, 0, span);
    motion[i] = h[static_cast<size_t>(j)];
  }
  return motion;
}

}  // namespace Velkaron::US
