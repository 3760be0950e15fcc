/*
 * Draws an ultrasound sweep on a slice plane. If the slice lies in the plane of the frame
 * addressed by index -1, seen from either side and within two tolerances, that frame is drawn
 * directly as an image. Otherwise the plane is filled by a reconstruction from the sweep's frames,
 * which can be sharpened in a second pass through offscreen textures. The GL helpers are made on
 * demand, so thickness and maximum distance are kept in pending members and handed over once the
 * reconstruction exists. Default poses and extents come from a box spanned between the first and
 * the last frame.
 */
#include "us/display/GlSliceRendererSweep.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlSharpenFilter.h"
#include "sdk/gl/GlSliceRendererImage.h"
#include "sdk/gl/GlUtils.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/Selection.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/display/SweepDisplayDataController.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/display/USPluginSettings.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <exception>

namespace Velkaron::US {

namespace {

constexpr double kSweepRendererPi = 3.14159265358979323846;
// Lower bound for both plane tolerances, in radians for the angle and in millimetres for the
// distance. With a tolerance of zero, testPlane would refuse poses that differ by mere rounding.
constexpr double kMinimumPlaneTolerance = 1e-6;

/// A half turn about the frame's x axis: the frame seen from behind.
Eigen::Matrix4d frameFlip() {
  // Negates y and z and keeps x, so this is a proper rotation without mirroring and its own
  // inverse.
  return Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
}

void writeSweepRendererParam(Properties& p, const std::string& key, const auto& value, std::string_view attributes) {
  p.setParam(key, value);
  p.setParamAttributes(key, parseAttributeString(attributes));
}

// Index of the component with the largest magnitude; w is ignored. The comparisons are strict, so
// ties go to the lower index: (0.7, 0.7, 0) gives 0 and (0, 0.7, 0.7) gives 1.
int largestAbsoluteRow(const Eigen::Vector4d& axis) {
  const Eigen::Vector3d a = axis.head<3>().cwiseAbs();
  if (a[2] > a[0] && a[2] > a[1])
    return 2;
  if (a[1] > a[0])
    return 1;
  return 0;
}

// Shared by the reconstruction, the plane renderer and the sharpening program, so the exception's
// text is what tells the failures apart.
void logSetupFailure(const std::exception& e) {
  Log::error("", std::string("Could not initialize UltrasoundSweep rendering shader: ") + e.what());
}

}  // namespace

GlSliceRendererSweep::GlSliceRendererSweep() {
  // Without a context (views ask for poses before they draw) the set-up waits for the first
  // render.
  if (GL::ContextManager::hasCurrentContext())
    ensureReconstruction();
}

// Releases in a fixed order, sharpening textures first and reconstruction last, instead of leaving
// it to the order in which the members are declared.
GlSliceRendererSweep::~GlSliceRendererSweep() {
  for (auto& target : m_sharpenTargets)
    target.reset();
  m_sharpenFilter.reset();
  m_sharpenProgram.reset();
  m_framebuffer.reset();
  m_planeRenderer.reset();
  m_reconstruction.reset();
}

// Creates the reconstruction on first use and returns whether there is one. A standard exception
// ends here, so callers test the result and may call again.
bool GlSliceRendererSweep::ensureReconstruction() {
  if (m_reconstruction)
    return true;
  try {
    m_reconstruction = std::make_unique<GlSweepReconstruction>();
    // Values set before the reconstruction existed would be lost without this handover.
    m_reconstruction->setThickness(m_pendingThickness);
    m_reconstruction->setMaxDistance(m_pendingMaxDistance);
    m_setupFailureLogged = false;
  } catch (const std::exception& e) {
    // Tried again at the next render; logged once per failure streak.
    if (!m_setupFailureLogged)
      logSetupFailure(e);
    m_setupFailureLogged = true;
  }
  return m_reconstruction != nullptr;
}

// The renderer is set up in a local and moved into the member last, so a throw leaves the member
// null and the next render() tries again.
bool GlSliceRendererSweep::createPlaneRenderer() {
  try {
    auto renderer = std::make_unique<GlSliceRendererImage>(false);
    // renderOriginal puts the frame's pose into the camera; applying it here as well would move
    // the frame twice.
    renderer->setIgnoreMatrix(true);
    m_planeRenderer = std::move(renderer);
    return true;
  } catch (const std::exception& e) {
    logSetupFailure(e);
    return false;
  }
}

// -- parameters -------------------------------------------------------------------------

void GlSliceRendererSweep::configure(const Properties* p) {
  if (!p)
    return;
  p->getParam("showAll", m_showAll);
  p->getParam("interpolationMode", m_interpolationMode);
  p->getParam("compoundingMode", m_compoundingMode);
  // Kept, like setFrameThickness keeps it, for a reconstruction made at the first render.
  if (double thickness = 0.0; p->getParam("thickness", thickness)) {
    m_pendingThickness = thickness;
    if (m_reconstruction)
      m_reconstruction->setThickness(thickness);
  }
  p->getParam("sharpenFactor", m_sharpenFactor);
  p->getParam("sharpenAngleWeighting", m_sharpenAngleWeighting);
}

void GlSliceRendererSweep::configuration(Properties* p) const {
  if (!p)
    return;
  writeSweepRendererParam(*p, "showAll", m_showAll, "label: 'Ignore selection (show all frames)'");
  writeSweepRendererParam(*p, "compoundingMode", m_compoundingMode,
                          "label: 'Compounding mode', values: 'Direct rendering, Backward Compounding'");
  p->setParamAttribute("compoundingMode", "kind", std::to_string(ParameterBase::KindEnumeration));
  writeSweepRendererParam(*p, "interpolationMode", m_interpolationMode,
                          "label: 'Interpolation mode', values: 'Nearest neighbor, Linear interpolation'");
  p->setParamAttribute("interpolationMode", "kind", std::to_string(ParameterBase::KindEnumeration));
  writeSweepRendererParam(*p, "sharpenFactor", m_sharpenFactor,
                          "label: 'Sharpening Amount', withSlider: true, min: 0.0, max: 1.0, step: 0.01, decimals: 2");
  writeSweepRendererParam(
      *p, "sharpenAngleWeighting", m_sharpenAngleWeighting,
      "label: 'Sharpen Angle Influence', withSlider: true, min: 0.0, max: 1.0, step: 0.01, decimals: 2");
  // The thickness matters in backward compounding alone, so it is published just for that mode,
  // with the value the reconstruction holds.
  if (m_reconstruction && m_compoundingMode == BackwardCompounding)
    writeSweepRendererParam(*p, "thickness", m_reconstruction->thickness(),
                            "label: 'Frame thickness (mm)', withSlider: true, min: 0.0, max: 9.9, step: 0.1, decimals: 1");
}

// Takes degrees and stores radians: 1 degree becomes about 0.01745, while 0 or a negative angle
// becomes the minimum of 1e-6.
void GlSliceRendererSweep::setOriginalPlaneAngleTolerance(double degrees) {
  m_angleTolerance = std::max(degrees * kSweepRendererPi / 180.0, kMinimumPlaneTolerance);
}

double GlSliceRendererSweep::originalPlaneAngleTolerance() const {
  return m_angleTolerance * 180.0 / kSweepRendererPi;
}

void GlSliceRendererSweep::setOriginalPlaneTranslationTolerance(double millimetres) {
  m_translationTolerance = std::max(millimetres, kMinimumPlaneTolerance);
}

// Translation comes first and the angle second; both are doubles, so swapped arguments would
// compile unnoticed.
void GlSliceRendererSweep::setOriginalPlaneTolerance(double translation, double angleDegrees) {
  setOriginalPlaneTranslationTolerance(translation);
  setOriginalPlaneAngleTolerance(angleDegrees);
}

// Outside backward compounding this warns but still stores and forwards the value, so it counts
// after a later change of mode.
void GlSliceRendererSweep::setFrameThickness(double millimetres) {
  if (m_compoundingMode != BackwardCompounding)
    Log::warning("GlSliceRendererSweep", "Setting the frame thickness only affects the BackwardCompounding rendering mode.");
  m_pendingThickness = millimetres;
  if (m_reconstruction)
    m_reconstruction->setThickness(millimetres);
}

double GlSliceRendererSweep::frameThickness() const {
  return m_reconstruction ? m_reconstruction->thickness() : m_pendingThickness;
}

// Works like setFrameThickness, with the warning tied to the other mode.
void GlSliceRendererSweep::setMaxDistance(double millimetres) {
  if (m_compoundingMode != DirectRendering)
    Log::warning("GlSliceRendererSweep", "Setting the maximum distance only affects the DirectRendering compounding mode.");
  m_pendingMaxDistance = millimetres;
  if (m_reconstruction)
    m_reconstruction->setMaxDistance(millimetres);
}

void GlSliceRendererSweep::setSharpening(double factor, double angleWeighting) {
  // Limits to 0 to 1, so -0.5 becomes 0 and 3 becomes 1. NaN is caught first because std::clamp
  // gives no usable result for it. A factor of 0 turns the sharpening pass off.
  auto unit = [](double v) { return std::isnan(v) ? 1.0 : std::clamp(v, 0.0, 1.0); };
  m_sharpenFactor = unit(factor);
  m_sharpenAngleWeighting = unit(angleWeighting);
}

// Number of pixels that span a length of 3, made odd. A pixel size of 0.25 gives 12 and then 13;
// 0.01 gives 300, is capped to 100 and becomes 101; a size of 5 gives 0 and then 1.
int GlSliceRendererSweep::sharpenKernelSize(double pixelSize) {
  const double pixels = 3.0 / pixelSize;
  // Tiny, zero, negative or undefined pixel sizes take the largest kernel: the integer
  // conversion of an infinite or undefined count would be undefined.
  const int n = pixelSize > 0.0 && std::isfinite(pixels) ? static_cast<int>(std::min(pixels, 100.0)) : 100;
  // Setting the lowest bit makes the size odd, so the kernel has a centre pixel.
  return n | 1;
}

// -- geometry ---------------------------------------------------------------------------

bool GlSliceRendererSweep::accepts(const Data* data) const {
  return dynamic_cast<const UltrasoundSweep*>(data) != nullptr;
}

// Expresses the frame in slice coordinates, where the z translation is its origin's distance from
// the plane. Shifts within the plane are ignored, but a turn within it counts: a frame moved 20 mm
// sideways passes, one rotated by 90 degrees about the normal does not.
bool GlSliceRendererSweep::testPlane(const Slice& slice, const Eigen::Matrix4d& matrix) const {
  const Eigen::Matrix4d inSlice = slice.pose().inverse() * matrix;
  // A slice pose that cannot be inverted yields non-finite entries and is refused here, before an
  // angle is taken from them.
  if (!inSlice.allFinite() || !(std::abs(inSlice(2, 3)) <= m_translationTolerance))
    return false;
  const double angle = Eigen::AngleAxisd(Eigen::Matrix3d(inSlice.topLeftCorner<3, 3>())).angle();
  return std::isfinite(angle) && std::abs(angle) <= m_angleTolerance;
}

// Tries the frame from the front and then from behind. The flip is multiplied on the right, so it
// turns the frame about its own x axis and leaves its origin in place. The output flag may be null
// and is written just on a match.
bool GlSliceRendererSweep::isOriginalPlane(const Slice& slice, const Eigen::Matrix4d& matrix, bool* flipped) const {
  for (const bool behind : {false, true})
    if (testPlane(slice, behind ? Eigen::Matrix4d(matrix * frameFlip()) : matrix)) {
      if (flipped)
        *flipped = behind;
      return true;
    }
  return false;
}

// Box axes: y is the mean direction of the first and last frames' y axes, z runs from the first
// origin to the last, x is their cross product, and the centre is midway. With origins (0,0,0) and
// (0,0,40) and both y axes (0,1,0), x is (1,0,0), the centre (0,0,20) and the depth 40. An empty
// sweep gives identity and zero extent.
void GlSliceRendererSweep::boundingTransform(const SharedImageSet& sweep, Eigen::Matrix4d& transform,
                                             Eigen::Vector3d& extent) {
  const int n = sweep.size();
  transform = Eigen::Matrix4d::Identity();
  extent = Eigen::Vector3d::Zero();
  if (n == 0)
    return;
  const Eigen::Vector3d frameExtent = sweep.descriptor(0).extent();
  extent << frameExtent.x(), frameExtent.y(), 0.0;
  if (n == 1)
    return;
  const Eigen::Matrix4d first = sweep.matrix(0);
  const Eigen::Matrix4d last = sweep.matrix(n - 1);
  auto normalisedOrZero = [](const Eigen::Vector3d& v) { return v.norm() > 0.0 ? Eigen::Vector3d(v.normalized()) : v; };
  const Eigen::Vector3d y = normalisedOrZero(first.block<3, 1>(0, 1) + last.block<3, 1>(0, 1));
  const Eigen::Vector3d z = normalisedOrZero(last.block<3, 1>(0, 3) - first.block<3, 1>(0, 3));
  transform.block<3, 1>(0, 0) = y.cross(z);
  transform.block<3, 1>(0, 1) = y;
  transform.block<3, 1>(0, 2) = z;
  transform.block<3, 1>(0, 3) = 0.5 * (first.block<3, 1>(0, 3) + last.block<3, 1>(0, 3));
  extent.z() = (last.block<3, 1>(0, 3) - first.block<3, 1>(0, 3)).norm();
}

Eigen::Matrix4d GlSliceRendererSweep::defaultPose(const Data& data, Slice::AnatomicalPlane plane) const {
  Eigen::Matrix4d pose = Slice::planePose(plane);
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(&data);
  if (!sweep)
    return GlSliceRenderer::defaultPose(data, plane);
  const auto* options = sweep->components().get<SweepDisplayOptions>();
  // Linked views take their whole pose from the display controller; the box below is not
  // consulted. Planes up to 0, 1 and above map to indices 1, 2 and 3.
  if (options && options->linkMPR) {
    const int index = plane <= 0 ? 1 : plane == 1 ? 2 : 3;
    const bool sagittal = USPluginSettings().mprLinkMode > 0;
    return SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, index, sagittal);
  }
  Eigen::Matrix4d box;
  Eigen::Vector3d boxExtent;
  boundingTransform(*sweep, box, boxExtent);
  // Just the box's centre is used; the orientation stays that of the anatomical plane.
  pose.block<3, 1>(0, 3) = box.block<3, 1>(0, 3);
  return pose;
}

