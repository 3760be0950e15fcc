#include "us/display/GlUltrasoundRuler.h"

#include "sdk/core/Log.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <stdexcept>

namespace Velkaron::US {

namespace {

// Step factor, rounding multiple and half step of the tick spacings tried, densest first.
struct RulerTickCandidate {
  double stepFactor;
  double roundingMultiple;
  double halfStep;
};
constexpr std::array<RulerTickCandidate, 7> kRulerTickCandidates{{{0.1, 0.1, 0.05},
                                                                  {0.2, 0.2, 0.1},
                                                                  {0.5, 0.5, 0.25},
                                                                  {1.0, 1.0, 0.5},
                                                                  {2.0, 2.0, 1.0},
                                                                  {5.0, 5.0, 2.5},
                                                                  {10.0, 10.0, 5.0}}};

struct RulerTickChoice {
  double stepFactor = 0.0;
  int minorCount = 0;
  int majorCount = 0;
  double pixelSpacing = 0.0;
};

// Counts beyond this are no ruler anyone could read; they only guard the integer casts.
constexpr double kRulerMaxTickCount = 1e6;

RulerTickChoice chooseRulerTickCandidate(double lengthCm, double pixelsPerCm, double tolerance, double minimumSpacing) {
  const double magnitude = std::pow(10.0, std::floor(std::log10(lengthCm)));
  const double normalised = lengthCm / magnitude;
  RulerTickChoice choice;
  for (const RulerTickCandidate& candidate : kRulerTickCandidates) {
    double rounded = tolerance * candidate.roundingMultiple *
                     std::ceil(normalised / (tolerance * candidate.roundingMultiple));
    if (std::isnan(rounded))
      rounded = normalised;
    const double minor = std::trunc(rounded / candidate.halfStep);
    const double spacing = std::trunc(pixelsPerCm * candidate.stepFactor * magnitude);
    choice.stepFactor = candidate.stepFactor;
    choice.minorCount = std::isfinite(minor) ? static_cast<int>(std::clamp(minor, 0.0, kRulerMaxTickCount)) : 0;
    choice.majorCount = choice.minorCount / 2;
    choice.pixelSpacing = spacing;
    if (spacing >= minimumSpacing && choice.majorCount <= 15)
      break;
  }
  return choice;
}

// Tolerance (frame pixels) for a tick that lies on the fan start up to rounding.
constexpr double kRulerFanStartTolerance = 1e-6;

}  // namespace

GlUltrasoundRuler::Ticks GlUltrasoundRuler::chooseTicks(double lengthCm, double pixelsPerCm, double tolerance) {
  Ticks ticks;
  if (!std::isfinite(lengthCm) || lengthCm <= 0.0 || !std::isfinite(pixelsPerCm) || pixelsPerCm <= 0.0)
    return ticks;
  RulerTickChoice choice = chooseRulerTickCandidate(lengthCm, pixelsPerCm, tolerance, 50.0);
  if (choice.majorCount <= 0)
    choice = chooseRulerTickCandidate(lengthCm, pixelsPerCm, tolerance, 25.0);
  const double magnitude = std::pow(10.0, std::floor(std::log10(lengthCm)));
  ticks.step = choice.stepFactor * magnitude;
  const bool tooDense = choice.pixelSpacing < 25.0;
  ticks.majorCount = tooDense ? 0 : choice.majorCount;
  ticks.minorCount = tooDense || choice.majorCount == 0 ? 0 : choice.minorCount;
  if (lengthCm >= 1.0) {
    ticks.unit = "cm";
    ticks.labelStep = ticks.step;
  } else if (lengthCm >= 0.1) {
    ticks.unit = "mm";
    ticks.labelStep = ticks.step * 10.0;
  } else {
    ticks.unit = "µm";
    ticks.labelStep = ticks.step * 10000.0;
  }
  return ticks;
}

std::string GlUltrasoundRuler::tickLabelText(double labelStep, int index) {
  return fmt::format("{:g}", labelStep * index);
}

std::vector<int> GlUltrasoundRuler::visibleTickIndices(int count, double startY, double stepY, double fanStartY,
                                                       bool topDown, bool circular) {
  std::vector<int> indices;
  for (int i = circular ? -count : 0; i <= count; ++i) {
    const double y = startY + i * stepY;
    const bool beforeFanStart =
      topDown ? y < fanStartY - kRulerFanStartTolerance : y > fanStartY + kRulerFanStartTolerance;
    if (circular || !beforeFanStart)
      indices.push_back(i);
  }
  return indices;
}

GlUltrasoundRuler::GlUltrasoundRuler() = default;

GlUltrasoundRuler::~GlUltrasoundRuler() = default;

Geometry::AlignedBox GlUltrasoundRuler::bounds() const {
  return {};
}

std::string GlUltrasoundRuler::typeName() const {
  return "GlUltrasoundRuler";
}

void GlUltrasoundRuler::setSweep(UltrasoundSweep* sweep) {
  if (!sweep || sweep->size() == 0 || !sweep->get(-1)) {
    m_sweepMatrix.setIdentity();
    m_imageDescriptor.reset();
    m_frameGeometry.reset();
    m_sweepDisplayOptions = nullptr;
    return;
  }
  m_sweepMatrix = sweep->matrix(-1);
  const UltrasoundMetadata* metadata = sweep->elementwiseComponents(-1).get<UltrasoundMetadata>();
  if (!metadata)
    metadata = sweep->components().get<UltrasoundMetadata>();
  updateFromMetaData(metadata);

  const ImageDescriptor descriptor = sweep->descriptor(-1);
  std::unique_ptr<FrameGeometry> geometry = sweep->frameGeometry(CoordinateSystem::Image);
  // A prescan frame whose height is the imaging depth is shown as it is: the ruler runs along
  // the whole image, not along a fan the frame does not show.
  if (metadata && !metadata->scanConverted && geometry->isConvex() &&
      std::abs(descriptor.extent().y() - metadata->depth()) < 0.5) {
    std::unique_ptr<FrameGeometryLinear> whole = FrameGeometryUtils::entireImage(descriptor);
    whole->setIndicatorPos(geometry->indicatorPos());
    geometry = std::move(whole);
  }
  setImageWithGeometry(descriptor, geometry.get());
  m_sweepDisplayOptions = sweep->components().get<SweepDisplayOptions>();
}

void GlUltrasoundRuler::updateFromMetaData(const UltrasoundMetadata* metadata) {
  m_focalDepths.clear();
  m_roiPoints.clear();
  if (!metadata)
    return;
  if (metadata->startDepth != 0.0)
    Log::warning("", "Non-zero start depth in ultrasound metadata is no longer supported by ultrasound ruler.");
  if (metadata->focalDepth > 0.0)
    m_focalDepths.push_back(metadata->focalDepth);
  const std::vector<double>& roi = metadata->roi;
  if (roi.empty() || roi.size() % 2 != 0)
    return;
  for (size_t i = 0; i < roi.size(); i += 2)
    m_roiPoints.emplace_back(roi[i], roi[i + 1], 0.0);
}

void GlUltrasoundRuler::setImageWithGeometry(const ImageDescriptor& descriptor, const FrameGeometry* geometry) {
  if (!geometry)
    return;
  std::unique_ptr<FrameGeometry> withDescriptor = geometry->clone();
  withDescriptor->setImgDesc(descriptor);
  std::unique_ptr<FrameGeometry> converted;
  try {
    converted = withDescriptor->convertTo(CoordinateSystem::Image);
  } catch (const std::runtime_error&) {
    // A pixel geometry without a usable descriptor cannot be placed: keep the ruler as it is.
    return;
  }
  if (m_imageDescriptor && m_frameGeometry && *m_imageDescriptor == descriptor && *m_frameGeometry == *converted)
    return;

  const Eigen::Vector2d spacing = descriptor.spacing().head<2>();
  const Eigen::Vector2d size(descriptor.width(), descriptor.height());
  const double x0 = m_drawOnRightSide ? size.x() : 0.0;
  const double y0 = converted->offset().y() / spacing.y() - 0.5 + size.y() / 2.0;
  const double length = converted->depth() / spacing.y();
  m_rulerStart = Eigen::Vector2d(x0, y0);
  m_rulerEnd = Eigen::Vector2d(x0, converted->isTopDown() ? y0 + length : y0 - length);

  const FrameGeometry::Fan fan = converted->createFan();
  if (fan.edges.empty() || fan.edges.front().points.empty()) {
    m_renderOrientationIndicator = false;
  } else {
    const std::vector<Eigen::Vector3d>& topEdge = fan.edges.front().points;
    const bool right = converted->indicatorPos() == FrameGeometry::OrientationIndicatorPosition::Right;
    const Eigen::Vector2d corner = (right ? topEdge.back() : topEdge.front()).head<2>();
    m_indicatorPosition = corner.cwiseQuotient(spacing) - Eigen::Vector2d::Constant(0.5) + size / 2.0;
    m_indicatorDirection = Eigen::Vector2d(right ? 1.0 : -1.0, -1.0);
  }
  m_imageDescriptor = std::make_unique<ImageDescriptor>(descriptor);
  m_frameGeometry = std::move(converted);
}

bool GlUltrasoundRuler::compareImageDescriptor(const ImageDescriptor& descriptor) const {
  if (!m_imageDescriptor)
    return true;
  return m_imageDescriptor->spacing() != descriptor.spacing() ||
         m_imageDescriptor->dimensions() != descriptor.dimensions();
}

void GlUltrasoundRuler::setDrawOnRightSide(bool right) {
  m_drawOnRightSide = right;
  const double x = right && m_imageDescriptor ? m_imageDescriptor->width() : 0.0;
  m_rulerStart.x() = x;
  m_rulerEnd.x() = x;
}

void GlUltrasoundRuler::draw(const GlView& /*view*/) {}

bool GlUltrasoundRuler::isCircular() const {
  return m_frameGeometry && m_frameGeometry->isCircular();
}

bool GlUltrasoundRuler::isTopDown() const {
  return !m_frameGeometry || m_frameGeometry->isTopDown();
}

}  // namespace Velkaron::US
