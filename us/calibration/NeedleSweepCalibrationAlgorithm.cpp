/*
 * Finds the fixed transform from image to probe sensor by pairing marked image points with tracked
 * needle tips. compute() first sets the main stream's calibration to identity, so that the frame
 * poses are those of the sensor alone, collects the pairs through tipPosition(), fits them, and
 * writes the fit into the stream before measuring it with residualError(). That calibration is
 * shared working state: tip positions and residuals depend on what it holds at the moment of the
 * call, and each failing exit of compute() has to put the old one back.
 */
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"

#include "us/calibration/CalibrationReport.h"

#include "sdk/core/Log.h"
#include "sdk/core/Math.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velkaron::US {

namespace {

constexpr const char* kNeedleCategory = "US.NeedleSweepCalibration";

/// The first stream other than the one in use: the needle's.
TrackingSequence* findNeedleTracking(const UltrasoundSweep& sweep) {
  // With streams 0 to 2 and stream 1 in use this gives stream 0; when the stream in use is the
  // only one it gives null.
  for (int i = 0; i < sweep.numTracking(); ++i)
    if (i != sweep.trackingUsed())
      return sweep.tracking(i);
  return nullptr;
}

std::string rowText(const Eigen::Vector3d& v) {
  return fmt::format("{} {} {}", v.x(), v.y(), v.z());
}

/// The frame index after "Frame" in a legacy parameter name, parsed as std::stoi does.
std::optional<int> legacyFrameIndex(const std::string& name) {
  if (name.rfind("Frame", 0) != 0)
    return std::nullopt;
  try {
    // std::stoi stops at the first character that is no digit: "Frame12" and "Frame12b" both give
    // 12, and "Frame-3" gives -3, which the caller rejects. A bare "Frame" makes it throw, as does
    // a number too large for int.
    return std::stoi(name.substr(5), nullptr, 10);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

NeedleSweepCalibrationAlgorithm::NeedleSweepCalibrationAlgorithm(UltrasoundSweep& sweep)
    : m_sweep(&sweep), m_needle(findNeedleTracking(sweep)), m_points(&sweep) {
  const TrackingSequence* main = sweep.tracking(-1);
  // createCompatible() tests for the same two streams beforehand, so objects made through it do
  // not reach this throw.
  if (!m_needle || !main)
    throw std::runtime_error("TrackingSequence is nullptr");
  // Taken once and not renewed by compute(), so undo() goes back past all runs, not just the last
  // one.
  m_savedCalibration = main->calibration();
  maxResidual.setAttributes("label: 'Largest residual [mm]', min: 0, description: 'a fit whose mean distance "
                            "between the marks and the needle tips exceeds this is refused; the calibration stays'");
}

NeedleSweepCalibrationAlgorithm::~NeedleSweepCalibrationAlgorithm() = default;

bool NeedleSweepCalibrationAlgorithm::createCompatible(const DataList& inputs, Algorithm** out) {
  if (inputs.size() != 1)
    return false;
  auto* sweep = dynamic_cast<UltrasoundSweep*>(inputs[0]);
  if (!sweep || sweep->numTracking() < 2 || !findNeedleTracking(*sweep) || !sweep->tracking(-1))
    return false;
  if (out)
    *out = new NeedleSweepCalibrationAlgorithm(*sweep);
  return true;
}

void NeedleSweepCalibrationAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  Algorithm::configure(p);
  // The newer block wins; the older one is read only when it is absent.
  if (const Properties* block = p->subProperties("PointsOnImage"))
    configurePoints(*block);
  else if (const Properties* legacy = p->subProperties("Points"))
    configureLegacyPoints(*legacy);
}

void NeedleSweepCalibrationAlgorithm::configurePoints(const Properties& block) {
  // A hand-written block may give only "image" and "frame": the world position follows from
  // the frame's pose anyway, so a missing one must not drop the mark.
  Properties completed(block);
  for (Properties* point : completed.subPropertiesAll("Point"))
    if (!point->hasParam("world") && point->hasParam("image"))
      point->setParam("world", Eigen::Vector3d(Eigen::Vector3d::Zero()));
  m_points.configure(&completed);
  for (size_t i = 0; i < m_points.size(); ++i) {
    // Setting a mark to its own position and frame has its world position worked out from the
    // frame's pose, in place of the zero filled in above. Marks on frames outside the sweep have
    // no pose to use and are left as read.
    const PointsOnImage::ImagePoint point = m_points.imagePoint(i);
    if (point.frame >= 0 && point.frame < m_sweep->size())
      m_points.setImagePoint(point.position, point.frame, i);
  }
}

void NeedleSweepCalibrationAlgorithm::configureLegacyPoints(const Properties& block) {
  m_points.clear();
  std::vector<std::string> names = block.paramNames();
  // The order is that of the text, so "Frame10" comes before "Frame2"; marks are added in this
  // order, whatever order the names arrive in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::optional<int> frame = legacyFrameIndex(name);
    // Holds no value until getParam() succeeds, so allFinite() must stay the last test in the
    // condition below.
    Eigen::Vector3d position;
    // A value that is no 3-vector or names a frame the sweep lacks gives no point rather
    // than one at an arbitrary place.
    if (!frame || *frame < 0 || *frame >= m_sweep->size() || !block.getParam(name, position) || !position.allFinite()) {
      Log::warning(kNeedleCategory, "Could not add point " + name);
      continue;
    }
    m_points.addImagePoint(position, *frame);
  }
}

void NeedleSweepCalibrationAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  Algorithm::configuration(p);
  Properties* block = p->addSubProperties("PointsOnImage");
  block->setAttribute("description", "the needle tips marked on the frames: one \"Point\" block each, with its "
                                     "\"frame\" and the tip's position on the \"image\"");
  m_points.configuration(block);
}