// Gives each slice axis the box size along the box axis it is closest to. For a box of 50 by 60 by
// 40, the width is first raised to 150; a slice with x along the box's z and y along its y then
// gets 40 by 60.
Eigen::Vector2d GlSliceRendererSweep::extent(const Slice& slice, const Data& data) const {
  const auto* sweep = dynamic_cast<const SharedImageSet*>(&data);
  if (!sweep)
    return GlSliceRenderer::extent(slice, data);
  Eigen::Matrix4d box;
  Eigen::Vector3d boxExtent;
  boundingTransform(*sweep, box, boxExtent);
  boxExtent.x() += 100.0;
  const Eigen::Matrix4d inBox = box.inverse() * slice.pose();
  return {boxExtent[largestAbsoluteRow(inBox.col(0))], boxExtent[largestAbsoluteRow(inBox.col(1))]};
}

// -- drawing ----------------------------------------------------------------------------

void GlSliceRendererSweep::render(const GL::ViewState& view, const Slice& slice, Data& data,
                                  const DisplayOptions2d& options, bool blend) {
  // If either helper cannot be made, nothing is drawn this time and the next call tries again.
  if (!m_planeRenderer)
    createPlaneRenderer();
  if (!ensureReconstruction() || !m_planeRenderer)
    return;
  const auto* sweep = dynamic_cast<const UltrasoundSweep*>(&data);
  // Must come before matrix(-1) is read below, since an empty sweep has no frame to ask.
  if (!sweep || sweep->size() == 0)
    return;
  // A sweep without display options is drawn; it takes options with showInMPR off to hide it.
  if (const auto* sweepOptions = sweep->components().get<SweepDisplayOptions>(); sweepOptions && !sweepOptions->showInMPR)
    return;
  // Both paths get the same mask, whichever one is chosen below.
  const std::shared_ptr<const Mask> fan = m_fan.forSweep(*sweep);
  m_planeRenderer->setMask(fan);
  m_reconstruction->setDefaultMask(fan);
  bool flipped = false;
  if (isOriginalPlane(slice, sweep->matrix(-1), &flipped))
    renderOriginal(view, slice, *sweep, options, flipped, blend);
  else
    renderReconstruction(view, slice, *sweep, options, blend);
}

