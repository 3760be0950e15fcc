#include "sdk/reg/RegistrationReport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"

#include <fmt/format.h>

#include <atomic>

namespace Velkaron {

namespace {

std::atomic<bool> implausibleError{false};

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

RegistrationReport::RegistrationReport(std::string category, std::string title, const Eigen::Matrix4d& before)
  : m_category(std::move(category)),
    m_title(std::move(title)),
    m_before(before),
    m_start(std::chrono::steady_clock::now()) {}

void RegistrationReport::setMeasure(std::string name, std::optional<double> before, std::optional<double> after) {
  m_measure = std::move(name);
  m_measureBefore = before;
  m_measureAfter = after;
}

void RegistrationReport::change(const Eigen::Matrix4d& before, const Eigen::Matrix4d& after, double& translation,
                                double& rotation) {
  Pose::distance(before, after, translation, rotation, nullptr, false);
}

bool RegistrationReport::plausible(double translation, double rotation) {
  return translation <= kPlausibleTranslation && rotation <= kPlausibleRotation;
}

std::string RegistrationReport::text(const Eigen::Matrix4d& after) const {
  double translation = 0.0, rotation = 0.0;
  change(m_before, after, translation, rotation);
  const Eigen::Vector3d shift = after.block<3, 1>(0, 3) - m_before.block<3, 1>(0, 3);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  std::string text = fmt::format("{} result{}: moved {:.2f} mm ({:.2f}, {:.2f}, {:.2f}) and {:.2f} degrees", m_title,
                                 m_moved.empty() ? "" : " (" + m_moved + ")", translation, shift.x(), shift.y(),
                                 shift.z(), rotation);
  if (!m_measure.empty())
    text += fmt::format("; {} {} -> {}", m_measure, valueText(m_measureBefore), valueText(m_measureAfter));
  if (m_evaluations >= 0)
    text += fmt::format("; {} evaluations", m_evaluations);
  text += fmt::format("; {:.1f} s", seconds);
  text += "\n  change of pose (world):" + matrixRows(after * m_before.inverse());
  return text;
}

bool RegistrationReport::log(const Eigen::Matrix4d& after) const {
  Log::info(m_category, text(after));
  double translation = 0.0, rotation = 0.0;
  change(m_before, after, translation, rotation);
  if (plausible(translation, rotation))
    return true;
  const std::string message =
      fmt::format("{} moved the data by {:.1f} mm and {:.1f} degrees, beyond the plausibility bound of {:g} mm / {:g} "
                  "degrees: check the result before using it",
                  m_title, translation, rotation, kPlausibleTranslation, kPlausibleRotation);
  Velkaron::Log::log(implausibleIsError() ? Log::Error : Log::Warning, m_category, message);
  return false;
}

void RegistrationReport::setImplausibleIsError(bool error) { implausibleError = error; }

bool RegistrationReport::implausibleIsError() { return implausibleError; }

}  // namespace Velkaron
