/*
 * Draws slices of a volume at the poses of an ultrasound sweep's frames with OpenGL and turns them
 * into one similarity value, a simulated image or an exported set of slices. compute() first
 * prepares targets and program, then evaluateSelection() picks the frames, and compute(frame)
 * renders one and scores it or queues it for computeParallel(). The targets, the program and the
 * m_failed flag are shared by these steps, so a single frame can only be drawn after prepare() has
 * succeeded. reslice() runs the same path with exportSet present, which redirects the drawing into
 * new images and skips the scoring.
 */
#include "us/simulation/GlUltrasoundSimulation.h"

#include "sdk/core/Log.h"
#include "sdk/core/Timer.h"
#include "sdk/gl/DeformationInclude.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlMask.h"
#include "sdk/gl/GlDenseDeformation.h"
#include "sdk/gl/GlFilterSet.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlIntensityNormalizedSmoothedGradient.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/Program.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/VertexBuffer.h"
#include "sdk/gl/ViewState.h"
#include "sdk/gl/VolumeValueMapping.h"
#include "sdk/gl/IntensityMask.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/ImageTransformer.h"
#include "sdk/reg/InvertDeformationAlgorithm.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"
#include "sdk/reg/SimilarityMeasureML.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "us/geometry/FrameGeometry.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/simulation/SkinDistanceModel.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <numeric>
#include <optional>
#include <vector>

