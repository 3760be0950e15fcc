/*
 * Measures how far a registration moved an image set, judges whether such a move is plausible and
 * words both for the log. The constructor records the poses at the start, and later calls read the
 * set again and compare. endStep() is meant to follow each stage: it compares with the poses of
 * the previous call and then makes the current ones the new reference. result() joins the findings
 * on the whole move, on the steps and the separate concerns into one warning, and log() writes it
 * out.
 */
#include "sdk/reg/RegistrationReport.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Timer.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/Optimizer.h"

#include <Eigen/SVD>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Velkaron {

namespace {

// An absent value is shown as "-", so that one side of a measure can be missing.
std::string valueText(const std::optional<double>& value) {
  return value ? fmt::format("{:.5g}", *value) : std::string("-");
}

double degrees(double radians) {
  return radians * 180.0 / std::numbers::pi;
}

/// How one frame changed: its change seen in its own axes, split by the polar decomposition
/// (block = rotation * stretch) so that a scale or shear never reads as a rotation.
struct FrameChange {
  double translation = 0.0;  ///< mm
  double rotation = 0.0;     ///< degrees, of the rotation part
  Eigen::Vector3d principalScales = Eigen::Vector3d::Ones();  ///< the singular values, largest first
  double shear = 0.0;  ///< degrees, the largest change of a right angle between two axes
  bool mirrored = false;
};

// Multiplying by the inverse on the left expresses the change in the frame's own axes. For a rigid
// `before` the translation's length is still the distance the frame's origin travelled: from x =
// 10 to x = 13 it is 3 mm.
FrameChange frameChange(const Eigen::Matrix4d& before, const Eigen::Matrix4d& after) {
  const Eigen::Matrix4d change = before.inverse() * after;
  const Eigen::Matrix3d block = change.topLeftCorner<3, 3>();
  FrameChange frame;
  frame.translation = change.topRightCorner<3, 1>().norm();
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(block, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d u = svd.matrixU();
  // Singular values are sorted with the largest first, so the flip falls on the direction of the
  // smallest one.
  if ((u * svd.matrixV().transpose()).determinant() < 0.0)
    u.col(2) *= -1.0;  // a reflection stays in the stretch: the rotation part is a rotation
  const Eigen::Matrix3d rotation = u * svd.matrixV().transpose();
  // A rotation matrix has trace 1 + 2 cos(angle): a trace of 1 gives acos(0), 90 degrees. Rounding
  // can push the argument just past 1, where acos() would give NaN, hence the clamp.
  frame.rotation = degrees(std::acos(std::clamp((rotation.trace() - 1.0) / 2.0, -1.0, 1.0)));
  // The axes' lengths alone miss a stretch along a direction between them.
  frame.principalScales = svd.singularValues();
  frame.mirrored = block.determinant() < 0.0;
  const Eigen::Vector3d axes = block.colwise().norm().transpose();
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j) {
      const double lengths = axes[i] * axes[j];
      // A collapsed axis has no direction to measure an angle with, and dividing by its length
      // would give NaN.
      if (lengths > 0.0) {
        const double cosine = std::clamp(std::abs(block.col(i).dot(block.col(j))) / lengths, 0.0, 1.0);
        // The arcsine turns the cosine between two axes into their departure from a right angle:
        // axes 80 degrees apart have a cosine of about 0.174 and give 10 degrees. The absolute
        // value above makes 100 degrees count the same.
        frame.shear = std::max(frame.shear, degrees(std::asin(cosine)));
      }
    }
  return frame;
}

// The largest departure from 1 in either direction, as a fraction: (1.02, 1.0, 0.95) gives 0.05.
double scaleChange(const Eigen::Vector3d& scale) {
  return (scale.array() - 1.0).abs().maxCoeff();
}

/// Below these a change is rigid: rounding of poses that were composed many times.
constexpr double kRigidScaleChange = 1e-6;
constexpr double kRigidShear = 1e-4;

}  // namespace