void GlSliceRendererSweep::renderOriginal(const GL::ViewState& view, const Slice& slice, const SharedImageSet& sweep,
                                          const DisplayOptions2d& options, bool flipped, bool blend) {
  // The frame is drawn in its own coordinates (the plane renderer ignores poses); the camera
  // takes it to the world. The rectangle only has to cover what the view shows.
  const Slice onFrame(flipped ? frameFlip() : Eigen::Matrix4d::Identity(), slice.halfWidth() * 100.0,
                      slice.halfHeight() * 100.0);
  GL::ViewState frameView = view;
  // The frame's pose stands on the right, so it acts first: with a pose that shifts by (0,0,5),
  // the frame point (10,0,0) reaches the world at (10,0,5) before the view applies. The change is
  // made on a copy of the caller's view.
  frameView.setModelViewMatrix(view.modelViewMatrix() * sweep.matrix(-1));
  m_planeRenderer->setInterpolationMode(m_interpolationMode != NearestNeighbor ? GlSliceRendererImage::Linear
                                                                                : GlSliceRendererImage::Nearest);
  GL::StateGuard guard(GL::StateGuard::State::Program | GL::StateGuard::State::Bindings |
                       GL::StateGuard::State::Blend | GL::StateGuard::State::DepthTest);
  m_planeRenderer->render(frameView, onFrame, sweep, options, blend);
}