namespace Velkaron::US {

namespace {

constexpr const char* kGlSimulationCategory = "GlUltrasoundSimulation";
constexpr const char* kSimulationVertexShader = "VelkaronGL/FixedFunctionPipeline.vert";
// prepareProgram() adds the include under this name and setArguments() fills its arguments under
// it, so both have to use the same constant.
constexpr const char* kSkinDistanceIncludeName = "dist";
/// The volume's own mask enters the program under this name (define "IMAGE_MASK").
constexpr const char* kVolumeMaskIncludeName = "mask";

/// Kind of filter of a GlFilterSet: the caller's own filter object.
constexpr int kOwnGradientFilter = 14;
constexpr int kDisplacementSmoothing = 1;

}  // namespace

// Starts with LC2 as the measure. With a blood mask and a volume, the gradient volume is computed
// right here, because the cardiac shader reads it as "texGradient".
GlUltrasoundSimulation::GlUltrasoundSimulation(SharedImageSet* volume_, UltrasoundSweep* sweep_,
                                               SharedImageSet* bloodMask_)
  : volume(volume_), sweep(sweep_), bloodMask(bloodMask_),
    similarityWrapper(std::make_unique<SimilarityMeasureWrapper>(nullptr, nullptr, SimilarityMeasureWrapper::LC2)) {
  if (sweep) {
    const Selection selection = sweep->selection();
    // A selection of 79 frames is still evaluated as a whole, while from 80 on only the focus
    // frame is drawn.
    multiFrame = selection.size() < 80;
  }
  if (bloodMask && volume) {
    gradientFilter = std::make_unique<GlFilterSet>(volume, kOwnGradientFilter,
                                                   std::make_unique<GlIntensityNormalizedSmoothedGradient>(nullptr));
    computeGradient();
  }
}

GlUltrasoundSimulation::~GlUltrasoundSimulation() = default;

void GlUltrasoundSimulation::setSimilarityMeasure(int mode) {
  similarityWrapper->setMode(mode);
}

int GlUltrasoundSimulation::similarityMeasure() const {
  return similarityWrapper->mode();
}

// Values below 2 mean full resolution. A real change drops everything sized by the old value, and
// prepareTargets() builds it again on the next compute().
void GlUltrasoundSimulation::setDownsampling(int d) {
  const int value = d < 2 ? 1 : d;
  if (value != downsampling) {
    renderTarget.reset();
    simulationTarget.reset();
    lc2Map.reset();
    framebuffer.reset();
    // The wrapper was given a raw pointer to the render target destroyed above, so it has to let
    // go of it here.
    similarityWrapper->setFirstImage(nullptr);
  }
  downsampling = value;
}

// Zero and non-zero attenuation use different fragment shaders, so only crossing zero drops the
// program: 0 to 0.5 does, 0.5 to 0.7 merely changes an argument. After a drop, good() is false
// until the next prepare().
void GlUltrasoundSimulation::setAttenuation(float a) {
  if ((attenuation == 0.0f) != (a == 0.0f))
    program.reset();
  attenuation = a;
}

bool GlUltrasoundSimulation::good() const {
  return !m_failed && program && similarityWrapper->measure(false) != nullptr;
}

// Records the failure instead of throwing. The flag ends the frame loop in evaluateSelection() and
// turns its result into 0; prepare() clears it for the next run.
void GlUltrasoundSimulation::fail(const std::string& message) {
  m_failed = true;
  Log::error(kGlSimulationCategory, message);
}

// Hands the current half kernel size to the filter before running it. If the filter yields no
// output, the previous gradient volume stays in use.
void GlUltrasoundSimulation::computeGradient() {
  if (!gradientFilter)
    return;
  if (auto* filter = dynamic_cast<GlIntensityNormalizedSmoothedGradient*>(gradientFilter->filter()))
    filter->setHalfKernelSize(gradientHalfKernelSize);
  gradientFilter->setOutputEnabled(true);
  gradientFilter->compute();
  std::vector<std::unique_ptr<SharedImageSet>> output = gradientFilter->takeOutput();
  if (!output.empty())
    gradientVolume = std::move(output.front());
}

// The blood mask takes precedence over the attenuation. The returned path is also the key of
// m_programCaches.
std::string GlUltrasoundSimulation::fragmentShaderName() const {
  if (bloodMask)
    return "VelkaronUS/UltrasoundSimulationCardiac.frag";
  return attenuation == 0.0f ? "VelkaronUS/UltrasoundExtraction.frag" : "VelkaronUS/UltrasoundSimulation.frag";
}

// Builds the preprocessor text from the current settings. It is rebuilt on every prepare(), so a
// changed mode, mask or noise setting reaches the shader with the next compute() without an
// explicit reset.
std::string GlUltrasoundSimulation::defines() const {
  const int mode = similarityWrapper->mode();
  std::string text = "#define USTEX\n";
  if (distanceTexture)
    text += "#define DIST\n";
  if (sweep && sweep->size() > 0 && sweep->frameGeometry().isConvex())
    text += "#define CURVED\n";
  if (mode != SimilarityMeasureWrapper::LC2) {
    text += "#define SM\n";
    // MONOMODAL only appears together with SM: an ultrasound volume scored with LC2 gets neither
    // define.
    if ((volume && volume->modality() == Data::Modality::Ultrasound) || mode == SimilarityMeasureWrapper::ML)
      text += "#define MONOMODAL\n";
  }
  if (mode == SimilarityMeasureWrapper::SAD)
    text += "#define GOA\n";
  // Has to agree with usesSecondTarget(), which decides whether a second colour attachment exists
  // for this mode. reslice() keeps it off by switching multiFrame on.
  const bool simMode = simulationMode && !multiFrame && !lc2DebugOut;
  if (simMode)
    text += "#define SIMMODE\n";
  if (simMode && noiseAmp > 0)
    text += "#define NOISE\n";
  if (exportSet)
    text += "#define EXPORT_MODE\n";
  if (volume && volume->size() > 0 && valueMapping(-1).hounsfield)
    text += "#define HOUNSFIELD\n";
  return text;
}

// Keeps the existing targets when size and channel count still fit, and otherwise rebuilds them.
// The division rounds down, so a frame 101 pixels wide gives a target of 50 at downsampling 2.
bool GlUltrasoundSimulation::prepareTargets() {
  const int W = sweep->width() / downsampling, H = sweep->height() / downsampling;
  if (W < 1 || H < 1) {
    fail("The sweep's frames are smaller than the downsampling");
    return false;
  }
  // ML works on a single-channel target and the other measures on four channels, so switching to
  // or from ML rebuilds the target even at the same size.
  const int channels = similarityWrapper->mode() == SimilarityMeasureWrapper::ML ? 1 : 4;
  if (renderTarget && (renderTarget->width() != W || renderTarget->height() != H ||
                       renderTarget->descriptor().channels() != channels)) {
    renderTarget.reset();
    simulationTarget.reset();
    framebuffer.reset();
  }
  if (!renderTarget) {
    renderTarget = std::make_unique<SharedImage>(std::make_shared<GlImage>(PixelType::Float, W, H, 1, channels));
    const ImageDescriptor first = sweep->descriptor(0);
    // Pixels grow with the downsampling so that the target covers about the same physical area: a
    // spacing of 0.2 at downsampling 3 becomes 0.6.
    renderTarget->setSpacing(first.spacing() * downsampling, first.isMetric());
    if (volume->modality() == Data::Modality::Ultrasound || volume->mask(-1))
      renderTarget->setMask(std::make_shared<IntensityMask>(PixelType::Float, 0.0));
  }
  if (!framebuffer)
    framebuffer = std::make_unique<GL::Framebuffer>();
  return true;
}

// Collects defines and includes and asks the cache of the chosen fragment shader for a matching
// program. The skin distance model is created on first use and then kept.
bool GlUltrasoundSimulation::prepareProgram() {
  const std::string defineText = defines();
  if (distanceTexture && !skinDistanceModel)
    skinDistanceModel = std::make_unique<SkinDistanceModel>(*volume);
  // The skin distance include and the volume's own deformation exclude each other: both
  // move where the volume is sampled. The volume's mask, when it has a GPU side, hides what
  // lies outside it.
  std::vector<GL::ProgramInclude> includes;
  // Declared outside the branch because the include list stores a pointer to it, which has to stay
  // valid until getProgram() has run.
  std::optional<DeformationInclude> deformationInclude;
  if (skinDistanceModel)
    includes.push_back({skinDistanceModel.get(), kSkinDistanceIncludeName});
  else if (const std::shared_ptr<Deformation> volumeDeformation = volumeDeformationOf3d()) {
    deformationInclude.emplace(*volumeDeformation, volume->get(-1));
    includes.push_back({&*deformationInclude, DeformationInclude::deformName});
  }
  if (const GlMask* mask = volumeGlMask())
    includes.push_back({mask, kVolumeMaskIncludeName});
  const std::string fragment = fragmentShaderName();
  try {
    // If creating the program throws, the entry stays null, so the next prepare() tries again
    // instead of using a half-made cache.
    std::unique_ptr<GL::ProgramCache>& cache = m_programCaches[fragment];
    if (!cache)
      cache = std::make_unique<GL::ProgramCache>(GL::Program::createVertexFragment(kSimulationVertexShader, fragment, {},
                                                                                   GL::Program::compileNow));
    program = cache->getProgram(includes, defineText);
  } catch (const std::exception& e) {
    // Without this the program of an earlier setting would stay in place and good() could not tell
    // that the current one is missing.
    program.reset();
    fail(std::string("The simulation program was not compiled: ") + e.what());
    return false;
  }
  return true;
}

// Clears the failure of the previous run, then checks the input before anything reads frame 0 or
// image -1. The program is only built once the targets exist.
bool GlUltrasoundSimulation::prepare() {
  m_failed = false;
  if (!volume || !sweep || volume->size() == 0 || sweep->size() == 0) {
    fail("The simulation needs a volume and a sweep with frames");
    return false;
  }
  return prepareTargets() && prepareProgram();
}

// Evaluates the current selection and returns the mean similarity. The result is 0 on failure as
// well as in simulation and export mode, so callers tell failure apart through good().
double GlUltrasoundSimulation::compute() {
  if (!prepare())
    return 0.0;
  if (!similarityWrapper->measure(true)) {
    fail("No similarity measure for mode " + std::to_string(similarityWrapper->mode()));
    return 0.0;
  }
  return evaluateSelection();
}

// Without multiFrame only the focus frame is computed, clamped into the sweep. Otherwise the
// selected frames are drawn in ascending order with the focus frame last, and their values are
// averaged.
double GlUltrasoundSimulation::evaluateSelection() {
  Timer timer;
  Selection selection = sweep->selection();
  if (selection.isNone()) {
    // An empty selection means every frame.
    const int focus = selection.focus();
    selection = Selection::fromAll(sweep->size());
    selection.setFocus(focus);
  }
  double sum = 0.0;
  int count = 0;
  if (!multiFrame) {
    const int focus = std::clamp(selection.focus() < 0 ? 0 : selection.focus(), 0, sweep->size() - 1);
    sum = compute(focus);
    count = 1;
  } else {
    // Widens the gaps between frames until the count fits. With frames 0 to 99 and maxFrames 30,
    // skips of 1 and 2 still leave too many, and skip 3 (every fourth frame) leaves 25. A
    // maxFrames of 0 or less means no limit.
    if (maxFrames > 0)
      while (selection.size() > maxFrames)
        selection.setFirstLastSkip(selection.firstSelected(), selection.range() - 1, selection.skip() + 1);
    const int first = selection.firstSelected(), skip = selection.skip();
    int focus = selection.focus();
    // Thinning may have removed the focus frame, so it moves back to the nearest earlier selected
    // one. With first 10, skip 3 and focus 17 this gives 10 + (7 / 4) * 4 = 14.
    if (!selection.isSelected(focus)) {
      if (focus < first)
        focus = first;
      else if (focus < selection.range())
        focus = first + ((focus - first) / (skip + 1)) * (skip + 1);
      else
        focus = selection.range();
    }
    // The focus frame is passed over in the loop but still counted, and drawn after it. The render
    // target and the wrapper then end up holding the focus frame, which resultImage() and the LC2
    // map show.
    bool focusMet = false;
    for (int i = 0; i < sweep->size() && !m_failed; ++i) {
      if (!selection.isSelected(i))
        continue;
      if (i == focus)
        focusMet = true;
      else
        sum += compute(i);
      ++count;
      if (count == 1 && !similarityWrapper->measure(false))
        break;
    }
    if (focusMet && !m_failed)
      sum += compute(focus);
    // Frames queued by similarityOf() returned 0 above, and their share is added here. The call
    // also runs after a failure, so that no frames are left in the queue for the next evaluation.
    sum += computeParallel();
    if (count != 0)
      sum /= count;
    if (lc2DebugOut)
      refreshLc2Map();
  }
  if (!simulationMode) {
    m_statusText = fmt::format("Similarity {:g}, {} frames, time {:g} ms", sum, count, timer.elapsedMilliseconds());
  }
  return m_failed ? 0.0 : sum;
}

// In this mode the simulated image goes to colour attachment 1, and compute(frame) returns 0
// without scoring. Exporting needs that attachment for the displacement field and therefore rules
// the mode out.
bool GlUltrasoundSimulation::usesSecondTarget() const {
  return !exportSet && simulationMode && !multiFrame && !lc2DebugOut;
}

// For a gated sweep and a volume with several images, picks the image belonging to the frame's
// phase. Otherwise returns -1, which stands for the volume set's current image.
int GlUltrasoundSimulation::volumeIndex(int frame) const {
  const auto* gating = sweep->components().get<GatingMetadata>();
  if (gating && volume->size() > 1 && gating->hasPhase(sweep->size()))
    return gating->referenceIndex(frame, volume->size());
  return -1;
}

// Draws one frame and returns its similarity, or 0 when it was queued or not scored. It relies on
// the state left by prepare() and fails if that is missing.
double GlUltrasoundSimulation::compute(int frame) {
  if (!renderTarget || !framebuffer || !program) {
    fail("compute(frame) runs after compute() prepared the targets and the program");
    return 0.0;
  }
  // Compares the wanted half size with the one the filter last used: a kernel of 7 has a half size
  // of (7 - 1) / 2 = 3. Only a difference triggers the costly recomputation.
  if (bloodMask && gradientFilter && gradientHalfKernelSize != (gradientFilter->kernelSize() - 1) / 2)
    computeGradient();
  render(frame);
  if (usesSecondTarget() || exportSet)
    return 0.0;
  return similarityOf(frame);
}

// Adds one image and one displacement field to exportSet and makes them the two colour
// attachments, so a single draw fills both.
void GlUltrasoundSimulation::attachExportImage(int W, int H) {
  // Has to be read before add(): the old size is the index of the new image, which also ties the
  // displacement field to it.
  const int k = exportSet->size();
  const ImageDescriptor frameDescriptor = sweep->descriptor(std::min(k, sweep->size() - 1));
  auto image = std::make_shared<SharedImage>(std::make_shared<GlImage>(volume->get()->descriptor().pixelType(), W, H, 1, 1));
  image->setSpacing(frameDescriptor.spacing() * downsampling, true);
  exportSet->add(image);
  auto deformationField = std::make_shared<GlDenseDeformation>(W, H, 1);
  exportSet->setDeformation(deformationField, k);
  framebuffer->attach(image->gl()->texture(), 0);
  framebuffer->attach(deformationField->displacementField().gl()->texture(), 1);
  // The shader is about to write the texture, so the GL side is marked as the one holding the
  // current data.
  deformationField->displacementField().setDirtyGl();
}

// Binds the attachments, sets the arguments, draws and detaches again. The target contents are
// replaced on each call, so they have to be scored or downloaded before the next frame.
void GlUltrasoundSimulation::render(int frame) {
  const int W = renderTarget->width(), H = renderTarget->height();
  const bool second = usesSecondTarget();
  if (second && !simulationTarget) {
    simulationTarget = std::make_unique<SharedImage>(std::make_shared<GlImage>(PixelType::Float, W, H, 1, 1));
    simulationTarget->setSpacing(renderTarget->descriptor().spacing(), renderTarget->descriptor().isMetric());
  }
  // Puts the listed GL state back when the function is left, so the surrounding rendering does not
  // see the changes below.
  GL::StateGuard guard(GL::StateGuard::State::Viewport | GL::StateGuard::State::Framebuffer |
                       GL::StateGuard::State::Program | GL::StateGuard::State::Blend |
                       GL::StateGuard::State::Bindings | GL::StateGuard::State::DepthTest);
  framebuffer->bind();
  // The targets hold computed values rather than colours, so blending would mix them with the
  // previous frame, and a depth test could discard fragments.
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  const bool exporting = exportSet != nullptr;
  if (exporting)
    attachExportImage(W, H);
  else {
    framebuffer->attach(renderTarget->gl()->texture(), 0);
    if (second)
      framebuffer->attach(simulationTarget->gl()->texture(), 1);
  }
  framebuffer->setDrawBuffers();
  glViewport(0, 0, W, H);

  const int index = volumeIndex(frame);
  program->enable();
  setArguments(frame, index);

  // Frame corners in the volume's texture coordinates (docs/simulation.md): the frame's pose
  // (image to world) taken into the volume's image coordinates.
  const Eigen::Matrix4d P = volume->matrixFromWorld(index < 0 ? -1 : index) * sweep->matrix(frame);
  Eigen::Vector3d o, r, u;
  frameInTexture(P, index, o, r, u);
  // The frame's unit axes in texture coordinates and the frame height along "up": the probe
  // compression and the CT's acoustic model step along them.
  program->setArgument("right", Eigen::Vector3f((r.norm() > 0 ? r.normalized() : r).cast<float>()));
  program->setArgument("up", Eigen::Vector3f((u.norm() > 0 ? u.normalized() : u).cast<float>()));
  program->setArgument("upLen", static_cast<float>(u.norm()));
  program->setArgument("rightLen", static_cast<float>(r.norm()));
  draw(W, H, o, r, u);

  program->disable();
  program->unbindImages(true);
  // Attachment 1 is only in use in these two modes. Detaching frees the textures from the
  // framebuffer before they are read elsewhere.
  if (second || exporting)
    framebuffer->detach(1);
  framebuffer->detach(0);
  renderTarget->setDirtyGl();
  if (second)
    simulationTarget->setDirtyGl();
  if (exporting)
    exportSet->get(exportSet->size() - 1)->setDirtyGl();
}

// Converts the frame into texture coordinates, where o is one corner and r and u span the full
// width and height. Image coordinates are centred, hence the half sizes. With an identity P, a
// volume extent of 100 and a frame of 40 by 60, r is (0.4, 0, 0), u is (0, 0.6, 0) and o is (0.3,
// 0.2, 0.5).
void GlUltrasoundSimulation::frameInTexture(const Eigen::Matrix4d& P, int index, Eigen::Vector3d& o,
                                            Eigen::Vector3d& r, Eigen::Vector3d& u) const {
  const Eigen::Vector3d E = volume->get(index)->descriptor().extent();
  const double sx = sweep->sizeX(), sy = sweep->sizeY();
  const Eigen::Vector3d c0 = P.block<3, 1>(0, 0), c1 = P.block<3, 1>(0, 1), t = P.block<3, 1>(0, 3);
  r = (c0 * sx).cwiseQuotient(E);
  u = (c1 * sy).cwiseQuotient(E);
  o = (t - c0 * sx / 2 - c1 * sy / 2 + E / 2).cwiseQuotient(E);
}

// Writes the frame's rectangle as two triangles of three vertices with four floats each, so `out`
// needs room for 24 floats. An invalid frame or missing data leaves it untouched.
void GlUltrasoundSimulation::updateTexCoordsLoc(float* out, int frame) const {
  if (!out || !volume || !sweep || volume->size() == 0 || frame < 0 || frame >= sweep->size())
    return;
  Eigen::Vector3d o, r, u;
  frameInTexture(sweep->matrix(frame), volumeIndex(frame), o, r, u);
  const Eigen::Vector3d corners[6] = {o, o + u, o + u + r, o + u + r, o + r, o};
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < 3; ++k)
      out[4 * i + k] = static_cast<float>(corners[i][k]);
    out[4 * i + 3] = 1.0f;
  }
}

