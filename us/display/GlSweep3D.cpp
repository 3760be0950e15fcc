/*
 * Draws ultrasound frames in 3D views as rectangles at their tracked poses, textured or outlined.
 * Each draw builds the shader cache if it is still missing, settles the choices that hold for the
 * whole view (depth offset, order-independent transparency) and then handles the sweeps one by
 * one. Per sweep, the render mode, mask and deformation select one shader variant; its uniforms
 * are set once, and the frame loop changes little more than pose and texture. The GL state touched
 * on the way is saved by a guard in draw(), so drawSweep() relies on being called from there, with
 * the cache built.
 */
#include "us/display/GlSweep3D.h"

#include "sdk/core/Log.h"
#include "sdk/gl/DeformationInclude.h"
#include "sdk/gl/DisplayOptions3d.h"
#include "sdk/gl/FullscreenSquare.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/GlUtils.h"
#include "sdk/gl/InstanceManagerBase.h"
#include "sdk/gl/OrderIndependentTransparency.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/gui/GlVolumeView.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "us/scanconversion/FanOutlineDrawing.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace Velkaron::US {

namespace {

using RenderMode3d = SweepDisplayOptions::RenderMode3d;

/// Whether the camera lies in front of the plane the views slice through, so frames lying in
/// that plane are pulled towards the camera to win against the slice drawn there. Without a
/// slice object the plane is the axial one through the world origin.
bool cameraInFrontOfSlicePlane(const GlVolumeView& view) {
  Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
  // Any non-zero clip orientation turns the normal round: a camera at z = 500 is in front for
  // orientation 0 and behind otherwise. A camera exactly in the plane counts as behind.
  if (view.clipOrientation() != 0)
    normal = -normal;
  return normal.dot(view.cameraPosition()) > 0.0;
}

/// Single-channel frames show as grey: their green and blue read the red channel.
void showSingleChannelAsGrey(const GlImage& image) {
  if (image.channels() != 1)
    return;
  // The swizzle belongs to the texture object, not to the context, so it stays in force for later
  // users of the same texture.
  glTextureParameteri(image.texture().id(), GL_TEXTURE_SWIZZLE_G, GL_RED);
  glTextureParameteri(image.texture().id(), GL_TEXTURE_SWIZZLE_B, GL_RED);
}

/// The frame's GL copy, or null for pixel types that have no texture format.
GlImage* frameTexture(SharedImage& frame) {
  // Only this exception type becomes null, which drawSweep() answers with an outline; any other
  // failure travels on to the caller.
  try {
    return frame.gl();
  } catch (const std::invalid_argument&) {
    return nullptr;
  }
}

std::string sweep3dDefines(RenderMode3d mode, bool withOit) {
  std::string defines;
  if (mode == RenderMode3d::MaskZeroImagePixels)
    defines += "#define MASK_ZERO_PIXELS\n";
  // WITH_OIT is nested here because only the transfer-function variant is translucent. Frames
  // shown as they are leave the string empty.
  if (mode == RenderMode3d::TransferFunction) {
    defines += "#define FANCY\n";
    if (withOit)
      defines += "#define WITH_OIT\n";
  }
  return defines;
}

}  // namespace

GlSweep3D::GlSweep3D() = default;

// Defined here because the header only forward-declares the program cache, whose full type the
// unique_ptr needs for deletion.
GlSweep3D::~GlSweep3D() = default;

bool GlSweep3D::ensureProgramCache() {
  if (m_programs)
    return true;
  // Built at the first draw, where a context is current (objects are made on the GUI thread
  // before any view renders); after a failed build it is tried again at the next draw, and
  // the failure is logged once until a build succeeds.
  try {
    m_programs = std::make_unique<GL::ProgramCache>(
        GL::Program::createVertexFragment("VelkaronUS/Sweep3D.vert", "VelkaronUS/Sweep3D.frag", "", 1), 10);
    m_setUpFailureLogged = false;
  } catch (const std::exception& error) {
    m_programs.reset();
    if (!m_setUpFailureLogged)
      Log::log(Log::Error, "", std::string("Could not initialize GlSweep3D: ") + error.what());
    m_setUpFailureLogged = true;
  }
  return m_programs != nullptr;
}

void GlSweep3D::setCustomDisplayOptions(SweepDisplayOptions* sweepOptions, DisplayOptions3d* options3d) {
  // Only the pointers are kept, so the options must outlive their use here or be replaced by null.
  // drawSweep() falls back to the sweep's components for each of the two separately.
  m_customSweepOptions = sweepOptions;
  m_customOptions3d = options3d;
}

