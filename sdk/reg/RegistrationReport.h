#pragma once

#include "sdk/reg/RegExport.h"

#include <Eigen/Core>

#include <chrono>
#include <optional>
#include <string>

namespace Velkaron {

/// What a registration did, told the same way by every registration: how far the moved data
/// went (translation of its centre in millimetres, rotation in degrees, the change as a 4x4
/// matrix in world coordinates), the measure before and after, the evaluations and the time.
///
/// A registration starts a report before it moves anything (the clock starts then), fills in
/// what it knows and calls log() at the end: one block at level 2 (Info) in its log category.
/// A change beyond the plausibility bound (kPlausibleTranslation mm or kPlausibleRotation
/// degrees) is reported at level 3 (Warning) as such, or at level 4 (Error) while
/// setImplausibleIsError(true) holds, so that a command line can fail the run on it.
class VELKARON_REG_EXPORT RegistrationReport {
public:
  /// A registration that moves the data further than this is reported as implausible: the
  /// usual misplacement of a tracked sweep against a CT is a few centimetres and degrees.
  static constexpr double kPlausibleTranslation = 50.0;
  static constexpr double kPlausibleRotation = 30.0;

  /// `title` names the registration ("Ultrasound registration"); `before` is the pose of the
  /// data it will move.
  RegistrationReport(std::string category, std::string title, const Eigen::Matrix4d& before);

  /// The measure and its values; a value left unset is not shown.
  void setMeasure(std::string name, std::optional<double> before, std::optional<double> after);
  void setEvaluations(int evaluations) { m_evaluations = evaluations; }
  /// Names the data that moved ("the CT/MR volume", "the sweep").
  void setMoved(std::string what) { m_moved = std::move(what); }

  /// Translation (mm) and rotation (degrees) from `before` to `after`.
  static void change(const Eigen::Matrix4d& before, const Eigen::Matrix4d& after, double& translation,
                     double& rotation);
  /// Whether a change of that size lies within the plausibility bound.
  static bool plausible(double translation, double rotation);

  /// The report's text for the pose `after`.
  std::string text(const Eigen::Matrix4d& after) const;
  /// Logs the report for the pose `after`; returns whether the change was plausible.
  bool log(const Eigen::Matrix4d& after) const;

  /// Process-wide: implausible changes are logged as errors (the command line's
  /// --fail-implausible). Off by default.
  static void setImplausibleIsError(bool error);
  static bool implausibleIsError();

private:
  std::string m_category, m_title, m_moved;
  Eigen::Matrix4d m_before;
  std::string m_measure;
  std::optional<double> m_measureBefore, m_measureAfter;
  int m_evaluations = -1;
  std::chrono::steady_clock::time_point m_start;
};

}  // namespace Velkaron