// Describes the probe geometry in target pixels for convex frames and as a fraction of the frame
// height for linear ones. Fields that do not apply keep their defaults.
GlUltrasoundSimulation::Geometry GlUltrasoundSimulation::geometryArguments() const {
  Geometry g;
  const std::unique_ptr<FrameGeometry> geometry = sweep->frameGeometry(CoordinateSystem::Pixels);
  const FrameGeometry& pixels = geometry ? *geometry : sweep->frameGeometry();
  const double h = pixels.imgDesc().height();
  const Eigen::Vector2d offset = pixels.offset();
  const double W = renderTarget->width(), H = renderTarget->height();
  if (const FrameGeometryConvex* convex = pixels.asConvex()) {
    g.convex = true;
    // The vertical axis is flipped, since the geometry's offset counts from the opposite edge.
    // With h 600, offset 20 and short radius 100, the centre lies at 680.
    Eigen::Vector2d center(offset.x(), h - offset.y() + convex->shortRadius());
    Eigen::Vector2d radius(convex->shortRadius(), convex->longRadius());
    // Scales with the real size ratio and not with 1 / downsampling, because the target size was
    // rounded down. At a ratio of 0.5 a centre at 680 moves to 340 and a radius of 100 shrinks to
    // 50.
    if (downsampling >= 2) {
      center.x() *= W / sweep->width();
      center.y() *= H / sweep->height();
      radius *= H / sweep->height();
    }
    g.center = center.cast<float>();
    g.radius = radius.cast<float>();
    g.angle = static_cast<float>(convex->openingAngle());
  } else if (const FrameGeometryLinear* linear = pixels.asLinear(); linear && linear->depth() != 0) {
    // When the geometry is as high as the sweep, this reduces to offset / height: an offset of 25
    // in 500 rows gives 0.05.
    g.topShift = (sweep->height() - (h - offset.y())) / sweep->height();
  }
  return g;
}