bool RegistrationReport::Movement::rigid() const {
  return !mirrored && largestScaleChange() <= kRigidScaleChange && largestShear <= kRigidShear;
}

double RegistrationReport::Movement::largestScaleChange() const {
  return scaleChange(principalScales);
}

// Compares, along each axis of the box, the largest corner movement that reach() found with the
// box's size. With an extent of 50 mm a move of 50 passes and one of 60 is reported. Empty means
// that no axis was exceeded.
std::string RegistrationReport::Reach::beyondBox() const {
  std::string text;
  for (int axis = 0; axis < 3; ++axis) {
    // Written so that a value that is not a number lies beyond the box too.
    if (moved[axis] <= box.extent[axis])
      continue;
    text += fmt::format("{}moved {} against the volume by up to {:.1f} mm {}, more than the {:.1f} mm it spans that "
                        "way: {} cannot show such a move (one that spans more than {:.1f} mm can)",
                        text.empty() ? "" : "; ", box.name, moved[axis], box.axes[size_t(axis)], box.extent[axis],
                        box.name, moved[axis]);
  }
  return text;
}

// Derived from the text, so the verdict and its explanation cannot disagree.
bool RegistrationReport::Movement::plausible() const {
  return beyondBound().empty();
}

// Collects every exceeded bound and does not stop at the first, so the message can name several
// causes, joined by semicolons.
std::string RegistrationReport::Movement::beyondBound() const {
  std::string text;
  const auto add = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
  // Written so that a value that is not a number lies beyond the bound too.
  if (!(meanDisplacement <= kPlausibleTranslation && largestRotation <= kPlausibleRotation))
    add(fmt::format("moved the data by {:.1f} mm and {:.1f} degrees, beyond the plausibility bound of {:g} mm / {:g} "
                    "degrees",
                    meanDisplacement, largestRotation, kPlausibleTranslation, kPlausibleRotation));
  if (mirrored)
    add("mirrored the frames (the change's determinant is below zero), beyond the plausibility bound: tissue is never "
        "mirrored");
  // The bound is a fraction and is multiplied by 100 only for the message.
  if (!(largestScaleChange() <= kPlausibleScaleChange))
    add(fmt::format("scaled the frames by ({:.3f}, {:.3f}, {:.3f}) along their principal directions, beyond the "
                    "plausibility bound of {:g} %",
                    principalScales.x(), principalScales.y(), principalScales.z(), kPlausibleScaleChange * 100.0));
  if (!(largestShear <= kPlausibleShear))
    add(fmt::format("sheared the frames by {:.1f} degrees, beyond the plausibility bound of {:g} degrees", largestShear,
                    kPlausibleShear));
  // Without an ultrasound box there is no reach, and this check does not apply.
  if (reach)
    if (const std::string beyond = reach->beyondBox(); !beyond.empty())
      add(beyond);
  return text;
}

std::string RegistrationReport::Movement::text() const {
  std::string text = fmt::format("moved {:.2f} mm ({}, {}, {}) and {:.2f} degrees", meanDisplacement,
                                 NumberText::fixedForPerson(meanShift.x(), 2), NumberText::fixedForPerson(meanShift.y(), 2),
                                 NumberText::fixedForPerson(meanShift.z(), 2), largestRotation);
  // Scales and shear are mentioned only when they exceed rounding, which keeps the line short for
  // a rigid move.
  if (!rigid())
    text += fmt::format(", principal scales ({:.3f}, {:.3f}, {:.3f}) and shear {:.2f} degrees{}", principalScales.x(),
                        principalScales.y(), principalScales.z(), largestShear, mirrored ? ", mirrored" : "");
  return text;
}

// The step references are copied from the start poses, so m_framesBefore and m_focusBefore have to
// be declared ahead of them in the class: members are initialised in order of declaration.
RegistrationReport::RegistrationReport(std::string category, std::string title, const SharedImageSet& moved)
  : m_category(std::move(category)),
    m_title(std::move(title)),
    m_set(moved),
    m_framesBefore(framePoses(moved)),
    m_focusBefore(moved.matrix(-1)),
    m_framesAtStep(m_framesBefore),
    m_focusAtStep(m_focusBefore),
    m_start(std::chrono::steady_clock::now()) {}

