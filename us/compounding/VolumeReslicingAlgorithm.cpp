/*
 * Samples a volume on the planes of a sweep's frames with OpenGL. compute checks the input, then
 * draws every selected frame through one shared RenderPass: with one slice per frame the images go
 * into m_frameOutput, with more they are combined into one small volume per frame in
 * m_stackOutput. A run fills at most one of the two, and takeOutput moves it out. The volume is
 * not constant during a run: its modality is switched for labels, and with gating its focus
 * follows the phase of the frame being drawn.
 */
#include "us/compounding/VolumeReslicingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Slice.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/DisplayOptions2d.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlSliceRendererImage.h"
#include "sdk/gl/GlUtils.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/ViewState.h"
#include "sdk/lib/CombineImagesAsVolumeAlgorithm.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/ImageSizeCheck.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/ReduceToSelection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

#include <fmt/format.h>

#include <exception>
#include <string>

namespace Velkaron::US {

namespace {

constexpr const char* kMissingInputMessage = "VolumeReslicingAlgorithm: Input missing.";
constexpr const char* kSliceCountMessage =
    "VolumeReslicingAlgorithm: Number of slices per frame must be odd and positive, slice spacing must be positive "
    "as well.";

/// Label volumes are drawn as plain values; their modality comes back on every way out.
class ModalityRestorer {
public:
  // Only a label set is switched, to None; the destructor puts the remembered modality back, so
  // the set must outlive this object.
  explicit ModalityRestorer(SharedImageSet& set) : m_set(set), m_modality(set.modality()) {
    if (m_modality == Data::Modality::Label)
      m_set.setModality(Data::Modality::None);
  }
  ~ModalityRestorer() {
    if (m_set.modality() != m_modality)
      m_set.setModality(m_modality);
  }
  // Copying is ruled out because a copy that dies early would restore the modality in the middle
  // of the drawing.
  ModalityRestorer(const ModalityRestorer&) = delete;
  ModalityRestorer& operator=(const ModalityRestorer&) = delete;

private:
  SharedImageSet& m_set;
  Data::Modality m_modality;
};

// Multiplied to the right of a pose, this moves along the frame's own z axis, not the world's.
Eigen::Matrix4d translationAlongNormal(double offset) {
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  t(2, 3) = offset;
  return t;
}

}  // namespace

/// The frame-sized render target and what draws into it.
struct VolumeReslicingAlgorithm::RenderPass {
  // The target takes its size and spacing from the frame but its pixel type and channels from the
  // volume. The view covers the frame centred on the origin: an extent of 40 x 30 mm gives -20 to
  // 20 and -15 to 15. halfWidth and halfHeight are declared after view and so have no value yet
  // when it is built; the extents have to be halved again for it.
  RenderPass(const SharedImageSet& volume, const ImageDescriptor& frame, const DisplayOptions2d& display,
             int interpolation, double background)
      : options(display),
        view(GL::createOrtho(-frame.extent().x() / 2, frame.extent().x() / 2, -frame.extent().y() / 2,
                             frame.extent().y() / 2, -1, 1)),
        target(volume.descriptor(0).pixelType(), frame.width(), frame.height(), 1, volume.descriptor(0).channels()),
        halfWidth(frame.extent().x() / 2),
        halfHeight(frame.extent().y() / 2),
        backgroundValue(static_cast<float>(background)) {
    target.setSpacing(frame.spacing(), frame.isMetric());
    view.setViewport(0, 0, frame.width(), frame.height());
    renderer.setInterpolationMode(interpolation);
  }

  /// The volume cut by the plane of `pose` (frame millimetres to world), read back as an
  /// image of its own.
  std::unique_ptr<MemImage> render(const SharedImageSet& volume, const Eigen::Matrix4d& pose) {
    // The guard restores the earlier framebuffer binding when the method returns.
    const GL::StateGuard bound = framebuffer.guardedBind();
    framebuffer.attach(target.texture(), 0, 0);
    framebuffer.setDrawBuffers();
    glViewport(0, 0, target.width(), target.height());
    glClearColor(backgroundValue, backgroundValue, backgroundValue, backgroundValue);
    // The target is reused for every slice, so without clearing, pixels the volume does not cover
    // would still show the previous one.
    glClear(GL_COLOR_BUFFER_BIT);
    // The pose leads from the frame to the world and the view needs the way back, which puts the
    // cutting plane at z = 0, midway between the clipping planes at -1 and 1.
    view.setModelViewMatrix(pose.inverse());
    renderer.render(view, Slice(pose, halfWidth, halfHeight), volume, options, false);
    framebuffer.detach(0);
    return target.download();
  }