// Passes the inputs of one frame to the enabled program. `index` is the result of volumeIndex(),
// so -1 is possible and has to be resolved wherever a real position is needed.
void GlUltrasoundSimulation::setArguments(int frame, int index) {
  GL::Program& p = *program;
  const int W = renderTarget->width(), H = renderTarget->height();
  GlImage& volumeImage = *volume->gl(index);
  p.setArgument("texVol", volumeImage);
  if (distanceTexture)
    p.setArgument("texDist", *distanceTexture);
  if (bloodMask) {
    // Mask and gradient are picked by the same position as the volume image, limited to their last
    // image. A single mask therefore serves all phases: for phase 3, min(3, 0) gives 0.
    const int maskIndex = index < 0 ? std::max(volume->focus(), 0) : index;
    p.setArgument("texBlood", *bloodMask->gl(std::min(maskIndex, bloodMask->size() - 1)));
    p.setArgument("bloodSuppression", bloodSuppression);
    if (gradientVolume && gradientVolume->size() > 0)
      p.setArgument("texGradient", *gradientVolume->gl(std::min(maskIndex, gradientVolume->size() - 1)));
  }
  if (attenuation != 0.0f)
    p.setArgument("texSelf", *renderTarget->gl());
  p.setArgument("texUS", *sweep->gl(frame));
  // The tracked pose, which the frame's own image matrix does not carry.
  p.setArgument("textureToWorld", Eigen::Matrix4d(sweep->matrix(frame) * sweep->get(frame)->matrix().inverse() *
                                                  sweep->get(frame)->textureToWorldMatrix()));
  // One target pixel and, below, one voxel expressed in texture coordinates, so the shader can
  // step to direct neighbours.
  p.setArgument("step2D", Eigen::Vector2f(1.0f / W, 1.0f / H));
  p.setArgument("step3D", Eigen::Vector3f(1.0f / volumeImage.width(), 1.0f / volumeImage.height(),
                                          1.0f / volumeImage.slices()));
  const GL::VolumeValueMapping& mapping = valueMapping(index);
  p.setArgument("valueScale", mapping.scale);
  p.setArgument("valueOffset", mapping.offset);
  // Physical height of one target row: a frame 60 high drawn into 300 rows gives 0.2.
  p.setArgument("rowLength", static_cast<float>(sweep->sizeY() / H));
  p.setArgument("attenuation", attenuation);
  p.setArgument("gain", gain);
  if (noiseAmp > 0) {
    p.setArgument("noiseAmp", noiseAmp);
    p.setArgument("noiseSize", noiseSize);
  }
  // A sweep with its own deformation is handled by the transformer in similarityOf(), so the
  // shader's probe deformation and compression are set to zero to keep the two from adding up.
  const bool sweepDeformed = sweep->deformation(-1) != nullptr;
  p.setArgument("deformation", sweepDeformed ? 0.0f : deformation);
  p.setArgument("compression", sweepDeformed ? 0.0f : compression);
  // Maps the unit square used by draw() onto the whole viewport.
  p.setArgument("u_projectionMatrix", GL::createOrtho(0, 1, 0, 1, -1, 1));
  p.setArgument("u_modelViewMatrix", Eigen::Matrix4d::Identity().eval());
  const Geometry g = geometryArguments();
  if (g.convex) {
    p.setArgument("geomCenter", g.center);
    p.setArgument("geomRadius", g.radius);
    p.setArgument("geomAngle", g.angle);
  }
  p.setArgument("topShift", g.topShift);
  p.setArgument("extRatio", static_cast<float>(volumeImage.descriptor().extent().x() / sweep->sizeY()));
  p.setArgument("frameHeight", static_cast<float>(sweep->sizeY()));
  // The first include reports how many texture units it took, and the mask continues after them.
  // Its arguments therefore have to be set last, or both could claim the same unit.
  int unitsUsed = 0;
  if (skinDistanceModel && distanceTexture)
    unitsUsed = skinDistanceModel->setIncludeArguments(p, kSkinDistanceIncludeName, 0);
  else if (const std::shared_ptr<Deformation> volumeDeformation = volumeDeformationOf3d())
    unitsUsed = volumeDeformation->setIncludeArguments(p, volume->get(index), DeformationInclude::deformName);
  if (const GlMask* mask = volumeGlMask())
    mask->setIncludeArguments(p, kVolumeMaskIncludeName, unitsUsed);
}