std::string RegistrationReport::volumeMoved(const SharedImageSet& volume) {
  switch (volume.modality()) {
    case Data::Modality::CT:
    case Data::Modality::MRI: return "the CT/MR volume moved";
    case Data::Modality::Ultrasound: return "the ultrasound volume moved";
    default: return "the volume moved";
  }
}

// An empty name leaves the measure out of text().
void RegistrationReport::setMeasure(std::string name, std::optional<double> before, std::optional<double> after) {
  m_measure = std::move(name);
  m_measureBefore = before;
  m_measureAfter = after;
}

// If the box moves with the data, its toWorld has to be the pose that belongs to the start of this
// report, because reach() carries it along from m_focusBefore. Otherwise it is taken as fixed in
// the world.
void RegistrationReport::setUltrasoundBox(UltrasoundBox box, bool movesWithData) {
  m_box = std::move(box);
  m_boxMovesWithData = movesWithData;
}

// Both comparisons have to be made before the references are replaced below. A step beyond the
// bounds stays on record even if a later one moves the data back, so result() still warns about
// it.
RegistrationReport::Movement RegistrationReport::endStep(const std::string& name) {
  std::vector<Eigen::Matrix4d> frames = framePoses(m_set);
  Movement step = movement(m_framesAtStep, frames);
  const Eigen::Matrix4d focus = m_set.matrix(-1);
  step.reach = reach(m_focusAtStep, focus);
  if (const std::string beyond = step.beyondBound(); !beyond.empty())
    m_stepsBeyondBound.push_back("in " + name + " " + beyond);
  m_framesAtStep = std::move(frames);
  m_focusAtStep = focus;
  return step;
}

// Only the step references restart here. The poses from the constructor stay, so movement() still
// covers the whole run.
void RegistrationReport::forgetSteps() {
  m_stepsBeyondBound.clear();
  m_concerns.clear();
  m_framesAtStep = framePoses(m_set);
  m_focusAtStep = m_set.matrix(-1);
}

// Gives, for each axis of the box, the farthest that one of its corners moved against the volume
// between the two poses; nothing without a box.
std::optional<RegistrationReport::Reach> RegistrationReport::reach(const Eigen::Matrix4d& from,
                                                                  const Eigen::Matrix4d& to) const {
  if (!m_box)
    return std::nullopt;
  // The box where it lay at `from`, and its change against the volume since: the data's own
  // change when they carry it, else the inverse of the volume's.
  const Eigen::Matrix4d box = m_boxMovesWithData ? Eigen::Matrix4d(from * m_focusBefore.inverse() * m_box->toWorld)
                                                 : m_box->toWorld;
  const Eigen::Matrix4d change = to * from.inverse();
  // Applies the change in the box's own coordinates: out to world, through the change, and back. A
  // shift of 10 mm along the box's x axis thus reads as 10 in the first component, however the box
  // is turned.
  const Eigen::Matrix4d inBox = box.inverse() * (m_boxMovesWithData ? change : Eigen::Matrix4d(change.inverse())) * box;
  Reach reach{Eigen::Vector3d::Zero(), *m_box};
  for (int corner = 0; corner < 8; ++corner) {
    // The three bits of the counter choose the signs: corner 5 is (+, -, +) times half the extent.
    // Corners suffice, because the displacement is an affine function of the point and so reaches
    // its extremes there.
    const Eigen::Vector3d signs((corner & 1) ? 0.5 : -0.5, (corner & 2) ? 0.5 : -0.5, (corner & 4) ? 0.5 : -0.5);
    const Eigen::Vector4d point = (Eigen::Vector3d(signs.cwiseProduct(m_box->extent))).homogeneous();
    reach.moved = reach.moved.cwiseMax((inBox * point - point).head<3>().cwiseAbs());
  }
  return reach;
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
  // If the number of frames changed, only those present on both sides are compared.
  const size_t frames = std::min(before.size(), after.size());
  if (frames == 0)
    return movement;
  for (size_t i = 0; i < frames; ++i) {
    const FrameChange frame = frameChange(before[i], after[i]);
    // Lengths are averaged here and vectors in the next line. Two frames that move by +3 and -3 mm
    // along x give a mean displacement of 3 mm but a mean shift of 0.
    movement.meanDisplacement += frame.translation;
    movement.meanShift += after[i].block<3, 1>(0, 3) - before[i].block<3, 1>(0, 3);
    movement.largestRotation = std::max(movement.largestRotation, frame.rotation);
    // The three scales are kept together from the frame that changed most; a maximum for each
    // direction would mix frames and could miss a shrinking one.
    if (scaleChange(frame.principalScales) > movement.largestScaleChange())
      movement.principalScales = frame.principalScales;
    movement.largestShear = std::max(movement.largestShear, frame.shear);
    movement.mirrored = movement.mirrored || frame.mirrored;
  }
  movement.meanDisplacement /= double(frames);
  movement.meanShift /= double(frames);
  return movement;
}