  // Held by reference, so the options must outlive the pass; compute declares them first.
  const DisplayOptions2d& options;
  GL::ViewState view;
  GlImage target;
  GL::Framebuffer framebuffer;
  GlSliceRendererImage renderer{true};
  double halfWidth;
  double halfHeight;
  float backgroundValue;
};

VolumeReslicingAlgorithm::VolumeReslicingAlgorithm(SharedImageSet* volume, const UltrasoundSweep* sweep)
    : m_volume(volume), m_sweep(sweep) {
  interpolationMode.setAttributes("label: 'Interpolation', description: 'sampling of the volume: 0 nearest "
                                  "neighbour, 1 linear'");
}

VolumeReslicingAlgorithm::~VolumeReslicingAlgorithm() = default;

bool VolumeReslicingAlgorithm::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 2)
    return false;
  // A single volume is preferred; a volume set is looked up only when there is none.
  SharedImageSet* volume = data.getImage(Data::Kind::Volume);
  if (!volume)
    volume = data.getImage(Data::Kind::VolumeSet);
  auto* sweep = dynamic_cast<UltrasoundSweep*>(data.getImage(Data::Kind::Any, Data::Modality::Ultrasound));
  // The sweep is looked up with any kind, so both lookups could end at the same object; comparing
  // the addresses refuses that.
  if (!volume || !sweep || static_cast<SharedImageSet*>(sweep) == volume)
    return false;
  if (out)
    *out = new VolumeReslicingAlgorithm(volume, sweep);
  return true;
}

void VolumeReslicingAlgorithm::configure(const Properties* p) {
  if (!p)
    return;
  Algorithm::configure(p);
  p->getParam("Background Intensity", backgroundIntensity);
  p->getParam("Use 2D display options", use2dDisplayOptions);
  // Read after the base class's configure, so a true value wins over a mode set before; false or a
  // missing key changes nothing.
  if (bool nearest = false; p->getParam("Nearest neighbor interpolation", nearest) && nearest)
    interpolationMode = Nearest;
  p->getParam("Slices per frame", slicesPerFrame);
  p->getParam("Slice spacing", sliceSpacing);
  p->getParam("Labels as SharedImageSets", labelsAsImageSets);
}

void VolumeReslicingAlgorithm::configuration(Properties* p) const {
  if (!p)
    return;
  Algorithm::configuration(p);
  p->setParam("Background Intensity", backgroundIntensity);
  p->setParamAttribute("Background Intensity", "min", "0.0");
  p->setParamAttribute("Background Intensity", "max", "1.0");
  p->setParamAttribute("Background Intensity", "step", "0.01");
  p->setParam("Use 2D display options", use2dDisplayOptions);
  p->setParam("Slices per frame", slicesPerFrame);
  p->setParamAttribute("Slices per frame", "min", "1");
  p->setParam("Slice spacing", sliceSpacing);
  p->setParam("Labels as SharedImageSets", labelsAsImageSets);
  const std::pair<const char*, const char*> texts[] = {
    {"Background Intensity", "value (0 to 1 of the intensity range) of what lies outside the volume"},
    {"Use 2D display options", "render with the 2D display window of the volume instead of its full intensity "
                               "range"},
    {"Slices per frame", "slices rendered around each frame, an odd number: 1 the frame plane only"},
    {"Slice spacing", "distance between the slices of one frame, mm"},
    {"Labels as SharedImageSets", "hand a resliced label volume out as a plain image set of label modality; off: "
                                  "as a sweep"},
  };
  for (const auto& [key, description] : texts) {
    p->setParamAttribute(key, "label", key);
    p->setParamAttribute(key, "description", description);
  }
}

// configure reads this key but configuration does not write it, so it is declared separately here.
void VolumeReslicingAlgorithm::declareConfigureOnly(Properties& declarations) const {
  declareKey<bool>(declarations, "Nearest neighbor interpolation",
                   "label: 'Nearest neighbor interpolation (older key)', description: '1 samples the volume at the "
                   "nearest voxel, as \"Interpolation mode\" 0'");
}