// Returns null for deformations that are not three-dimensional, as only those can move the
// sampling position inside the volume.
std::shared_ptr<Deformation> GlUltrasoundSimulation::volumeDeformationOf3d() const {
  std::shared_ptr<Deformation> volumeDeformation = volume->deformation(-1);
  return volumeDeformation && volumeDeformation->dimension() == 3 ? volumeDeformation : nullptr;
}

// Works the mapping out on the first request for an image and keeps it under the image's pointer,
// so drawing many frames does not repeat the work.
const GL::VolumeValueMapping& GlUltrasoundSimulation::valueMapping(int index) const {
  const SharedImage* image = volume->get(index);
  auto found = m_valueMappings.find(image);
  if (found == m_valueMappings.end())
    found = m_valueMappings.emplace(image, GL::VolumeValueMapping::of(*image, volume->modality())).first;
  return found->second;
}

const GlMask* GlUltrasoundSimulation::volumeGlMask() const {
  const Mask* mask = volume->mask(-1);
  return mask ? mask->glMask() : nullptr;
}

// Without attenuation the rows are independent and one quad fills the target. With it, each row
// depends on the ones before, so they are drawn one at a time in ascending order.
void GlUltrasoundSimulation::draw(int W, int H, const Eigen::Vector3d& o, const Eigen::Vector3d& r,
                                  const Eigen::Vector3d& u) {
  auto volumeAt = [&](double x, double y) -> Eigen::Vector3f { return (o + x * r + y * u).cast<float>(); };
  if (attenuation == 0.0f) {
    GL::VertexBuffer square(GL_STATIC_DRAW);
    square.setData({{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}},
                   std::vector<Eigen::Vector3f>{volumeAt(0, 0), volumeAt(0, 1), volumeAt(1, 1), volumeAt(1, 0)});
    square.draw(GL::Primitive::TriangleFan);
    return;
  }
  // One line per target row, each reading the rows above through "texSelf": the barrier makes
  // the rows written so far visible to the next draw (no read of texels being written).
  // The lines reach half a pixel beyond both edges so the diamond rule covers the end pixels.
  const double margin = 0.5 / W;
  GL::VertexBuffer line(GL_STATIC_DRAW);
  for (int i = 0; i < H; ++i) {
    // Aims at the row centre: with H = 4 the lines lie at 0.125, 0.375, 0.625 and 0.875. The
    // volume coordinates are extended by the same margin, so interpolation along the line stays
    // exact.
    const double t = (i + 0.5) / H;
    line.setData({{static_cast<float>(-margin), static_cast<float>(t), 0},
                  {static_cast<float>(1 + margin), static_cast<float>(t), 0}},
                 std::vector<Eigen::Vector3f>{volumeAt(-margin, t), volumeAt(1 + margin, t)});
    line.draw(GL::Primitive::Lines);
    glTextureBarrier();
    glFlush();
  }
}