std::pair<SweepDisplayOptions*, DisplayOptions3d*> GlSweep3D::customDisplayOptions() const {
  return {m_customSweepOptions, m_customOptions3d};
}

Geometry::AlignedBox GlSweep3D::bounds() const {
  Geometry::AlignedBox box;
  for (const UltrasoundSweep* sweep : sweeps)
    if (sweep)
      box.addBox(sweep->bounds());
  return box;
}

std::vector<int> GlSweep3D::drawOrder(const UltrasoundSweep& sweep, const Eigen::Matrix4d& cameraMatrix,
                                      RenderMode3d mode, int maxFrames) {
  const int n = sweep.size();
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  if (mode == RenderMode3d::TransferFunction) {
    const Eigen::Matrix4d worldToEye = cameraMatrix.inverse();
    std::vector<double> keys(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      keys[size_t(i)] = (worldToEye * sweep.matrix(i).col(3))[2];
    // Eye space looks along negative z, so ascending z is far to near: origins at z = -300, -100
    // and -200 give the order 0, 2, 1. Blending depends on this order.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return keys[size_t(a)] < keys[size_t(b)]; });
  }
  // Cutting at the front keeps the nearest frames after sorting, or the highest indices otherwise:
  // 5 frames with maxFrames 2 leave 3 and 4.
  if (maxFrames > 0 && maxFrames < n)
    order.erase(order.begin(), order.end() - maxFrames);
  return order;
}

int GlSweep3D::framesToDraw(const UltrasoundSweep& sweep) const {
  // This is an upper bound: drawOrder() cuts to maxFrames before the unselected frames are
  // skipped, so fewer may be drawn.
  const int frames = showUnselectedFrames ? sweep.size() : sweep.selection().size();
  return maxFrames > 0 && maxFrames < frames ? maxFrames : frames;
}

void GlSweep3D::draw(const GlView& view) {
  if (!isVisible() || sweeps.empty() || !ensureProgramCache())
    return;
  // Views of another kind leave this null and get neither the depth offset nor order-independent
  // transparency.
  const auto* volumeView = dynamic_cast<const GlVolumeView*>(&view);
  bool polygonOffset = false;
  bool withOit = false;
  if (volumeView) {
    polygonOffset = !volumeView->clipPlane() && cameraInFrontOfSlicePlane(*volumeView);
    if (volumeView->orderIndependentTransparency()) {
      // The limit applies to the sum over the sweeps, since they share the view's fragment
      // storage: 150 and 100 frames just fit the default of 250, one more sends them all to sorted
      // blending.
      int frames = 0;
      for (const UltrasoundSweep* sweep : sweeps)
        frames += sweep ? framesToDraw(*sweep) : 0;
      withOit = frames <= maxFramesForOit;
    }
  }
  GL::StateGuard guard(GL::StateGuard::State::All);
  if (polygonOffset) {
    glEnable(GL_POLYGON_OFFSET_FILL);
    // Negative values move the frames' depth towards the camera.
    glPolygonOffset(-FanOutlineDrawing::frameDepthOffset, -FanOutlineDrawing::frameDepthOffset);
  }
  for (UltrasoundSweep* sweep : sweeps)
    if (sweep && sweep->get(-1))
      drawSweep(*sweep, view, withOit);
  if (polygonOffset) {
    glPolygonOffset(0, 0);
    glDisable(GL_POLYGON_OFFSET_FILL);
  }
}

void GlSweep3D::drawSweep(UltrasoundSweep& sweep, const GlView& view, bool withOit) {
  // Custom options win; otherwise the sweep's own component is used, and created on first need.
  SweepDisplayOptions* options =
      m_customSweepOptions ? m_customSweepOptions : sweep.components().getOrCreate<SweepDisplayOptions>(sweep);
  DisplayOptions3d* options3d =
      m_customOptions3d ? m_customOptions3d : sweep.components().getOrCreate<DisplayOptions3d>();
  if (!options->showIn3d.value())
    return;
  const RenderMode3d mode = options->renderMode3d.value();
  SharedImage* current = sweep.get(-1);

  // The shared pointer has to live to the end of the function, because the raw mask pointers below
  // may refer to the fan it holds. The mask and the deformation of frame 0 serve the whole sweep.
  const std::shared_ptr<const Mask> fan = m_fan.forSweep(sweep);
  const Mask* mask = sweep.mask(0) ? sweep.mask(0) : fan.get();
  const GlMask* maskInclude = mask ? mask->glMask() : nullptr;
  const std::shared_ptr<Deformation> deformation = sweep.deformation(0);

  glEnable(GL_DEPTH_TEST);
  if (mode == RenderMode3d::TransferFunction) {
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    options3d->ensureStandardTexture();
    if (options3d->maskingMode() == DisplayOptions3d::NoMasking)
      maskInclude = nullptr;
  } else {
    glDisable(GL_BLEND);
  }
  // The view may offer order-independent transparency, but opaque modes must not use it.
  withOit = withOit && mode == RenderMode3d::TransferFunction;
  // Translucent frames write no depth: stored fragments would write theirs before the shader
  // runs and hide one another, and blended frames would hide what other objects draw behind
  // them afterwards instead of letting it show through.
  glDepthMask(mode == RenderMode3d::TransferFunction ? GL_FALSE : GL_TRUE);

  std::vector<GL::ProgramInclude> includes;
  if (maskInclude)
    includes.push_back({maskInclude, "mask"});
  // Declared outside the block so that the pointer stored in the include list is still valid when
  // the program is fetched.
  std::unique_ptr<DeformationInclude> deformationInclude;
  if (deformation) {
    deformationInclude = std::make_unique<DeformationInclude>(*deformation, current);
    includes.push_back({deformationInclude.get(), "defo"});
  }
  const std::shared_ptr<GL::Program> program = m_programs->getProgram(includes, sweep3dDefines(mode, withOit));
  program->enable();
  program->setArgument("u_viewMatrix", view.viewState().modelViewMatrix());
  program->setArgument("u_projectionMatrix", view.viewState().projectionMatrix());
  program->setArgument("u_scaling", Eigen::Vector4d(sweep.sizeX() / 2, sweep.sizeY() / 2, 1, 1));
  program->setArgument("u_color", frameColor);
  program->setArgument("u_outlineOnly", outlineOnly);
  // The cast holds because draw() sets withOit only after its dynamic_cast to GlVolumeView
  // succeeded.
  if (withOit)
    static_cast<const GlVolumeView&>(view).orderIndependentTransparency()->setIncludeArguments(*program);

  // Running texture unit: the mask starts after the units the deformation reports as taken.
  int unit = 1;
  if (deformation)
    unit += deformation->setIncludeArguments(*program, current, "defo");
  if (maskInclude) {
    unit += maskInclude->setIncludeArguments(*program, "mask", unit);
    program->setArgument("u_maskingMode", options3d->maskingMode());
    program->setArgument("u_maskingColor", options3d->maskingColor());
  }
  if (mode == RenderMode3d::TransferFunction) {
    const auto [window, level] =
        GlUtils::windowLevelOriginalToNormalized(current->descriptor(), options3d->window(), options3d->level());
    program->setArgument("invert", options3d->invert());
    program->setArgument("alpha", static_cast<float>(options3d->alpha()));
    // Scale and shift map the window to 0..1: window 0.5 and level 0.25 give 2 and 0, so 0.25
    // lands on 0.5 and 0.5 on 1.
    program->setArgument("scale", static_cast<float>(1.0 / window));
    program->setArgument("shift", static_cast<float>(0.5 - level / window));
    program->setArgument("transferFunction", *options3d->standardTexture());
  }

  const GL::FullscreenSquare& square = GL::InstanceManagerBase::lookup<GL::FullscreenSquare>();
  for (int i : drawOrder(sweep, view.cameraMatrix(), mode, maxFrames)) {
    if (!showUnselectedFrames && !sweep.selection().isSelected(i))
      continue;
    program->setArgument("frame", i);
    program->setArgument("u_modelMatrix", sweep.matrix(i));
    // With outlines only, the frame is not asked for its GL copy at all, which spares the upload.
    GlImage* image = outlineOnly ? nullptr : frameTexture(*sweep.get(i));
    if (!image) {
      program->setArgument("u_outlineOnly", true);
      square.drawOutline();
      // Put back for the next frame, which may well have a texture.
      program->setArgument("u_outlineOnly", outlineOnly);
      continue;
    }
    showSingleChannelAsGrey(*image);
    program->setArgument("tex", *image);
    square.drawFilled();
  }
  // Drawn last and independently of the loop, so the focus frame gets its outline even if it is
  // unselected or was cut by maxFrames.
  const int focus = sweep.focusFrame();
  if (showFocusOutline && focus >= 0) {
    glEnable(GL_BLEND);
    program->setArgument("u_outlineOnly", true);
    program->setArgument("u_color", focusColor);
    program->setArgument("u_modelMatrix", sweep.matrix(focus));
    square.drawOutline();
  }
  program->unbindImages(true);
  program->disable();
}

}  // namespace Velkaron::US