void NeedleSweepCalibrationAlgorithm::declareConfigureOnly(Properties& declarations) const {
  declareBlock(declarations, "PointsOnImage",
               fmt::format("{}: 'the point sets of data files (a block per point)'", kKeysOfAttribute));
  declareBlock(declarations, "Points",
               fmt::format("description: 'the older form of PointsOnImage: one 3-vector per mark, named after its "
                           "frame', {}: 'the older needle marks'",
                           kKeysOfAttribute));
}

std::optional<Eigen::Matrix4d> NeedleSweepCalibrationAlgorithm::hasNeedleMatrixForFrame(int f) const {
  if (f < 0 || f >= m_sweep->size())
    return std::nullopt;
  // Time and index are not mixed: when times are in use, a frame without a finite time has no
  // needle pose, even if the needle stream has a sample at that index.
  if (m_sweep->useTimestamps() && m_needle->hasTimestamps()) {
    const double time = m_sweep->timestamp(f);
    if (std::isfinite(time))
      return m_needle->matrixAt(time);
    return std::nullopt;
  }
  // Without common times the two streams are taken to run in step; frame 120 has no pose in a
  // needle stream of 100 samples.
  if (f < m_needle->size())
    return m_needle->matrix(f);
  return std::nullopt;
}

std::optional<Eigen::Vector3d> NeedleSweepCalibrationAlgorithm::tipPosition(int f) const {
  // This also checks the range of f, so the sweep is asked below only for the pose of an existing
  // frame.
  const std::optional<Eigen::Matrix4d> needle = hasNeedleMatrixForFrame(f);
  if (!needle)
    return std::nullopt;
  // General inverse: a frame pose may carry the pixel spacing or a shear of the calibration.
  const Eigen::Matrix4d tip = m_sweep->matrix(f).inverse() * *needle;
  return Eigen::Vector3d(tip.topRightCorner<3, 1>());
}

std::optional<Eigen::Matrix4d> NeedleSweepCalibrationAlgorithm::hasNeedle() const {
  if (m_sweep->size() == 0)
    return std::nullopt;
  const int f = m_sweep->focusFrame();
  const std::optional<Eigen::Matrix4d> needle = hasNeedleMatrixForFrame(f);
  if (!needle)
    return std::nullopt;
  return Eigen::Matrix4d(m_sweep->matrix(f).inverse() * *needle);
}