// Scores the render target with the current measure, or queues it and returns 0. Images and
// settings are passed again for each frame because both can change between calls.
double GlUltrasoundSimulation::similarityOf(int frame) {
  SimilarityMeasureWrapper& wrapper = *similarityWrapper;
  const int mode = wrapper.mode();
  wrapper.setPatchSize(lc2PatchSize, 1, 1);
  wrapper.setUseGPU(simGPU);
  SharedImage* second = simGPU && mode != SimilarityMeasureWrapper::SAD ? sweep->get(frame) : nullptr;
  wrapper.setFirstImage(renderTarget.get());
  wrapper.setSecondImage(second);
  if (sweep->deformation(-1)) {
    // The transformer is created once and then pointed at the current images. Without a sweep
    // deformation it is dropped, and the wrapper receives null.
    if (!transformer)
      transformer = std::make_unique<ImageTransformer>(renderTarget.get(), second);
    transformer->setImages(renderTarget.get(), second);
  } else {
    transformer.reset();
  }
  if (mode == SimilarityMeasureWrapper::ML)
    if (auto* ml = dynamic_cast<SimilarityMeasureML*>(wrapper.measure(true))) {
      ml->setPairingFunction(&SimilarityMeasureML::pairMriUs);
      ml->setPredictionModelConfig(predictionModelConfig);
    }
  const bool queued = mode == SimilarityMeasureWrapper::LNCC || mode == SimilarityMeasureWrapper::LC2;
  // On the CPU these measures can be scored in parallel later. The pixels are downloaded now
  // because the next frame overwrites the render target.
  if (multiFrame && !simGPU && !lc2DebugOut && queued) {
    pendingFrames.push_back(renderTarget->gl()->download());
    return 0.0;
  }
  try {
    return wrapper.compute(transformer.get()).value;
  } catch (const std::exception& e) {
    fail(std::string("The similarity could not be evaluated: ") + e.what());
    return 0.0;
  }
}