// Leaves the offscreen framebuffer bound and cleared for renderSlice. Targets 0 to 2 take colour,
// distance and angle, 3 takes depth, and 4 is not attached because the blur fills it later. Call
// it under a StateGuard, as it changes the binding and clear colour.
void GlSliceRendererSweep::prepareSharpeningTargets(const GL::ViewState& view) {
  if (!m_framebuffer)
    m_framebuffer = std::make_unique<GL::Framebuffer>();
  const int w = view.width();
  const int h = view.height();
  // The five textures are created together, so checking the first one's size covers them all.
  if (!m_sharpenTargets[0] || m_sharpenTargets[0]->width() != w || m_sharpenTargets[0]->height() != h) {
    m_sharpenTargets[0] = std::make_unique<GlImage>(PixelType::UByte, w, h, 1, 4);
    // The reconstruction writes the border distance and the angle into one attachment
    // (docs/compounding.md), so the distance target keeps two channels.
    m_sharpenTargets[1] = std::make_unique<GlImage>(PixelType::Float, w, h, 1, 2);
    m_sharpenTargets[2] = std::make_unique<GlImage>(PixelType::Float, w, h, 1, 1);
    m_sharpenTargets[3] = std::make_unique<GlImage>(PixelType::Float, w, h, 1, 1, GL_DEPTH_COMPONENT32F);
    m_sharpenTargets[4] = std::make_unique<GlImage>(PixelType::UByte, w, h, 1, 4);
  }
  m_framebuffer->detachAll();
  m_framebuffer->bind();
  m_framebuffer->attach(m_sharpenTargets[0]->texture(), 0);
  m_framebuffer->attach(m_sharpenTargets[1]->texture(), 1);
  m_framebuffer->attach(m_sharpenTargets[2]->texture(), 2);
  // Depth goes into a texture so that the compositing shader can sample it afterwards.
  glNamedFramebufferTexture(m_framebuffer->id(), GL_DEPTH_ATTACHMENT, m_sharpenTargets[3]->texture().id(), 0);
  m_framebuffer->setDrawBuffers();
  glClearColor(0, 0, 0, 0);
  glClearDepth(1.0);
  // glClear obeys the depth mask; with depth writes off, old depths would survive the clear.
  glDepthMask(GL_TRUE);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void GlSliceRendererSweep::renderReconstruction(const GL::ViewState& view, const Slice& slice,
                                                const SharedImageSet& sweep, const DisplayOptions2d& options,
                                                bool blend) {
  const bool sharpen = m_sharpenFactor > 0.0;
  GLint outputFramebuffer = 0;
  // Must be read before the offscreen framebuffer is bound. The caller may be drawing into a
  // framebuffer other than 0, and the sharpened picture has to go back there.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &outputFramebuffer);
  // Created before any state changes, so the caller's state comes back on the early return too.
  GL::StateGuard guard(GL::StateGuard::State::Framebuffer | GL::StateGuard::State::Viewport |
                       GL::StateGuard::State::Program | GL::StateGuard::State::Bindings |
                       GL::StateGuard::State::Blend | GL::StateGuard::State::DepthTest |
                       GL::StateGuard::State::ClearColor);
  if (sharpen)
    prepareSharpeningTargets(view);

  m_reconstruction->setMode(m_compoundingMode == BackwardCompounding ? GlSweepReconstruction::Backward
                                                                     : GlSweepReconstruction::Both);
  m_reconstruction->setNearestNeighbor(m_interpolationMode == NearestNeighbor);
  // The angle and border distance serve the sharpening shader, so both outputs follow the sharpen
  // flag.
  m_reconstruction->setEncodeAngleInformation(sharpen);
  if (m_reconstruction->encodeDistToBorder() != sharpen)
    m_reconstruction->setEncodeDistToBorder(sharpen);
  // The cast holds because render() has already established that the data is an UltrasoundSweep.
  const auto& ultrasound = static_cast<const UltrasoundSweep&>(sweep);
  if (!m_showAll && sweep.selection().size() > 1) {
    m_reconstruction->setSweep(&ultrasound);
  } else {
    // One selected frame makes no plane: the reconstruction uses every frame then.
    Selection all;
    all.setAll(sweep.size());
    m_reconstruction->setSweep(&ultrasound, &all);
  }
  // When sharpening, blending waits for the composite step; doing it here too would apply the
  // transparency twice.
  GlUtils::setBlendOver(blend && !sharpen);
  m_reconstruction->renderSlice(view, slice, options);
  if (!sharpen)
    return;

  if (!m_sharpenFilter)
    m_sharpenFilter = std::make_unique<GlSharpenFilter>();
  const auto increments = view.unprojectPixelIncrementOrtho();
  // Length of half the sum of the two pixel steps: perpendicular steps of 0.2 give about 0.141,
  // hence a kernel of 21.
  const double pixelSize = (0.5 * (increments[0] + increments[1])).norm();
  m_sharpenFilter->setKernel(sharpenKernelSize(pixelSize), 1.0);
  m_sharpenFilter->computeBlurred(*m_sharpenTargets[0], *m_sharpenTargets[4]);
  if (!m_sharpenProgram) {
    try {
      m_sharpenProgram = GL::Program::createVertexFragment("VelkaronGL/FixedFunctionPipeline.vert",
                                                           "VelkaronUS/SliceRendererSweepSharpen.frag");
    } catch (const std::exception& e) {
      logSetupFailure(e);  // tried again at the next render
    }
  }
  m_framebuffer->detachAll();
  // Drawing has to return to the caller's framebuffer before compositing, or the shader would
  // write into textures it is reading. Without a program, nothing is composited in this call.
  glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(outputFramebuffer));
  if (m_sharpenProgram)
    compositeSharpened(view, blend);
}