// The order of the checks matters: sizeProblem reads descriptor(0) of both inputs and uses
// slicesPerFrame, so it needs the checks for emptiness and range before it. The OpenGL context
// comes last and is not asked for when the input is refused. Each refusal sets the status itself,
// so compute can simply return.
bool VolumeReslicingAlgorithm::checkInput() {
  if (!m_volume || !m_sweep || m_volume->size() == 0 || m_sweep->size() == 0) {
    // A volume or sweep without images is as missing as none at all.
    setStatus(IncompleteInput);
    Log::error("", kMissingInputMessage);
    return false;
  }
  // An odd count puts one slice exactly on the frame: 3 passes, 2 does not. Writing the spacing
  // test as a negated comparison also refuses NaN.
  if (slicesPerFrame <= 0 || slicesPerFrame % 2 == 0 || !(sliceSpacing > 0.0)) {
    setStatus(InvalidInput);
    Log::error("", kSliceCountMessage);
    return false;
  }
  if (const std::string problem = sizeProblem(); !problem.empty()) {
    setStatus(InvalidInput);
    Log::error("", fmt::format("VolumeReslicingAlgorithm: Cannot reslice with a \"Slices per frame\" of {}: {}",
                               slicesPerFrame, problem));
    return false;
  }
  // A context that is already current is used as it is; a local one is requested only when there
  // is none.
  if (!GL::ContextManager::hasCurrentContext() && !GL::ContextManager::get().ensureLocalContext()) {
    setStatus(Error);
    Log::error("", "Volume reslicing needs an OpenGL context: " + GL::ContextManager::get().errorMessage());
    return false;
  }
  return true;
}

std::string VolumeReslicingAlgorithm::sizeProblem() const {
  // Every selected frame's slices in the volume's pixel type; a stack is made twice more while
  // it is put together (its slices, then the volume of them).
  const ImageDescriptor& frame = m_sweep->descriptor(0);
  int frames = 0;
  for (int i = 0; i < m_sweep->size(); ++i)
    frames += m_sweep->selection().isSelected(i, Selection::NonePolicy::All) ? 1 : 0;
  ImageSizeCheck check(slicesPerFrame > 1 ? "the slice stacks" : "the resliced frames");
  // With 100 selected frames and 5 slices each, 102 stacks are counted; with 1 slice each, 100
  // single images.
  check.add(Eigen::Vector3d(frame.width(), frame.height(), slicesPerFrame),
            static_cast<double>(m_volume->descriptor(0).pixelSize()), frames + (slicesPerFrame > 1 ? 2 : 0));
  return check.problem();
}

DisplayOptions2d VolumeReslicingAlgorithm::displayOptions() const {
  if (use2dDisplayOptions)
    if (const auto* own = m_volume->components().get<DisplayOptions2d>())
      return *own;
  DisplayOptions2d options;
  // A window of 1 around a level of 0.5 spans the normalised range from 0 to 1, here converted to
  // the volume's own values.
  const auto [window, level] = GlUtils::windowLevelNormalizedToOriginal(m_volume->descriptor(-1), 1.0, 0.5);
  options.setWindow(window);
  options.setLevel(level);
  return options;
}

const GatingMetadata* VolumeReslicingAlgorithm::gating() const {
  const auto* gating = m_sweep->components().get<GatingMetadata>();
  // Null when the metadata has no phase for this number of frames, which makes focusPhaseOf do
  // nothing.
  return gating && gating->hasPhase(m_sweep->size()) ? gating : nullptr;
}

void VolumeReslicingAlgorithm::focusPhaseOf(int sweepFrame, const GatingMetadata* gating) {
  if (!gating)
    return;
  const int phase = gating->referenceIndex(sweepFrame, m_volume->size());
  // With a negative index the focus stays where the previous frame left it.
  if (phase >= 0)
    m_volume->setFocus(phase);
}

void VolumeReslicingAlgorithm::compute() {
  // Outputs of an earlier run never pass for this run's.
  m_frameOutput.reset();
  m_stackOutput.reset();
  if (!checkInput())
    return;
  // Declared outside the try block, so the label modality comes back after a caught exception as
  // well as after success.
  const ModalityRestorer modality(*m_volume);
  const DisplayOptions2d options = displayOptions();
  const GL::StateGuard state(0x1ffu);
  try {
    // Built inside the try block because creating the render target can throw as well.
    RenderPass pass(*m_volume, m_sweep->descriptor(0), options, interpolationMode, backgroundIntensity);
    if (slicesPerFrame > 1)
      resliceStacks(pass, gating());
    else
      resliceFrames(pass, gating());
  } catch (const std::exception& error) {
    // A pixel type without a texture format, or a driver without memory for the target: no
    // half-made output is handed out.
    m_frameOutput.reset();
    m_stackOutput.reset();
    setStatus(Error);
    Log::error("", std::string("VolumeReslicingAlgorithm: ") + error.what());
    return;
  }
  setStatus(Success);
}