// Scores the queued frames on several threads and returns a sum, not a mean, since
// evaluateSelection() divides by the frame count afterwards.
double GlUltrasoundSimulation::computeParallel() {
  const int n = static_cast<int>(pendingFrames.size());
  if (n == 0)
    return 0.0;
  double result = 0.0;
  if (similarityWrapper->mode() == SimilarityMeasureWrapper::LC2) {
    // Each frame's value and weight kept apart and added up in frame order: a reduction adds
    // the threads' shares in whichever order they finish, and an optimiser that compares the
    // last bits then takes other steps on the same input.
    std::vector<double> weights(static_cast<size_t>(n), 0.0), weighted(static_cast<size_t>(n), 0.0);
    const int patch = lc2PatchSize;
#pragma omp parallel for schedule(static)
    for (int k = 0; k < n; ++k) {
      double w = 0.0;
      const double v = LC2::compute(patch, *pendingFrames[k], nullptr, &w);
      weights[static_cast<size_t>(k)] = w;
      weighted[static_cast<size_t>(k)] = v * w;
      pendingFrames[k].reset();
    }
    const double sumW = std::accumulate(weights.begin(), weights.end(), 0.0);
    const double sumVW = std::accumulate(weighted.begin(), weighted.end(), 0.0);
    // Multiplying by n cancels the later division and leaves the weighted mean. Values 0.8 and 0.4
    // with weights 3 and 1 give 2.8 * 2 / 4 = 1.4, and divided by 2 frames 0.7. The check avoids
    // dividing by zero when no frame has weight.
    result = sumW > 0.0 ? sumVW * n / sumW : sumVW;
  } else {
    // Each thread scores its frames with a wrapper of its own: the shared one keeps the images
    // and measure of the GL thread.
    const int mode = similarityWrapper->mode();
    const int patch = lc2PatchSize;
    std::vector<double> values(static_cast<size_t>(n), 0.0);
#pragma omp parallel for schedule(static)
    for (int k = 0; k < n; ++k) {
      const std::unique_ptr<SharedImage> frame = SharedImage::view(*pendingFrames[k]);
      SimilarityMeasureWrapper own(frame.get(), nullptr, mode);
      own.setUseGPU(false);
      own.setPatchSize(patch, 1, 1);
      // An exception must not leave an OpenMP loop, so it is caught inside the iteration. The
      // frame keeps the value 0 but still counts in the mean.
      try {
        values[static_cast<size_t>(k)] = own.compute().value;
      } catch (const std::exception&) {
        // A frame that cannot be paired contributes nothing.
      }
      pendingFrames[k].reset();
    }
    result = std::accumulate(values.begin(), values.end(), 0.0);  // in frame order, as above
  }
  pendingFrames.clear();
  return result;
}