void GlSliceRendererSweep::compositeSharpened(const GL::ViewState& view, bool blend) {
  // Set again because the passes before this one may have left a different viewport.
  glViewport(view.viewport()[0], view.viewport()[1], view.width(), view.height());
  glDisable(GL_DEPTH_TEST);
  GlUtils::setBlendOver(blend);
  GL::Program& program = *m_sharpenProgram;
  program.enable();
  // Identity matrices let the square's coordinates pass unchanged to clip space, independent of
  // the camera.
  program.setArgument("u_modelViewMatrix", Eigen::Matrix4d(Eigen::Matrix4d::Identity()));
  program.setArgument("u_projectionMatrix", Eigen::Matrix4d(Eigen::Matrix4d::Identity()));
  program.setArgument("u_strength", static_cast<float>(m_sharpenFactor));
  program.setArgument("u_angleWeighting", static_cast<float>(m_sharpenAngleWeighting));
  program.setArgument("u_intensityOriginal", *m_sharpenTargets[0]);
  program.setArgument("u_distance", *m_sharpenTargets[1]);
  program.setArgument("u_angle", *m_sharpenTargets[2]);
  program.setArgument("u_depth", *m_sharpenTargets[3]);
  program.setArgument("u_intensitySmoothed", *m_sharpenTargets[4]);
  GL::InstanceManagerBase::lookup<GL::FullscreenSquare>().drawFilled();
  // Keeps the textures from staying bound for sampling when the next render attaches them as
  // targets.
  program.unbindImages();
  program.disable();
}

}  // namespace Velkaron::US