void VolumeReslicingAlgorithm::resliceFrames(RenderPass& pass, const GatingMetadata* gating) {
  m_frameOutput = m_sweep->clone();
  // The output's frame k is the sweep's k-th selected frame; its phase is that frame's.
  std::vector<int> sweepFrames = m_sweep->selection().selectedIndices();
  // An empty selection stands for all frames, so the list is filled with every index.
  if (sweepFrames.empty())
    for (int i = 0; i < m_sweep->size(); ++i)
      sweepFrames.push_back(i);
  // From here on, the output's index differs from the sweep's. With frames 2, 5 and 7 selected, k
  // = 1 is sweep frame 5, and its phase has to be looked up as 5, not as 1.
  ReduceToSelection::apply(*m_frameOutput);
  for (int k = 0; k < m_frameOutput->size(); ++k) {
    focusPhaseOf(sweepFrames[static_cast<size_t>(k)], gating);
    m_frameOutput->get(k)->setMem(pass.render(*m_volume, m_frameOutput->matrix(k)));
  }
}

void VolumeReslicingAlgorithm::resliceStacks(RenderPass& pass, const GatingMetadata* gating) {
  m_stackOutput = std::make_unique<SharedImageSet>();
  m_stackOutput->setModality(m_volume->modality());
  const int n = slicesPerFrame;
  for (int i = 0; i < m_sweep->size(); ++i) {
    if (!m_sweep->selection().isSelected(i, Selection::NonePolicy::All))
      continue;
    const Eigen::Matrix4d pose = m_sweep->matrix(i);
    focusPhaseOf(i, gating);
    SharedImageSet slices;
    for (int j = 0; j < n; ++j) {
      // Offsets lie evenly on both sides of the frame: with n = 5 and a spacing of 0.5 mm they are
      // -1, -0.5, 0, 0.5 and 1. Dividing by 2.0 keeps the calculation in floating point.
      const double offset = sliceSpacing * (j - (n - 1) / 2.0);
      slices.add(std::make_shared<SharedImage>(pass.render(*m_volume, pose * translationAlongNormal(offset))));
    }
    // combine is given the address of the local slices, which must stay alive until its compute is
    // done.
    CombineImagesAsVolumeAlgorithm combine(&slices, sliceSpacing);
    combine.compute();
    OwningDataList combined = combine.takeOutput();
    auto* stack = combined.empty() ? nullptr : dynamic_cast<SharedImageSet*>(combined[0]);
    // A frame without a combined volume is left out, so positions in the output need not match
    // those among the selected frames.
    if (!stack)
      continue;
    // Shared ownership keeps the image alive after combined and its image set are destroyed at the
    // end of this round.
    std::shared_ptr<SharedImage> image = stack->shared(-1);
    const Eigen::Vector3d spacing = image->descriptor().spacing();
    // The spacing within the slice is kept; only the third component is set to the slice distance.
    image->setSpacing({spacing.x(), spacing.y(), sliceSpacing}, image->descriptor().isMetric());
    // The middle slice lies on the frame.
    image->setMatrix(pose);
    m_stackOutput->add(std::move(image));
  }
}

OwningDataList VolumeReslicingAlgorithm::takeOutput() {
  OwningDataList out;
  if (m_frameOutput) {
    // This runs after compute has returned, when the volume has its label modality back, so the
    // test sees Label again.
    if (m_volume && m_volume->modality() == Data::Modality::Label && labelsAsImageSets) {
      auto labels = std::make_unique<SharedImageSet>();
      for (int i = 0; i < m_frameOutput->size(); ++i) {
        labels->add(m_frameOutput->shared(i));
        // The world pose is written to each frame, so the plain set does not depend on the sweep
        // that is dropped below.
        labels->setMatrixToWorld(m_frameOutput->matrixToWorld(i), i);
      }
      labels->setModality(Data::Modality::Label);
      out.add(std::move(labels));
      m_frameOutput.reset();
    } else {
      out.add(std::move(m_frameOutput));
    }
  }
  // Moving the pointer out empties the member, so a second call without a new compute returns an
  // empty list.
  if (m_stackOutput)
    out.add(std::move(m_stackOutput));
  return out;
}

std::string VolumeReslicingAlgorithm::dataHandedOut() const {
  // Uses the same test on slicesPerFrame by which compute chooses between stacks and single
  // frames.
  return slicesPerFrame > 1 ? "a stack of slices for each frame" : "the volume resliced at the frames of the sweep";
}

}  // namespace Velkaron::US