// Measures from the constructor's poses to the current ones, whatever steps were ended in between.
RegistrationReport::Movement RegistrationReport::movement() const {
  Movement moved = movement(m_framesBefore, framePoses(m_set));
  moved.reach = reach(m_focusBefore, m_set.matrix(-1));
  return moved;
}

std::string RegistrationReport::text() const {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  // A run that left every pose exactly as it found it says so, rather than that the data moved 0 mm.
  const bool nothingMoved = framePoses(m_set) == m_framesBefore && m_set.matrix(-1) == m_focusBefore;
  std::string text = nothingMoved ? fmt::format("{} result: nothing moved", m_title)
                                  : fmt::format("{} result{}: {}", m_title, m_moved.empty() ? "" : " (" + m_moved + ")",
                                                movement().text());
  if (!m_measure.empty())
    text += fmt::format("; {} {} -> {}", m_measure, valueText(m_measureBefore), valueText(m_measureAfter));
  // A negative count means there is no search to tell of.
  if (m_evaluations >= 0)
    text += "; " + Optimizer::evaluationsText(m_evaluations) +
            (m_searchSeconds ? " in " + Timer::durationText(*m_searchSeconds) : std::string());
  // "in all" sets the time since construction apart from the search time printed before it.
  text += "; " + Timer::durationText(seconds) + (m_searchSeconds ? " in all" : "");
  if (!m_note.empty())
    text += "; " + m_note;
  // The inverse stands on the right here, which gives the change in world axes, unlike
  // frameChange().
  text += "\n  change of pose (world):\n" + Pose::textForPerson(m_set.matrix(-1) * m_focusBefore.inverse(), "    ");
  return text;
}

RegistrationReport::Result RegistrationReport::result() const {
  Result result{text(), movement(), true, {}, {}};
  std::vector<std::string> beyond = m_stepsBeyondBound;
  // The finding on the whole move goes to the front, ahead of the steps and the concerns.
  if (std::string whole = result.movement.beyondBound(); !whole.empty())
    beyond.insert(beyond.begin(), std::move(whole));
  beyond.insert(beyond.end(), m_concerns.begin(), m_concerns.end());
  result.beyondBound = fmt::format("{}", fmt::join(beyond, "; "));
  // One entry from any of the three sources is enough to make the result implausible, including a
  // step that was later undone.
  result.plausible = result.beyondBound.empty();
  if (!result.plausible)
    result.warning = fmt::format("{} {}: check the result before using it", m_title, result.beyondBound);
  return result;
}

// The result is logged as information in either case, and the warning comes as a second entry
// after it.
RegistrationReport::Result RegistrationReport::log() const {
  Result told = result();
  Log::info(m_category, told.text);
  if (!told.plausible)
    Log::warning(m_category, told.warning);
  return told;
}

}  // namespace Velkaron