// Only the GPU version of LC2 offers a value per pixel; with another measure the map stays as it
// was.
void GlUltrasoundSimulation::refreshLc2Map() {
  if (auto* gpu = dynamic_cast<SimilarityMeasureLC2_GPU*>(similarityWrapper->measure(false)))
    gpu->computePerPixel(lc2Map);
}

// The returned image stays owned by this object and can be null before the first compute(). A
// later change of size or downsampling may destroy it.
SharedImage* GlUltrasoundSimulation::resultImage() {
  if (!lc2DebugOut)
    return simulationMode && !multiFrame && simulationTarget ? simulationTarget.get() : renderTarget.get();
  refreshLc2Map();
  return lc2Map.get();
}

// Renders the whole sweep at full resolution into a new set with one slice and one displacement
// field per frame. It borrows compute() for this, so the caller's settings are saved first and
// restored before returning, also after a failure that fail() recorded.
std::unique_ptr<SharedImageSet> GlUltrasoundSimulation::reslice(bool invert) {
  if (!volume || !sweep || sweep->size() == 0) {
    fail("The simulation needs a volume and a sweep with frames");
    return nullptr;
  }
  const bool keptMultiFrame = multiFrame;
  const int keptDownsampling = downsampling, keptMaxFrames = maxFrames;
  multiFrame = true;
  // Through setDownsampling, so that the targets, the LC2 map and the wrapper's first image
  // follow the change both ways.
  setDownsampling(1);
  maxFrames = 0;
  const Selection keptSelection = sweep->selection();
  Selection all = Selection::fromAll(sweep->size());
  // The focus frame is drawn last, so putting it on the last frame keeps the drawing in sweep
  // order. Image k of the export then belongs to frame k, as attachExportImage() assumes.
  all.setFocus(sweep->size() - 1);
  sweep->setSelection(all);

  exportSet = std::make_unique<SharedImageSet>();
  // The return value carries no information here, as exported frames are not scored; success is
  // read from m_failed.
  compute();
  // Moving the set out also ends export mode, because the other methods test exportSet for null.
  std::unique_ptr<SharedImageSet> exported = std::move(exportSet);
  const bool failed = m_failed;

  std::vector<SharedImage*> fields;
  for (int i = 0; i < exported->size(); ++i)
    if (auto* dense = dynamic_cast<GlDenseDeformation*>(exported->deformation(i).get()))
      fields.push_back(&dense->displacementField());
  if (!fields.empty() && !failed) {
    GlFilterSet smoothing(fields, kDisplacementSmoothing, nullptr);
    smoothing.setOutputEnabled(false);
    smoothing.setHalfKernelSize(10);
    smoothing.compute();
  }

  multiFrame = keptMultiFrame;
  setDownsampling(keptDownsampling);
  maxFrames = keptMaxFrames;
  sweep->setSelection(keptSelection);
  if (failed)
    return nullptr;
  // Runs after the smoothing, so the inversion works on the smoothed displacement fields.
  if (invert && exported->size() > 0) {
    InvertDeformationAlgorithm inversion(*exported);
    inversion.iterations = 50;
    inversion.compute();
  }
  return exported;
}

}  // namespace Velkaron::US
