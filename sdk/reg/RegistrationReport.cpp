#include "sdk/reg/RegistrationReport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <algorithm>

namespace Velkaron {

namespace {

std::string matrixRows(const Eigen::Matrix4d& m) {
  std::string text;
  for (int r = 0; r < 4; ++r)
    text += fmt::format("\n    {:11.5f} {:11.5f} {:11.5f} {:11.4f}", m(r, 0), m(r, 1), m(r, 2), m(r, 3));
  return text;
}

std::string valueText(const std::optional<double>& value) {
  return value ? fmt::format("{:.5g}", *value) : std::string("-");
}

}  // namespace

bool RegistrationReport::Movement::plausible() const {
  return meanDisplacement <= kPlausibleTranslation && largestRotation <= kPlausibleRotation;
}

RegistrationReport::RegistrationReport(std::string category, std::string title, const SharedImageSet& moved)
  : m_category(std::move(category)),
    m_title(std::move(title)),
    m_set(moved),
    m_framesBefore(framePoses(moved)),
    m_focusBefore(moved.matrix(-1)),
    m_start(std::chrono::steady_clock::now()) {}

void RegistrationReport::setMeasure(std::string name, std::optional<double> before, std::optional<double> after) {
  m_measure = std::move(name);
  m_measureBefore = before;
  m_measureAfter = after;
}

std::vector<Eigen::Matrix4d> RegistrationReport::framePoses(const SharedImageSet& set) {
  std::vector<Eigen::Matrix4d> poses;
  const int frames = std::max(set.size(), 1);  // an empty set still has a pose of its own
  poses.reserve(size_t(frames));
  for (int i = 0; i < frames; ++i)
    poses.push_back(set.size() > 0 ? set.matrix(i) : set.matrix(-1));
  return poses;
}

RegistrationReport::Movement RegistrationReport::movement(const std::vector<Eigen::Matrix4d>& before,
                                                          const std::vector<Eigen::Matrix4d>& after) {
  Movement movement;
  const size_t frames = std::min(before.size(), after.size());
  if (frames == 0)
    return movement;
  for (size_t i = 0; i < frames; ++i) {
    double translation = 0.0, rotation = 0.0;
    Pose::distance(before[i], after[i], translation, rotation, nullptr, false);
    movement.meanDisplacement += translation;
    movement.meanShift += after[i].block<3, 1>(0, 3) - before[i].block<3, 1>(0, 3);
    movement.largestRotation = std::max(movement.largestRotation, rotation);
  }
  movement.meanDisplacement /= double(frames);
  movement.meanShift /= double(frames);
  return movement;
}

RegistrationReport::Movement RegistrationReport::movement() const {
  return movement(m_framesBefore, framePoses(m_set));
}

std::string RegistrationReport::text() const {
  const Movement moved = movement();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  std::string text = fmt::format("{} result{}: moved {:.2f} mm ({:.2f}, {:.2f}, {:.2f}) and {:.2f} degrees", m_title,
                                 m_moved.empty() ? "" : " (" + m_moved + ")", moved.meanDisplacement,
                                 moved.meanShift.x(), moved.meanShift.y(), moved.meanShift.z(), moved.largestRotation);
  if (!m_measure.empty())
    text += fmt::format("; {} {} -> {}", m_measure, valueText(m_measureBefore), valueText(m_measureAfter));
  if (m_evaluations >= 0)
    text += fmt::format("; {} evaluations", m_evaluations);
  text += fmt::format("; {:.1f} s", seconds);
  if (!m_note.empty())
    text += "; " + m_note;
  text += "\n  change of pose (world):" + matrixRows(m_set.matrix(-1) * m_focusBefore.inverse());
  return text;
}

RegistrationReport::Result RegistrationReport::log() const {
  Result result{text(), movement(), true, {}};
  Log::info(m_category, result.text);
  result.plausible = result.movement.plausible();
  if (!result.plausible) {
    result.warning =
        fmt::format("{} moved the data by {:.1f} mm and {:.1f} degrees, beyond the plausibility bound of {:g} mm / {:g} "
                    "degrees: check the result before using it",
                    m_title, result.movement.meanDisplacement, result.movement.largestRotation,
                    kPlausibleTranslation, kPlausibleRotation);
    Log::warning(m_category, result.warning);
  }
  return result;
}

}  // namespace Velkaron
