/*
 * Keeps poses in a map ordered by frame and fills the frames between them in one forward pass. The
 * inherited parameter list holds a pending offset that effectiveMatrix adds to the focus keyframe
 * when poses are computed, while the map keeps the pose without it. An edit therefore runs
 * setFocus, then setParameters, then applyFocus to store the result.
 */
#include "us/motion/KeyframeMotionModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"

namespace Velkaron::US {

KeyframeMotionModel::KeyframeMotionModel(int numFrames) : MotionTrajectoryModel(numFrames) {
  MotionTrajectoryModel::setParameters(std::vector<double>(6, 0.0));
}

KeyframeMotionModel::~KeyframeMotionModel() = default;

// Blocks are merged into the present keyframes: an equal frame number replaces the pose, other
// keyframes stay, and a block lacking either key is skipped.
void KeyframeMotionModel::configure(const Properties* p) {
  if (!p)
    return;
  for (const Properties* block : p->subPropertiesAll("Keyframe")) {
    int frame = 0;
    Eigen::Matrix4d matrix;
    if (block->getParam("frame", frame) && block->getParam("matrix", matrix))
      m_keyframes[frame] = matrix;
  }
}

void KeyframeMotionModel::configuration(Properties* p) const {
  if (!p)
    return;
  for (const auto& [frame, matrix] : m_keyframes) {
    Properties* block = p->addSubProperties("Keyframe");
    block->setParam("frame", frame);
    block->setParam("matrix", matrix);
  }
}

void KeyframeMotionModel::addKeyframe(int frame, const Eigen::Matrix4d& matrix) { m_keyframes[frame] = matrix; }

void KeyframeMotionModel::removeKeyframe(int frame) { m_keyframes.erase(frame); }

bool KeyframeMotionModel::isKeyframe(int frame) const { return m_keyframes.count(frame) > 0; }

Eigen::Matrix4d KeyframeMotionModel::keyframeMatrix(int frame) const {
  const auto found = m_keyframes.find(frame);
  return found == m_keyframes.end() ? Eigen::Matrix4d::Identity() : found->second;
}

std::vector<int> KeyframeMotionModel::keyframes() const {
  std::vector<int> frames;
  for (const auto& entry : m_keyframes)
    frames.push_back(entry.first);
  return frames;
}

void KeyframeMotionModel::setFocus(int frame) {
  m_focus = frame;
  parameterList().assign(parameterList().size(), 0.0);
}

Eigen::Matrix4d KeyframeMotionModel::effectiveMatrix(int frame, const Eigen::Matrix4d& stored) const {
  if (frame == m_focus && parameterList().size() == 6)
    return stored * Pose::eulerToMat(parameterList());
  return stored;
}

void KeyframeMotionModel::applyFocus() {
  if (parameterList().size() != 6)
    return;
  const auto found = m_keyframes.find(m_focus);
  if (found == m_keyframes.end())
    return;
  // The pose is stored before the offset is cleared; an offset left in place would act a second
  // time in defineMotion.
  found->second = effectiveMatrix(m_focus, found->second);
  parameterList().assign(6, 0.0);
}

std::vector<Eigen::Matrix4d> KeyframeMotionModel::defineMotion() const {
  const int n = std::max(0, numFrames());
  std::vector<Eigen::Matrix4d> motion(static_cast<size_t>(n), Eigen::Matrix4d::Identity());
  if (m_keyframes.empty())
    return motion;
  auto next = m_keyframes.begin();
  Eigen::Matrix4d nextMatrix = effectiveMatrix(next->first, next->second);
  Eigen::Matrix4d prevMatrix = nextMatrix;
  int prevFrame = 0, nextFrame = next->first;
  for (int i = 0; i < n; ++i) {
    // At a keyframe the interval moves on to the next one. After the last keyframe nextMatrix
    // stays equal to prevMatrix, which holds that pose to the end.
    if (i == nextFrame && i < n - 1) {
      prevMatrix = nextMatrix;
      prevFrame = i;
      if (next != m_keyframes.end())
        ++next;
      if (next != m_keyframes.end()) {
        nextMatrix = effectiveMatrix(next->first, next->second);
        nextFrame = next->first;
      } else {
        nextFrame = n - 1;
      }
    }
    // Equal ends also cover the frames before the first keyframe, and keep a one-frame sweep with
    // a keyframe at 0 from dividing 0 by 0.
    if (prevMatrix == nextMatrix) {
      motion[static_cast<size_t>(i)] = prevMatrix;
      continue;
    }
    // With keyframes at 10 and 20, frame 15 gets t = 0.5.
    const double t = static_cast<double>(i - prevFrame) / (nextFrame - prevFrame);
    motion[static_cast<size_t>(i)] =
        Pose::interpolate(Pose::TransformationConvention::SecondToFirst, prevMatrix, nextMatrix, t, -1.0);
  }
  return motion;
}

Eigen::Matrix4d KeyframeMotionModel::fitMatrices(const std::vector<Eigen::Matrix4d>&) {
  Log::warning("", "KeyframeMotionModel::fitMatrices() is not implemented");
  return Eigen::Matrix4d::Identity();
}

}  // namespace Velkaron::US