void NeedleSweepCalibrationAlgorithm::compute() {
  TrackingSequence& main = *m_sweep->tracking(-1);
  // Unlike m_savedCalibration this is the calibration of right now, which may come from an earlier
  // run.
  const Eigen::Matrix4d before = main.calibration();
  main.setCalibration(Eigen::Matrix4d::Identity());

  std::vector<Eigen::Vector3d> imagePoints, needlePositions;
  for (size_t i = 0; i < m_points.size(); ++i) {
    const PointsOnImage::ImagePoint& point = m_points.imagePoint(i);
    const std::optional<Eigen::Vector3d> tip = tipPosition(point.frame);
    if (!tip) {
      Log::warning(kNeedleCategory, "Ignoring fiducial for frame " + std::to_string(point.frame) +
                                ", since there is no needle matrix available for that frame.");
      continue;
    }
    // Both lists grow together, as the fit pairs them by index; a mark without a needle pose
    // enters neither.
    needlePositions.push_back(*tip);
    imagePoints.push_back(point.position);
    Log::debug(kNeedleCategory, "Added " + rowText(point.position) + " - " + rowText(*tip));
  }

  // Counts usable pairs, not marks: five marks of which two lack a needle pose leave three, and
  // the run ends here.
  if (imagePoints.size() <= 3) {
    Log::error(kNeedleCategory, "Cannot calibrate with less than 4 points!");
    main.setCalibration(before);
    setStatus(IncompleteInput);
    return;
  }
  // The direction matters: image points are moved onto needle tips, since the calibration maps the
  // image into the sensor's coordinates.
  const std::optional<Eigen::Matrix4d> calibration = Math::fitRigidTransform(imagePoints, needlePositions);
  if (!calibration) {
    // Marks on one line (or one spot) leave the rotation about that line open: any result
    // would be arbitrary, so the calibration held before stays.
    Log::error(kNeedleCategory, "Cannot calibrate: the marked needle tips lie on one line or on one spot");
    main.setCalibration(before);
    setStatus(Error);
    return;
  }
  Log::info(kNeedleCategory, "Compute calibration:\n" + Pose::textForPerson(*calibration));
  main.setCalibration(*calibration);
  // Must follow setCalibration(), as it reads the frame poses with the new fit in them.
  const double residual = residualError();
  Log::info(kNeedleCategory, fmt::format("Calibration: {}; mean residual {:.2f} mm over {} marks; {}",
                                         CalibrationReport::describe(*calibration), residual, imagePoints.size(),
                                         CalibrationReport::change(before, *calibration)));
  // Distances of 1, 1, 3 and 5 mm average 2.5 mm and fail the default bound of 2 mm; exactly 2 mm
  // passes. The negated comparison also refuses a residual that is not a number.
  if (!(residual <= maxResidual.value())) {
    // Marks off the needle tip still give a rigid fit, turned and shifted to fit them badly.
    Log::warning(kNeedleCategory, fmt::format("The mean residual of {:.2f} mm exceeds the bound of {:.2f} mm "
                                              "(\"maxResidual\"): check the marks; the calibration stays as it was",
                                              residual, maxResidual.value()));
    main.setCalibration(before);
    setStatus(Error);
    return;
  }
  setStatus(Success);
}

double NeedleSweepCalibrationAlgorithm::residualError() const {
  double sum = 0.0;
  int count = 0;
  for (size_t i = 0; i < m_points.size(); ++i) {
    const PointsOnImage::ImagePoint& point = m_points.imagePoint(i);
    const std::optional<Eigen::Matrix4d> needle = hasNeedleMatrixForFrame(point.frame);
    if (!needle)
      continue;
    const Eigen::Matrix4d tipInImage = m_sweep->matrix(point.frame).inverse() * *needle;
    sum += (point.position - tipInImage.topRightCorner<3, 1>()).norm();
    ++count;
  }
  // Zero can thus mean that no mark could be measured, not only a perfect fit.
  return count > 0 ? sum / count : 0.0;
}

void NeedleSweepCalibrationAlgorithm::undo() {
  m_sweep->tracking(-1)->setCalibration(m_savedCalibration);
}

std::string NeedleSweepCalibrationAlgorithm::inputsChanged() const {
  return "the sweep's probe calibration";
}

}  // namespace Velkaron::US
