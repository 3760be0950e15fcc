/*
 * Draws a depth scale beside an ultrasound frame, with numbers, focal marks, an orientation
 * indicator and a region outline. Setting a sweep or an image turns the frame geometry into a
 * ruler line in frame pixels, which is kept until the image or geometry changes. Each draw
 * combines that line with the view's camera into a Layout, shifts it so that the labels fit the
 * viewport, and only then draws ticks, markers and labels from it. Tick spacing is chosen from the
 * physical length and its size on the screen, so it follows the zoom. Label textures are cached by
 * text and hold scale and colour, so the cache must be emptied before the layout step measures a
 * label.
 */
#include "us/display/GlUltrasoundRuler.h"

#include "sdk/core/Log.h"
#include "sdk/gl/DpiScale.h"
#include "sdk/gl/FixedFunctionPipeline.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/TextRenderer.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/ViewState.h"
#include "sdk/gui/GlView.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace Velkaron::US {

namespace {

// Step factor, rounding multiple and half step of the tick spacings tried, densest first.
struct RulerTickCandidate {
  // Distance between major ticks, as a multiple of the power of ten below the ruler's length.
  double stepFactor;
  // The length is rounded up to a multiple of this, scaled by the tolerance.
  double roundingMultiple;
  // Distance between minor ticks. It has to be half of stepFactor, because the major count is
  // taken as half the minor count.
  double halfStep;
};
// The order matters: the first candidate that fits wins, and the last one is what remains when
// none does.
constexpr std::array<RulerTickCandidate, 7> kRulerTickCandidates{{{0.1, 0.1, 0.05},
                                                                  {0.2, 0.2, 0.1},
                                                                  {0.5, 0.5, 0.25},
                                                                  {1.0, 1.0, 0.5},
                                                                  {2.0, 2.0, 1.0},
                                                                  {5.0, 5.0, 2.5},
                                                                  {10.0, 10.0, 5.0}}};

struct RulerTickChoice {
  double stepFactor = 0.0;
  // Counts half steps, including those that coincide with a major tick.
  int minorCount = 0;
  int majorCount = 0;
  // Scaled window pixels between two major ticks, cut to a whole number.
  double pixelSpacing = 0.0;
};

// Counts beyond this are no ruler anyone could read; they only guard the integer casts.
constexpr double kRulerMaxTickCount = 1e6;

// Example with tolerance 1: 4.5 cm at 40 pixels per cm and a minimum of 50. Factor 1 gives only 40
// pixels, factor 2 gives 80 and is taken; 4.5 is rounded up to 6, which makes 6 minor and 3 major
// steps, so the scale ends at 6 cm.
RulerTickChoice chooseRulerTickCandidate(double lengthCm, double pixelsPerCm, double tolerance, double minimumSpacing) {
  const double magnitude = std::pow(10.0, std::floor(std::log10(lengthCm)));
  const double normalised = lengthCm / magnitude;
  RulerTickChoice choice;
  for (const RulerTickCandidate& candidate : kRulerTickCandidates) {
    double rounded = tolerance * candidate.roundingMultiple *
                     std::ceil(normalised / (tolerance * candidate.roundingMultiple));
    // A tolerance of 0 leads to zero times infinity, which is NaN; the length is then used without
    // rounding.
    if (std::isnan(rounded))
      rounded = normalised;
    const double minor = std::trunc(rounded / candidate.halfStep);
    const double spacing = std::trunc(pixelsPerCm * candidate.stepFactor * magnitude);
    choice.stepFactor = candidate.stepFactor;
    choice.minorCount = std::isfinite(minor) ? static_cast<int>(std::clamp(minor, 0.0, kRulerMaxTickCount)) : 0;
    choice.majorCount = choice.minorCount / 2;
    choice.pixelSpacing = spacing;
    // Wide spacing alone is not enough: 9 cm at 600 pixels per cm passes 50 pixels with factor
    // 0.1, but would need 90 major steps. With tolerance 1, factor 1 is the first to pass both
    // tests, with 9 steps.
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
  // The logarithm needs a positive, finite length. A ruler that runs across the screen has no
  // vertical pixels per centimetre and ends here too, without ticks.
  if (!std::isfinite(lengthCm) || lengthCm <= 0.0 || !std::isfinite(pixelsPerCm) || pixelsPerCm <= 0.0)
    return ticks;
  RulerTickChoice choice = chooseRulerTickCandidate(lengthCm, pixelsPerCm, tolerance, 50.0);
  // Second try with half the spacing. For 6 cm at 8 pixels per cm and tolerance 0.1, the first
  // pass ends at factor 10 with no full step; the second accepts factor 5 at 40 pixels and gets
  // one.
  if (choice.majorCount <= 0)
    choice = chooseRulerTickCandidate(lengthCm, pixelsPerCm, tolerance, 25.0);
  const double magnitude = std::pow(10.0, std::floor(std::log10(lengthCm)));
  ticks.step = choice.stepFactor * magnitude;
  // Even the coarsest step may be too narrow to read. The ticks are then dropped, but the unit is
  // still set, so its label is still drawn.
  const bool tooDense = choice.pixelSpacing < 25.0;
  ticks.majorCount = tooDense ? 0 : choice.majorCount;
  ticks.minorCount = tooDense || choice.majorCount == 0 ? 0 : choice.minorCount;
  // The step stays in centimetres for placing the ticks; only labelStep is converted. A step of
  // 0.1 cm on a ruler of 0.45 cm is labelled 1, 2, 3 and so on in mm.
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
  // The g format keeps six significant digits and drops trailing zeros, so 0.1 times 3 reads 0.3
  // and 0.5 times 2 reads 1.
  return fmt::format("{:g}", labelStep * index);
}

std::vector<int> GlUltrasoundRuler::visibleTickIndices(int count, double startY, double stepY, double fanStartY,
                                                       bool topDown, bool circular) {
  std::vector<int> indices;
  // A circular fan is ticked both ways from the start: a count of 2 gives -2 to 2.
  for (int i = circular ? -count : 0; i <= count; ++i) {
    const double y = startY + i * stepY;
    // Ticks before the fan are dropped without renumbering the rest, so labels keep their depth.
    // Start 10, step 20 and a top-down fan from 40 put ticks at 10, 30 and 50, of which index 2
    // remains.
    const bool beforeFanStart =
      topDown ? y < fanStartY - kRulerFanStartTolerance : y > fanStartY + kRulerFanStartTolerance;
    if (circular || !beforeFanStart)
      indices.push_back(i);
  }
  return indices;
}

GlUltrasoundRuler::GlUltrasoundRuler() = default;

GlUltrasoundRuler::~GlUltrasoundRuler() = default;

// The ruler claims no extent of its own and returns a default box.
Geometry::AlignedBox GlUltrasoundRuler::bounds() const {
  return {};
}

std::string GlUltrasoundRuler::typeName() const {
  return "GlUltrasoundRuler";
}

void GlUltrasoundRuler::setSweep(UltrasoundSweep* sweep) {
  // With the descriptor and geometry gone, canDraw() refuses until a usable sweep is set.
  if (!sweep || sweep->size() == 0 || !sweep->get(-1)) {
    m_sweepMatrix.setIdentity();
    m_imageDescriptor.reset();
    m_frameGeometry.reset();
    m_sweepDisplayOptions = nullptr;
    return;
  }
  // Pose, metadata and geometry are read here once, so the method has to be called again when the
  // current frame changes.
  m_sweepMatrix = sweep->matrix(-1);
  // Metadata of the frame itself take precedence over those of the whole sweep.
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
    // The replacement geometry covers the whole image, so the side of the indicator has to be
    // carried over from the real one.
    whole->setIndicatorPos(geometry->indicatorPos());
    geometry = std::move(whole);
  }
  setImageWithGeometry(descriptor, geometry.get());
  // May be null, which canDraw() takes as not hidden.
  m_sweepDisplayOptions = sweep->components().get<SweepDisplayOptions>();
}

void GlUltrasoundRuler::updateFromMetaData(const UltrasoundMetadata* metadata) {
  // Cleared before the null check, so marks of an earlier frame do not linger when the new one has
  // no metadata.
  m_focalDepths.clear();
  m_roiPoints.clear();
  if (!metadata)
    return;
  if (metadata->startDepth != 0.0)
    Log::warning("", "Non-zero start depth in ultrasound metadata is no longer supported by ultrasound ruler.");
  if (metadata->focalDepth > 0.0)
    m_focalDepths.push_back(metadata->focalDepth);
  const std::vector<double>& roi = metadata->roi;
  // The list holds x and y in turn, so an odd length cannot be paired and gives no outline. The
  // values 10, 20, 30, 40 become the points (10, 20) and (30, 40).
  if (roi.empty() || roi.size() % 2 != 0)
    return;
  for (size_t i = 0; i < roi.size(); i += 2)
    m_roiPoints.emplace_back(roi[i], roi[i + 1], 0.0);
}

void GlUltrasoundRuler::setImageWithGeometry(const ImageDescriptor& descriptor, const FrameGeometry* geometry) {
  if (!geometry)
    return;
  // Works on a clone, since the descriptor is replaced and the caller's geometry must stay as it
  // is. The descriptor has to be set before the conversion, which may need it.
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
  // Image coordinates are millimetres from the image centre, pixels count from the centre of the
  // first one. With 400 rows of 0.2 mm, an offset of -40 mm gives -200 - 0.5 + 200 = -0.5, the
  // upper border of the first row.
  const double y0 = converted->offset().y() / spacing.y() - 0.5 + size.y() / 2.0;
  const double length = converted->depth() / spacing.y();
  m_rulerStart = Eigen::Vector2d(x0, y0);
  // A fan that opens upwards runs towards smaller rows.
  m_rulerEnd = Eigen::Vector2d(x0, converted->isTopDown() ? y0 + length : y0 - length);

  const FrameGeometry::Fan fan = converted->createFan();
  // Without a top edge there is no corner to put the indicator at.
  if (fan.edges.empty() || fan.edges.front().points.empty()) {
    m_renderOrientationIndicator = false;
  } else {
    const std::vector<Eigen::Vector3d>& topEdge = fan.edges.front().points;
    const bool right = converted->indicatorPos() == FrameGeometry::OrientationIndicatorPosition::Right;
    const Eigen::Vector2d corner = (right ? topEdge.back() : topEdge.front()).head<2>();
    // Same conversion from millimetres to pixels as for the ruler's start, here for both axes.
    m_indicatorPosition = corner.cwiseQuotient(spacing) - Eigen::Vector2d::Constant(0.5) + size / 2.0;
    m_indicatorDirection = Eigen::Vector2d(right ? 1.0 : -1.0, -1.0);
  }
  m_imageDescriptor = std::make_unique<ImageDescriptor>(descriptor);
  m_frameGeometry = std::move(converted);
}

bool GlUltrasoundRuler::compareImageDescriptor(const ImageDescriptor& descriptor) const {
  // The result is true for a difference, not for a match, and also when no image has been set.
  // Only spacing and dimensions are compared.
  if (!m_imageDescriptor)
    return true;
  return m_imageDescriptor->spacing() != descriptor.spacing() ||
         m_imageDescriptor->dimensions() != descriptor.dimensions();
}

void GlUltrasoundRuler::setDrawOnRightSide(bool right) {
  m_drawOnRightSide = right;
  // The ruler is moved here at once, because setImageWithGeometry() returns early for an unchanged
  // image and would leave it on the old side.
  const double x = right && m_imageDescriptor ? m_imageDescriptor->width() : 0.0;
  m_rulerStart.x() = x;
  m_rulerEnd.x() = x;
}

// Everything draw() works out before it draws, in frame pixels unless said otherwise.
struct GlUltrasoundRuler::Layout {
  GL::ViewState frameView;  // the view's camera with the frame's pixels as model coordinates
  Eigen::Matrix4d frameMatrix = Eigen::Matrix4d::Identity();  // frame pixels to the view's world
  std::array<Eigen::Vector3d, 3> pixelIncrements;  // frame pixels per window pixel: x, y, depth
  // Set when the frame is seen edge-on: the ruler then stands off along z instead of x, and the
  // markers are left out.
  bool perpendicular = false;
  bool mirrored = false;
  Eigen::Vector3d start = Eigen::Vector3d::Zero();        // A: where the scale starts
  Eigen::Vector3d centimetre = Eigen::Vector3d::Zero();   // c: 1 cm along the ruler
  Eigen::Vector3d outward = Eigen::Vector3d::Zero();      // n: 1 cm across the ruler
  double unit = 0.0;                                      // w: 7.5 scaled window pixels along n
  double dpi = 1.0;
  Ticks ticks;
};

void GlUltrasoundRuler::draw(const GlView& view) {
  if (!canDraw(view))
    return;
  const double dpi = GL::dpiScale();
  // Labels are rendered in the scale and colour of their first draw.
  if (dpi != m_cachedDpiScale || m_color != m_cachedLabelColor) {
    m_labelCache.clear();
    m_cachedDpiScale = dpi;
    m_cachedLabelColor = m_color;
  }
  const GL::StateGuard guard(static_cast<unsigned>(GL::StateGuard::State::All));
  // Read before the pipeline switches smoothing on, so that it can be put back at the end.
  const bool lineSmoothWasOn = glIsEnabled(GL_LINE_SMOOTH);
  ensureGlResources();
  Layout layout = computeLayout(view, dpi);
  // Must come before any drawing, as it moves the start that ticks, markers and labels share.
  placeForLabels(view, layout);

  // The ruler lies in the frame's plane or close to it, so a depth test could hide it behind the
  // image.
  glDisable(GL_DEPTH_TEST);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  GL::FixedFunctionPipeline& pipeline = GL::FixedFunctionPipeline::instance();
  pipeline.enable(layout.frameView, 1);
  pipeline.setLineSmooth(true);
  drawTicks(pipeline, layout);
  drawMarkers(pipeline, layout);
  pipeline.disable();
  drawLabels(view, layout);
  if (lineSmoothWasOn)
    glEnable(GL_LINE_SMOOTH);
}

bool GlUltrasoundRuler::canDraw(const GlView& view) const {
  if (!isVisible() || !m_imageDescriptor || !m_frameGeometry || !m_imageDescriptor->isMetric() ||
      !m_imageDescriptor->spacing().allFinite())
    return false;
  // The option hides the ruler in MPR views alone; other views still show it.
  const bool hiddenInMpr = m_sweepDisplayOptions && !m_sweepDisplayOptions->showInMPR;
  return !(hiddenInMpr && view.viewType() == GlView::MprView2D);
}

void GlUltrasoundRuler::ensureGlResources() {
  if (!m_framebuffer)
    m_framebuffer = std::make_unique<GL::Framebuffer>();
  if (!m_lineVertexBuffer)
    m_lineVertexBuffer = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
  if (!m_quadVertexBuffer) {
    m_quadVertexBuffer = std::make_unique<GL::VertexBuffer>(GL_STATIC_DRAW);
    // A unit square, which renderLabel() stretches to the size of each label.
    const std::vector<Eigen::Vector3f> corners{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const std::vector<Eigen::Vector2f> texCoords{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    m_quadVertexBuffer->setData(corners, texCoords);
  }
}

GlUltrasoundRuler::Layout GlUltrasoundRuler::computeLayout(const GlView& view, double dpi) {
  Layout layout;
  layout.dpi = dpi;
  const Eigen::Vector3d spacing = m_imageDescriptor->spacing();
  const bool mprView = view.viewType() == GlView::MprView2D;
  const Eigen::Matrix4d pixelToImage = m_imageDescriptor->pixelToImageMatrix();
  // MPR views show the frame at its tracked pose, so the sweep matrix takes part; other views use
  // the frame's own image coordinates.
  layout.frameMatrix = mprView ? Eigen::Matrix4d(matrix() * m_sweepMatrix * pixelToImage)
                               : Eigen::Matrix4d(matrix() * pixelToImage);
  layout.frameView = view.viewState();
  layout.frameView.setModelViewMatrix(view.viewState().modelViewMatrix() * layout.frameMatrix);
  layout.pixelIncrements = layout.frameView.unprojectPixelIncrementOrtho();
  const auto& [dx, dy, dz] = layout.pixelIncrements;

  // Whether the frame is seen edge-on, and whether the axis the ruler stands off along (x in
  // the frame's plane, the frame's normal edge-on) points to the left of the screen.
  layout.perpendicular = std::abs(dz.x()) > 0.1;
  layout.mirrored = layout.perpendicular ? dx.z() < 0 : dx.x() < 0;
  const double sideSign = layout.mirrored ? -1.0 : 1.0;
  Eigen::Vector3d start(sideSign * m_rulerStart.x(), m_rulerStart.y(), 0.0);
  const Eigen::Vector3d end(sideSign * m_rulerEnd.x(), m_rulerEnd.y(), 0.0);
  // The offset is in millimetres and moves zero back, away from the fan: 10 mm at 0.2 mm per pixel
  // are 50 pixels. Ticks between there and the fan are filtered out later.
  if (!isCircular())
    start.y() += (isTopDown() ? -1.0 : 1.0) * m_depthOffset / spacing.y();
  const Eigen::Vector3d along = (end - start).normalized();
  // One centimetre is 10 mm divided by the spacing, so 50 pixels at 0.2 mm. The y axis stands in
  // for a direction that is not finite.
  layout.centimetre = (10.0 * spacing.cwiseInverse()).cwiseProduct(along.allFinite() ? along : Eigen::Vector3d::UnitY());

  double lengthCm = (end - start).cwiseProduct(spacing / 10.0).norm();
  // Ticks of a circular fan go both ways from the start, so each direction gets half the length.
  if (isCircular())
    lengthCm /= 2.0;
  // Measured vertically on the screen and divided by the display scale, so the spacing limits in
  // chooseTicks() mean the same on dense displays.
  const double pixelsPerCm =
    std::abs(layout.frameView.project(start + layout.centimetre).y() - layout.frameView.project(start).y()) /
    (0.75 * dpi);
  layout.ticks = chooseTicks(lengthCm, pixelsPerCm, m_rulerLengthTolerance);

  const int width = m_imageDescriptor->width();
  if (layout.perpendicular) {
    start.x() = layout.frameMatrix.inverse()(0, 3);
    layout.outward = Eigen::Vector3d(0.0, 0.0, 10.0 / spacing.z());
  } else {
    // The frame's left or right border as it appears on the screen.
    start.x() += layout.mirrored ? width - 0.5 : -0.5;
    layout.outward = Eigen::Vector3d(10.0 / spacing.x(), 0.0, 0.0);
  }
  // For a frame seen face-on, the vector now points from the chosen border into the image,
  // mirrored or not. Ticks extend along it, and labels sit on the other side of the scale.
  if (m_drawOnRightSide != layout.mirrored)
    layout.outward = -layout.outward;
  // The product is millimetres per window pixel times 0.75 and the display scale. At scale 1 and
  // 0.2 mm per pixel it is 0.15; that many centimetres are 1.5 mm, or 7.5 pixels.
  layout.unit = 0.75 * dpi * spacing.y() * dy.norm();
  start += 2.5 * layout.unit * layout.outward;
  if (layout.perpendicular)
    start += m_perpendicularViewLateralOffset / 10.0 * layout.outward;
  layout.start = start;
  return layout;
}

// Keeps the tick labels inside the viewport: the ruler moves in by as much as the widest
// label ("XXX") would stick out.
void GlUltrasoundRuler::placeForLabels(const GlView& view, Layout& layout) {
  const GlImage* widest = getOrCreateLabel("XXX");
  const int labelWidth = widest ? widest->width() : 0;
  const Eigen::Vector4i& viewport = view.viewState().viewport();
  const Eigen::Vector3d anchor = layout.start - layout.outward * layout.unit / 2.0;
  // The outer edge of the widest label with a gap of 3 pixels, measured from the viewport's left
  // border.
  const double labelEdge = layout.frameView.project(anchor).x() +
                           (m_drawOnRightSide ? labelWidth + 3.0 : -labelWidth - 3.0) - viewport.x();
  // Frame pixels per window pixel, to turn the overhang on the screen into a shift of the frame
  // point.
  const double pixelStep = layout.pixelIncrements[0].norm();
  double shift = 0.0;
  // An edge at -20 with 0.5 frame pixels per window pixel gives a shift of -10; subtracting it
  // below moves the ruler 10 frame pixels to the right.
  if (labelEdge < 0.0)
    shift = labelEdge * pixelStep;
  else if (labelEdge > viewport.z())
    shift = (labelEdge - viewport.z()) * pixelStep;
  // In a mirrored view the frame axis runs to the left on the screen, so the same correction needs
  // the opposite sign.
  if (layout.mirrored)
    shift = -shift;
  (layout.perpendicular ? layout.start.z() : layout.start.x()) -= shift;
}

void GlUltrasoundRuler::drawTicks(GL::FixedFunctionPipeline& pipeline, const Layout& layout) {
  // A series of no steps would be a lone tick at the start: nothing to read, so none.
  const Ticks& ticks = layout.ticks;
  if (ticks.majorCount > 0)
    renderRulerTicks(pipeline, ticks.majorCount, layout.start, layout.centimetre * ticks.step,
                     2.0 * layout.unit * layout.outward, m_color);
  // Half the step with twice the count, so every second minor tick falls on a major one. They are
  // shorter and, as the factor also scales alpha, fainter.
  if (ticks.minorCount > 0)
    renderRulerTicks(pipeline, ticks.minorCount, layout.start, layout.centimetre * ticks.step / 2.0,
                     1.8 * layout.unit * layout.outward, m_color * 0.66667);
}

void GlUltrasoundRuler::renderRulerTicks(GL::FixedFunctionPipeline& pipeline, int count, const Eigen::Vector3d& start,
                                         const Eigen::Vector3d& step, const Eigen::Vector3d& tick,
                                         const Eigen::Vector4d& color) {
  std::vector<Eigen::Vector3f> positions;
  for (const int i : visibleTicks(count, start, step)) {
    const Eigen::Vector3d base = start + i * step;
    positions.push_back(base.cast<float>());
    positions.push_back((base + tick).cast<float>());
  }
  // With all ticks filtered out there is nothing to upload or draw.
  if (positions.empty())
    return;
  ensureGlResources();
  const std::vector<Eigen::Vector4f> colors(positions.size(), color.cast<float>());
  m_lineVertexBuffer->setData(positions, colors);
  pipeline.setLineWidth(m_ticksLineWidth);
  m_lineVertexBuffer->draw(GL::Primitive::Lines);
}

std::vector<int> GlUltrasoundRuler::visibleTicks(int count, const Eigen::Vector3d& start,
                                                 const Eigen::Vector3d& step) const {
  // The limit is the unshifted ruler start, whereas the start passed in may lie before it by the
  // depth offset.
  return visibleTickIndices(count, start.y(), step.y(), m_rulerStart.y(), isTopDown(), isCircular());
}

void GlUltrasoundRuler::drawMarkers(GL::FixedFunctionPipeline& pipeline, const Layout& layout) {
  if (layout.perpendicular)
    return;
  const Eigen::Vector3d& c = layout.centimetre;
  const Eigen::Vector3d across = layout.outward * layout.unit;
  const auto drawLines = [&](const std::vector<Eigen::Vector3d>& points, GL::Primitive primitive) {
    std::vector<Eigen::Vector3f> positions;
    for (const Eigen::Vector3d& point : points)
      positions.push_back(point.cast<float>());
    // The one line buffer is refilled for each shape, so it has to be drawn before the next
    // upload.
    m_lineVertexBuffer->setData(positions);
    m_lineVertexBuffer->draw(primitive);
  };
  pipeline.setColor(m_secondaryColor);

  if (m_renderFocalDepths) {
    pipeline.setLineWidth(2.5f);
    for (const double focalDepth : m_focalDepths) {
      // Focal depths are millimetres and the vector is one centimetre, hence the division by 10.
      // The centre is set off so that one corner of the diamond touches the scale.
      const Eigen::Vector3d centre = layout.start + c * focalDepth / 10.0 + across;
      drawLines({centre - across, centre + c * layout.unit, centre + across, centre - c * layout.unit},
                GL::Primitive::LineLoop);
    }
  }
  if (m_renderOrientationIndicator && !isCircular()) {
    const double w = layout.unit;
    const Eigen::Vector3d p0 =
      Eigen::Vector3d(m_indicatorPosition.x() + 1.5 * w * 10.0 / m_imageDescriptor->spacing().x() *
                                                  m_indicatorDirection.x(),
                      m_indicatorPosition.y(), 0.0);
    const Eigen::Vector3d halfBase = layout.outward * 0.75 * w;
    // Height of an equilateral triangle: the base is 1.5 w, and 1.5 times 0.866 gives about 1.3 w.
    // The indicator's y direction is -1, so the apex lies along the ruler's direction.
    const Eigen::Vector3d apex = p0 - c * (0.75 * w * 2.0 * 0.8660254037844386 * m_indicatorDirection.y());
    pipeline.setLineWidth(1.0f);
    drawLines({p0 - halfBase, p0 + halfBase, apex}, GL::Primitive::TriangleFan);
    // The outline goes over the edge of the fill, since line smoothing does not act on filled
    // triangles.
    drawLines({p0 - halfBase, p0 + halfBase, apex}, GL::Primitive::LineLoop);
  }
  if (m_roiPoints.size() > 1) {
    pipeline.setLineWidth(2.0f);
    pipeline.setLineStipple(1, 0xAAAA);
    drawLines(m_roiPoints, GL::Primitive::LineLoop);
    // Back to a solid pattern, or later lines would be dashed as well.
    pipeline.setLineStipple(1, 0xFFFF);
  }
}

void GlUltrasoundRuler::drawLabels(const GlView& view, const Layout& layout) {
  const Eigen::Vector4i& viewport = view.viewState().viewport();
  // Window pixels with y down, as ViewState::project gives them.
  const GL::ViewState screen(viewport,
                             GL::createOrtho(viewport.x(), viewport.x() + viewport.z(), viewport.y() + viewport.w(),
                                             viewport.y(), 1.0, -1.0),
                             Eigen::Matrix4d::Identity());
  GL::FixedFunctionPipeline& pipeline = GL::FixedFunctionPipeline::instance();
  pipeline.enable(screen, 2);
  // Labels are rendered onto transparent black, so their colours already carry their alpha and
  // must not be multiplied by it again.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

  const Ticks& ticks = layout.ticks;
  const Eigen::Vector3d& c = layout.centimetre;
  const Eigen::Vector3d across = layout.outward * layout.unit;
  // Uses the row where the fan starts rather than that of the scale's zero, which the depth offset
  // may have moved away from the image.
  Eigen::Vector3d anchor(layout.start.x(), m_rulerStart.y(), layout.start.z());
  if (isCircular())
    anchor -= c * ticks.step * (ticks.minorCount / 2);
  // Up on the screen for a fan that opens downwards.
  const double up = isTopDown() ? -1.0 : 1.0;
  const auto screenPoint = [&](const Eigen::Vector3d& framePoint) {
    return Eigen::Vector2d(layout.frameView.project(framePoint).head<2>());
  };
  if (!m_labelText.empty())
    renderLabel(pipeline, m_labelText, screenPoint(anchor + 2.0 * across) + Eigen::Vector2d(0, up * 0.75 * layout.dpi * 60));
  if (!ticks.unit.empty())
    renderLabel(pipeline, ticks.unit, screenPoint(anchor - across / 2.0) + Eigen::Vector2d(0, up * 0.75 * layout.dpi * 30));
  // Uses the same filter and step as the major ticks, so numbers and ticks stay paired.
  if (ticks.majorCount > 0)
    for (const int i : visibleTicks(ticks.majorCount, layout.start, c * ticks.step))
      renderLabel(pipeline, tickLabelText(ticks.labelStep, i), screenPoint(layout.start + i * c * ticks.step - across / 2.0));
  pipeline.disable();
}

// The cache owns the image; the pointer is valid until draw() empties the cache for a new scale or
// colour.
GlImage* GlUltrasoundRuler::getOrCreateLabel(const std::string& text) {
  if (const auto it = m_labelCache.find(text); it != m_labelCache.end())
    return it->second.get();
  ensureGlResources();
  GL::TextRenderer::Font font;
  font.family = "DejaVu Sans";
  font.size = 11.0;
  font.color = m_color;
  const GL::TextRenderer::TextSize size = GL::TextRenderer::measureText(text, font);
  auto label = std::make_unique<GlImage>(PixelType::UByte, size.width + 3, size.height + 1, 1, 4);
  {
    // A label may be made in the middle of drawing the view, whose framebuffer and viewport have
    // to come back afterwards.
    const GL::StateGuard guard(GL::StateGuard::State::Framebuffer | GL::StateGuard::State::Viewport |
                               GL::StateGuard::State::ClearColor | GL::StateGuard::State::Scissor);
    m_framebuffer->attach(label->texture(), 0);
    m_framebuffer->bind();
    m_framebuffer->setDrawBuffers();
    // A scissor box set for the view would otherwise clip both the clearing and the text.
    glDisable(GL_SCISSOR_TEST);
    glViewport(0, 0, label->width(), label->height());
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    GL::TextRenderer::instance().renderText(text, 1.0, 1.0, font, GL::TextRenderer::AlignLeft,
                                            GL::TextRenderer::AlignBottom);
    // The framebuffer is shared by the labels and should not keep hold of this texture.
    m_framebuffer->detach(0);
  }
  return m_labelCache.emplace(text, std::move(label)).first->second.get();
}

void GlUltrasoundRuler::renderLabel(GL::FixedFunctionPipeline& pipeline, const std::string& text,
                                    const Eigen::Vector2d& position) {
  const GlImage* label = getOrCreateLabel(text);
  const double width = label->width();
  const double height = label->height();
  // Whole pixels keep the text as crisp as it was rendered; the texture's rows run bottom-up.
  const double left = std::round(position.x() - (m_drawOnRightSide ? 0.0 : width));
  const double top = std::round(position.y()) - std::floor(height / 2.0);
  Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
  placement(0, 0) = width;
  // The negative height turns the square over: its y = 0 lands at top + height and its y = 1 at
  // top, which brings the bottom-up rows upright.
  placement(1, 1) = -height;
  placement(0, 3) = left;
  placement(1, 3) = top + height;
  pipeline.setModelViewMatrix(placement);
  // White leaves the colour stored in the texture unchanged.
  pipeline.setColor(Eigen::Vector4d(1.0, 1.0, 1.0, 1.0));
  label->bind(0);
  m_quadVertexBuffer->draw(GL::Primitive::TriangleFan);
  label->unbind();
}

bool GlUltrasoundRuler::isCircular() const {
  return m_frameGeometry && m_frameGeometry->isCircular();
}

bool GlUltrasoundRuler::isTopDown() const {
  // Without a geometry the ruler is treated as running downwards.
  return !m_frameGeometry || m_frameGeometry->isTopDown();
}

}  // namespace Velkaron::US
