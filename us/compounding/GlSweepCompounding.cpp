#include "us/compounding/GlSweepCompounding.h"

#include "sdk/core/Log.h"
#include "sdk/core/NumberText.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Platform.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/Slice.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/Framebuffer.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlUtils.h"
#include "sdk/gl/MemoryInfo.h"
#include "sdk/gl/OpenGL.h"
#include "sdk/gl/PixelFormat.h"
#include "sdk/gl/StateGuard.h"
#include "sdk/gl/Texture.h"
#include "sdk/gl/ViewState.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/DistanceTransform.h"
#include "sdk/lib/FitBoundingBoxAlgorithm.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/FrameMaskRestorer.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TypedImage.h"
#include "us/compounding/CpuSweepCompounding.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Velkaron::US {

namespace {

constexpr const char* kCompoundingCategory = "GlSweepCompounding";

Eigen::Matrix4d translation(const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.block<3, 1>(0, 3) = t;
  return m;
}

std::string sizeText(const Eigen::Vector3d& size) {
  const auto whole = [](double v) { return std::isfinite(v) ? static_cast<long long>(std::max(v, 0.0)) : 0LL; };
  return fmt::format("{} x {} x {}", whole(size.x()), whole(size.y()), whole(size.z()));
}

}  // namespace

/// Where the volume lies and how it is sampled: world-to-box rotation and translation W, box
/// centre c and extent E (mm, box coordinates), spacing s and size n (voxels).
struct GlSweepCompounding::VolumeLayout {
  Eigen::Matrix4d worldToBox = Eigen::Matrix4d::Identity();
  Eigen::Vector3d center = Eigen::Vector3d::Zero();
  Eigen::Vector3d extent = Eigen::Vector3d::Zero();
  double spacing = 0.0;
  Eigen::Vector3d size = Eigen::Vector3d::Zero();  // whole numbers, kept in double until checked
  int channels = 1;
  PixelType pixelType = PixelType::UByte;

  /// The volume's data coordinates (the box coordinates centred on the box) to world.
  Eigen::Matrix4d dataToWorld() const { return (translation(-center) * worldToBox).inverse(); }
};

// -- construction ------------------------------------------------------------------------

GlSweepCompounding::GlSweepCompounding(UltrasoundSweep& sweep) : m_firstSweep(&sweep), m_sweeps{&sweep} {
  declareChoicesAndRanges();
}

GlSweepCompounding::GlSweepCompounding(const std::vector<UltrasoundSweep*>& sweeps) {
  for (UltrasoundSweep* sweep : sweeps)
    if (sweep)
      m_sweeps.push_back(sweep);
  if (m_sweeps.empty())
    throw std::invalid_argument("No valid sweep pointers provided");
  m_firstSweep = m_sweeps.front();
  declareChoicesAndRanges();
}

void GlSweepCompounding::declareChoicesAndRanges() {
  // Declared so that panels and the command line offer, and accept, only these.
  boundingBoxMode.setKind(ParameterBase::KindEnumeration);
  boundingBoxMode.setAttribute("values", "World Coordinates, Frame Normal, Heuristic, Minimal Fit");
  device.setKind(ParameterBase::KindEnumeration);
  device.setAttribute("values", "Automatic, GPU, CPU");
  spacing.setAttribute("min", "0");
  mode.setAttributes("label: 'Method', description: '0 orthogonal with linear sampling, 1 orthogonal with nearest "
                     "samples, 8 backward (OpenGL 4.3)'");
  backgroundIntensity.setAttributes("label: 'Background', description: 'value of the voxels no frame reaches'");
  spacing.setAttributes("label: 'Spacing [mm]', description: 'isotropic voxel size; 0 chooses one from the frames "
                        "within the memory limit'");
  boundingBoxMode.setAttributes("label: 'Bounding box', description: 'how the volume is oriented around the frames'");
  device.setAttributes("label: 'Device', description: 'where the volume is computed: automatic (the CPU where "
                       "OpenGL draws on the CPU or the volume is small), the GPU or the CPU'");
  m_frameThickness.setAttributes("label: 'Frame thickness [mm]', description: 'thickness given to each frame by the "
                                 "backward method; 0 automatic'");
  m_individualCompoundings.setAttributes("label: 'One volume per sweep', description: 'compound each sweep into a "
                                         "volume of its own'");
}

GlSweepCompounding::~GlSweepCompounding() = default;

bool GlSweepCompounding::createCompatible(const DataList& data, Algorithm** out) {
  const std::vector<SharedImageSet*> images = data.getImages(Data::Kind::ImageSet, Data::Modality::Ultrasound);
  if (images.empty() || images.size() != data.size())
    return false;
  std::vector<UltrasoundSweep*> sweeps;
  for (SharedImageSet* image : images) {
    auto* sweep = dynamic_cast<UltrasoundSweep*>(image);
    if (!sweep)
      return false;
    sweeps.push_back(sweep);
  }
  if (out)
    *out = sweeps.size() == 1 ? new GlSweepCompounding(*sweeps.front()) : new GlSweepCompounding(sweeps);
  return true;
}

// -- parameters --------------------------------------------------------------------------

void GlSweepCompounding::setFrameThickness(double thickness) {
  if (mode != GPU_BACKWARD)
    Log::warning(kCompoundingCategory, "Setting frame thickness has no effect if mode is not GPU_BACKWARD.");
  m_frameThickness = thickness;
}

void GlSweepCompounding::setContainerImage(SharedImageSet* container) {
  if (m_individualCompoundings && m_sweeps.size() != 1) {
    Log::error(kCompoundingCategory, "Can not set a container image if individual compounding mode is enabled.");
    return;
  }
  m_container = container;
}

void GlSweepCompounding::setIndividualCompoundings(bool individual) {
  if (m_container) {
    Log::error(kCompoundingCategory, "Can not enable individual compounding mode when a container image is set.");
    return;
  }
  m_individualCompoundings = individual;
}

void GlSweepCompounding::configure(const Properties* p) {
  if (!p)
    return;
  mode.readFrom(*p);
  backgroundIntensity.readFrom(*p);
  spacing.readFrom(*p);
  boundingBoxMode.readFrom(*p);
  device.readFrom(*p);
  m_individualCompoundings.readFrom(*p);
  m_frameThickness.readFrom(*p);
  // Written as 0 when unset, so 0 (and anything not positive) reads back as unset.
  if (double distance = 0.0; p->getParam("maximumBlendingDistance", distance))
    maximumBlendingDistance = distance > 0.0 ? std::optional<double>(distance) : std::nullopt;
  if (const Properties* block = p->subProperties("Selection")) {
    Selection selection = m_firstSweep->selection();
    selection.configure(block);
    try {
      m_firstSweep->setSelection(selection);
    } catch (const std::out_of_range& error) {
      Log::error(kCompoundingCategory, std::string("Selection not applied: ") + error.what());
    }
  }
}

void GlSweepCompounding::declareConfigureOnly(Properties& declarations) const {
  // Written only when not every frame is selected.
  Properties& selection = declareBlock(declarations, "Selection",
                                       "description: 'the frames to compound: their indices and the focus frame'");
  Velkaron::Selection().configuration(&selection);
  selection.setParamAttributes("indices", {{"label", "Frames"}, {"description", "indices of the frames to compound"}});
  selection.setParamAttributes("focus", {{"label", "Focus frame"}, {"description", "index of the current frame"}});
}

void GlSweepCompounding::configuration(Properties* p) const {
  if (!p)
    return;
  mode.writeTo(*p);
  // Every method keeps the background, so it is written whatever the method.
  backgroundIntensity.writeTo(*p);
  if (mode == GPU_BACKWARD)
    m_frameThickness.writeTo(*p);
  boundingBoxMode.writeTo(*p);
  m_individualCompoundings.writeTo(*p);
  if (spacing != 0.0)
    spacing.writeTo(*p);
  // Written only when a device is forced, so that configurations stay as they were.
  if (device != AutomaticDevice)
    device.writeTo(*p);
  if (m_firstSweep->selection().size() != m_firstSweep->size())
    m_firstSweep->selection().configuration(p->addSubProperties("Selection"));
  p->setParam("maximumBlendingDistance", maximumBlendingDistance.value_or(0.0));
  p->setParamAttributes("maximumBlendingDistance",
                        {{"label", "Border blending [mm]"},
                         {"description", "blend the volume out over this distance from the sweep's border; 0 off"}});
}

// -- compute -----------------------------------------------------------------------------

void GlSweepCompounding::fail(int status) {
  if (!m_runFailed)
    setStatus(status);
  m_runFailed = true;
}

void GlSweepCompounding::compute() {
  m_outputs = OwningDataList();
  m_distanceMaps.clear();
  m_runFailed = false;
  setStatus(Success);

  if (!m_individualCompoundings) {
    if (std::unique_ptr<SharedImageSet> volume = computeVolume()) {
      copyNamedPointSets(*volume);
      m_outputs.add(std::move(volume));
    }
    return;
  }

  // One volume per sweep: each sweep in turn is the only and first sweep; the list is put
  // back however the loop ends.
  const std::vector<UltrasoundSweep*> all = m_sweeps;
  struct Restore {
    GlSweepCompounding& self;
    const std::vector<UltrasoundSweep*>& all;
    ~Restore() {
      self.m_sweeps = all;
      self.m_firstSweep = all.front();
    }
  } restore{*this, all};
  for (UltrasoundSweep* sweep : all) {
    m_sweeps = {sweep};
    m_firstSweep = sweep;
    if (std::unique_ptr<SharedImageSet> volume = computeVolume())
      m_outputs.add(std::move(volume));
  }
}

void GlSweepCompounding::copyNamedPointSets(SharedImageSet& volume) const {
  const auto* storage = m_firstSweep->components().get<PointsStorageComponent>();
  if (!storage)
    return;
  for (const std::string& name : storage->names()) {
    // Read as stored, whatever its type: asking the sweep for a PointsOnImage would replace
    // a set of another type by an empty one.
    const PointsOnData* source = storage->get(name);
    if (!source || source->empty())
      continue;
    PointsOnImage& target = PointsOnImage::getOrCreate(volume, name);
    for (size_t i = 0; i < source->size(); ++i) {
      const size_t k = target.addWorldPoint(source->worldPoint(i), true);
      target.setName(source->name(i), k);
    }
  }
}

std::unique_ptr<SharedImageSet> GlSweepCompounding::computeVolume() {
  // Failures are reported, not thrown: the sweep's mask and the GL state are back in place by
  // the time an exception gets here.
  try {
    std::unique_ptr<SharedImageSet> volume = computeImpl();
    return volume ? finishVolume(std::move(volume)) : nullptr;
  } catch (const std::exception& error) {
    m_cpuCoverage.reset();
    Log::error("", std::string("Sweep compounding failed: ") + error.what());
    fail(Error);
    return nullptr;
  }
}

OwningDataList GlSweepCompounding::takeOutput() {
  m_container = nullptr;
  return std::exchange(m_outputs, OwningDataList());
}

std::string GlSweepCompounding::dataHandedOut() const {
  // Into a container the volume is the container itself, which the caller holds already.
  if (m_container)
    return "";
  return m_individualCompoundings && m_sweeps.size() > 1 ? "one compounded volume per sweep" : "the compounded volume";
}

std::vector<DataKind> GlSweepCompounding::kindsHandedOut() const {
  if (m_container)
    return {};
  return std::vector<DataKind>(m_individualCompoundings ? m_sweeps.size() : 1, DataKind::Volume);
}

std::unique_ptr<SharedImageSet> GlSweepCompounding::finishVolume(std::unique_ptr<SharedImageSet> volume) {
  if (maximumBlendingDistance && m_cpuCoverage) {
    // Voxels that a frame reached carry a non-zero border encoding, as on the GPU.
    if (const auto distances = DistanceTransform::computeChamfer(*m_cpuCoverage, true, true, 0))
      CpuSweepCompounding::blendTowardsBackground(*volume->get(-1)->mem(), *distances, *maximumBlendingDistance,
                                                  backgroundIntensity);
    m_cpuCoverage.reset();
  } else if (maximumBlendingDistance && !m_distanceMaps.empty()) {
    volume = blendWithDistanceMap(std::move(volume), *m_distanceMaps.back());
  }
  // Named after the sweep it was compounded from, so that the user can tell volumes apart.
  if (volume && m_firstSweep && !m_firstSweep->name().empty())
    volume->setName(m_firstSweep->name() + " compounded");
  return volume;
}

std::unique_ptr<SharedImageSet> GlSweepCompounding::blendWithDistanceMap(std::unique_ptr<SharedImageSet> volume,
                                                                         const GlImage& distanceMap) {
  SharedImage& image = *volume->get(-1);
  try {
    // Voxels that a frame reached carry a non-zero border encoding; their distance to the
    // nearest voxel no frame reached is the distance to the border of the covered region.
    const std::unique_ptr<MemImage> coverage = distanceMap.download();
    const std::unique_ptr<TypedImage<float>> distances = DistanceTransform::computeChamfer(*coverage, true, true, 0);
    if (!distances)  // no uncovered voxel: there is no border to blend
      return volume;
    const GlImage distanceImage(*distances);
    const ImageDescriptor descriptor = image.descriptor();
    auto output = std::make_shared<GlImage>(descriptor.pixelType(), descriptor.width(), descriptor.height(),
                                            descriptor.slices(), descriptor.channels());
    output->setSpacing(descriptor.spacing(), descriptor.isMetric());

    m_blendingProgram.reset();
    m_blendingProgram = std::make_unique<GL::ImageProgram>("VelkaronLib/GL/GlSweepCompoundingDistanceBlending.frag");
    GL::Program& program = m_blendingProgram->program();
    m_blendingProgram->enable();
    program.setArgument("distanceMap", distanceImage);
    program.setArgument("inputImage", *image.gl());
    program.setArgument("borderSize", *maximumBlendingDistance);
    program.setArgument("backgroundIntensity", backgroundIntensity / GlUtils::normalizationFactor(descriptor));
    m_blendingProgram->compute(*output);
    program.unbindImages(true);
    m_blendingProgram->disable();

    auto blended = std::make_unique<SharedImageSet>();
    blended->add(std::make_shared<SharedImage>(output));
    blended->setModality(volume->modality());
    blended->setMatrixToWorld(volume->matrix(0), 0);
    return blended;
  } catch (const std::exception& error) {
    m_blendingProgram.reset();
    Log::error("GlSweepCompounding.DistanceBlending", std::string("Init error: ") + error.what());
    return volume;
  }
}

Eigen::Matrix4d GlSweepCompounding::worldToBox() const {
  if (boundingBoxMode == WorldCoordinates || m_container || !m_firstSweep->tracking(-1))
    return Eigen::Matrix4d::Identity();
  if (boundingBoxMode == FrameNormal)
    return m_firstSweep->transformationForAxisAlignment().inverse();
  if (boundingBoxMode == Heuristic) {
    Eigen::Matrix4d boxToWorld;
    Eigen::Vector3d extent;
    m_firstSweep->localBoundingBox(true, true, boxToWorld, extent);
    return boxToWorld.inverse();
  }
  return minimalFitWorldToBox();
}

Eigen::Matrix4d GlSweepCompounding::minimalFitWorldToBox() const {
  // Four corners of the fan's bounding rectangle per selected frame.
  const std::unique_ptr<FrameGeometry> geometry = m_firstSweep->frameGeometry(CoordinateSystem::Image);
  const Geometry::AlignedBox fan = geometry->bounds();
  const Eigen::Vector3d m = fan.center();
  const Eigen::Vector3d e = fan.extent();
  std::vector<Eigen::Vector3d> points;
  for (int i = 0; i < m_firstSweep->size(); ++i) {
    if (!m_firstSweep->selection().isSelected(i, Selection::NonePolicy::All))
      continue;
    const Slice frame(m_firstSweep->matrix(i) * translation(Eigen::Vector3d(m.x(), m.y(), 0.0)), e.x() / 2, e.y() / 2);
    for (int k = 0; k < 4; ++k)
      points.push_back(frame.corner(k));
  }
  const PointCloud cloud(std::move(points));
  FitBoundingBoxAlgorithm fit(cloud);
  fit.compute();
  return fit.boundingTransform();
}

void GlSweepCompounding::reorientForOrthogonalModes(Eigen::Matrix4d& worldToBox) const {
  std::array<int, 3> count{0, 0, 0};
  for (int i = 0; i < m_firstSweep->size(); ++i)
    if (m_firstSweep->selection().isSelected(i, Selection::NonePolicy::All))
      ++count[static_cast<size_t>(Slice(worldToBox * m_firstSweep->matrix(i), 0, 0).axisClosest())];
  if (count[2] <= count[0] || count[2] <= count[1])
    return;
  // A quarter turn that exchanges the volume's z axis with axis k, so that the frames cut
  // the layers instead of lying in them.
  const int k = count[0] > count[1] ? 1 : 0;
  Eigen::Matrix4d r = Eigen::Matrix4d::Identity();
  r(k, k) = 0;
  r(2, 2) = 0;
  r(k, 2) = 1;
  r(2, k) = -1;
  worldToBox = r * worldToBox;
}

void GlSweepCompounding::layoutNewVolume(const Eigen::Matrix4d& worldToBox, VolumeLayout& layout) const {
  Geometry::AlignedBox box;
  for (const UltrasoundSweep* sweep : m_sweeps)
    box.addBox(sweep->boundingBox(true, mode != GPU_NEAREST, worldToBox));
  layout.worldToBox = worldToBox;
  layout.center = box.center();
  layout.extent = box.extent();
  // The box skips corners that are not numbers, and an orientation fitted to poses far out
  // may be no rotation at all; either leaves the box without a size rather than with a wrong one.
  bool sound = worldToBox.allFinite() && (worldToBox.block<3, 3>(0, 0) * worldToBox.block<3, 3>(0, 0).transpose())
                                             .isIdentity(1e-9);
  for (const UltrasoundSweep* sweep : m_sweeps)
    for (int i = 0; sound && i < sweep->size(); ++i)
      sound = (worldToBox * sweep->matrix(i)).allFinite();
  if (!sound)
    layout.extent.setConstant(std::numeric_limits<double>::quiet_NaN());

  const ImageDescriptor frame = m_firstSweep->descriptor(0);
  const ImageDescriptor current = currentFrameDescriptor();
  layout.pixelType = current.pixelType();
  layout.channels = frame.channels();

  double s = spacing;
  int limit = m_memoryLimit;
  if (!(s > 0.0)) {
    // The frame size over its pixels, as sizeX() / width() give it for the current frame.
    const Eigen::Vector3d size = current.extent();
    s = 1.5 * std::min(size.x() / current.width(), size.y() / current.height());
    if (s > 0.008)
      s = std::ceil(100.0 * s) / 100.0;
    if (limit < 1)
      limit = 512;
  }
  const int budget = static_cast<int>(0.99 * limit);
  if (budget >= 1) {
    const Eigen::Vector3d voxels = layout.extent / s;
    const double needed = voxels.x() * voxels.y() * voxels.z() * static_cast<double>(frame.typeSize()) *
                          frame.channels() / 1024.0 / 1024.0;
    if (needed > budget)
      s *= std::cbrt(needed / budget);
  }
  layout.spacing = s;
  layout.size = (layout.extent / s).array().ceil().matrix();
}

ImageDescriptor GlSweepCompounding::currentFrameDescriptor() const {
  // Without a focus the first selected frame is the current one (SharedImageSet::focusFrame).
  return m_firstSweep->descriptor(-1);
}

bool GlSweepCompounding::clampToTextureLimit(VolumeLayout& layout) const {
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &maxSize);
  const double m = maxSize;
  if (m < 1 || layout.size.maxCoeff() <= m)
    return false;
  layout.spacing *= layout.size.maxCoeff() / m;
  for (int axis = 0; axis < 3; ++axis)
    layout.size[axis] = std::min(m, std::ceil(layout.extent[axis] / layout.spacing));
  Log::info("", "Clamped volume dimension to maximum texture size");
  return true;
}

void GlSweepCompounding::refuseForMemory(const VolumeLayout& layout, const std::string& reason) {
  Log::error("", fmt::format("Cannot compound into a volume of size {} at spacing {} mm: {}; choose a larger "
                             "spacing or a memory limit",
                             sizeText(layout.size), NumberText::forPerson(layout.spacing, 0.0, 3), reason));
  fail(OutOfMemoryGpu);
}

bool GlSweepCompounding::fitsInMemory(const VolumeLayout& layout, bool onCpu) {
  const double voxelBytes = static_cast<double>(pixelTypeSize(layout.pixelType)) * layout.channels;
  // The volume; while blending on the GPU also its distance map, the map's copy in memory, the
  // float distances (in memory and on the GPU) and the blended volume; on the CPU the coverage,
  // the distance transform's targets (1 byte) and squared distances (8) and the float distances.
  const double blendingBytes = onCpu ? 14.0 : 3.0 * voxelBytes + 8.0;
  const double volumeBytes = layout.size.prod() * voxelBytes;
  const double bytes = volumeBytes + (maximumBlendingDistance ? layout.size.prod() * blendingBytes : 0.0);
  // The CPU has no driver that limits a volume as the GPU's limits its textures: a size of its
  // own does, and it takes no more than the process may still allocate.
  const double available =
    static_cast<double>(onCpu ? Platform::memoryInfo().availableBytes : GL::memoryInfo().availableBytes);
  const double megabytes = 1024.0 * 1024.0;
  std::string reason;
  if (bytes > available)
    reason = fmt::format("it needs {:.0f} MB, more than the {:.0f} MB of memory available", bytes / megabytes,
                         available / megabytes);
  else if (onCpu && volumeBytes > static_cast<double>(CpuSweepCompounding::kMaxVolumeBytes))
    reason = fmt::format("the volume takes {:.0f} MB, more than the {:.0f} MB the CPU compounds at most",
                         volumeBytes / megabytes, CpuSweepCompounding::kMaxVolumeBytes / megabytes);
  else
    return true;
  refuseForMemory(layout, reason);
  return false;
}

bool GlSweepCompounding::textureFits(const VolumeLayout& layout) {
  // The driver's own answer for a texture of this format and size, given without allocating
  // it (GL's proxy target): drivers limit one texture below the memory they have.
  const Eigen::Vector3i n = layout.size.cast<int>();
  const GL::PixelFormat format = GL::PixelFormat::forImage(static_cast<GLenum>(layout.pixelType), layout.channels);
  glGetError();  // errors of earlier calls are not ours
  glTexImage3D(GL_PROXY_TEXTURE_3D, 0, static_cast<GLint>(format.internalFormat), n.x(), n.y(), n.z(), 0, format.format,
               format.type, nullptr);
  GLint width = 0;
  glGetTexLevelParameteriv(GL_PROXY_TEXTURE_3D, 0, GL_TEXTURE_WIDTH, &width);
  const bool asked = glGetError() == GL_NO_ERROR;
  if (asked && width == 0) {
    const double bytes = layout.size.prod() * static_cast<double>(pixelTypeSize(layout.pixelType)) * layout.channels;
    refuseForMemory(layout, fmt::format("the GPU cannot allocate a 3D texture of {:.0f} MB", bytes / 1024.0 / 1024.0));
    return false;
  }
  return true;
}

bool GlSweepCompounding::checkInput() {
  // Modes 2 to 7 were CPU methods; no other value names a method at all.
  if (mode != GPU && mode != GPU_NEAREST && mode != GPU_BACKWARD) {
    Log::error("", "CPU compounding is not supported anymore.");
    fail(Error);
    return false;
  }
  if (m_firstSweep->selection().size() < 2) {
    Log::error("", "Can not compute sweep compounding because less than two frames are selected!");
    fail(InvalidInput);
    return false;
  }
  for (const UltrasoundSweep* sweep : m_sweeps) {
    if (!sweep || !sweep->tracking(-1)) {
      Log::error("", "Can not compute sweep compounding because tracking information is missing.");
      fail(InvalidInput);
      return false;
    }
  }
  if (m_sweeps.size() >= 2) {
    const Eigen::Matrix4d& registration = m_firstSweep->tracking(-1)->registration();
    for (size_t k = 1; k < m_sweeps.size(); ++k) {
      if (m_sweeps[k]->tracking(-1)->registration() != registration) {
        Log::warning("", "Sweeps have different registration, using first only");
        m_sweeps.resize(1);
        break;
      }
    }
  }
  return true;
}

void GlSweepCompounding::layoutContainer(const SharedImage& containerImage, VolumeLayout& layout) const {
  const ImageDescriptor descriptor = containerImage.descriptor();
  layout.size = descriptor.dimensions().cast<double>();
  layout.channels = descriptor.channels();
  layout.pixelType = descriptor.pixelType();
  layout.spacing = descriptor.spacing().x();
  layout.extent = descriptor.extent();
  const Eigen::Matrix4d worldToData = containerImage.matrix().inverse();
  layout.worldToBox = Eigen::Matrix4d::Identity();
  layout.worldToBox.block<3, 3>(0, 0) = worldToData.block<3, 3>(0, 0);
  layout.center = -worldToData.block<3, 1>(0, 3);
}

bool GlSweepCompounding::isRepresentable(const VolumeLayout& layout) {
  // Poses far out (1e300 mm) or not numbers give boxes no volume can sample; their sizes are
  // refused before anything turns them into integers.
  constexpr double largestVoxelCount = 9007199254740992.0;  // 2^53: exact in a double and an integer
  if (layout.worldToBox.allFinite() && layout.center.allFinite() && layout.extent.allFinite() &&
      std::isfinite(layout.spacing) &&
      layout.spacing > 0.0 && (layout.size.array() <= largestVoxelCount).all())
    return true;
  // Where the box lies in the world (its own coordinates centre it), as the volume's centre is
  // logged; a pose that is not a number leaves it "nan".
  const Eigen::Vector3d centre = layout.dataToWorld().block<3, 1>(0, 3);
  const auto three = [](const Eigen::Vector3d& v) { return NumberText::forPerson(v.data(), 3, " ", 0.0, 3); };
  Log::error("", fmt::format("Cannot compound the sweep: its box of extent [{}] mm around [{}] (world) at spacing {} "
                             "mm has no representable volume size; check the frame poses",
                             three(layout.extent), three(centre), NumberText::forPerson(layout.spacing, 0.0, 3)));
  fail(InvalidInput);
  return false;
}

bool GlSweepCompounding::isDegenerate(const VolumeLayout& layout) {
  if ((layout.size.array() >= 2).all())
    return false;
  Log::error("", "Cannot compound into degenerate volume of size " + sizeText(layout.size) + degenerateReason());
  fail(InvalidInput);
  return true;
}

std::string GlSweepCompounding::degenerateReason() const {
  // Frames that never move span no depth: the usual cause is a tracking stream that stands still.
  std::optional<Eigen::Matrix4d> first;
  for (const UltrasoundSweep* sweep : m_sweeps)
    for (int i = 0; i < sweep->size(); ++i) {
      if (!sweep->selection().isSelected(i))
        continue;
      const Eigen::Matrix4d pose = sweep->matrix(i);
      if (!first)
        first = pose;
      else if (!pose.isApprox(*first, 1e-9))
        return {};
    }
  return first ? ": all selected frames share one pose (the tracking does not move)" : "";
}

bool GlSweepCompounding::planVolume(const SharedImage* containerImage, VolumeLayout& layout) {
  if (containerImage) {
    layoutContainer(*containerImage, layout);
  } else {
    Eigen::Matrix4d w = worldToBox();
    if (mode == GPU || mode == GPU_NEAREST)
      reorientForOrthogonalModes(w);
    layoutNewVolume(w, layout);
  }
  return isRepresentable(layout) && !isDegenerate(layout);
}

bool GlSweepCompounding::computesOnCpu(const SharedImage* containerImage, const VolumeLayout& layout) const {
  if (device == GpuDevice)
    return false;
  const std::string reason =
      containerImage ? "a container is filled on the GPU"
                     : CpuSweepCompounding::unsupportedReason({m_sweeps.begin(), m_sweeps.end()});
  if (device == CpuDevice) {
    if (!reason.empty())
      Log::warning("", "Compounding on the GPU: the CPU cannot compound here (" + reason + ")");
    return reason.empty();
  }
  if (!reason.empty())
    return false;
  if (GL::ContextManager::get().rendersOnCpu())
    return true;
  // With a GPU whose driver has not started yet, a small volume is done on the CPU in about
  // the time the driver takes to start.
  constexpr double smallJobVoxels = 4.0 * 1024 * 1024;
  return !GL::ContextManager::hasCurrentContext() && layout.size.prod() <= smallJobVoxels;
}

bool GlSweepCompounding::ensureContext() {
  // A host that runs algorithms without a context of its own (the command line) gets the
  // thread's context; it stays current so that the volume can be read back later.
  if (GL::ContextManager::hasCurrentContext() || GL::ContextManager::get().ensureLocalContext())
    return true;
  Log::error("", "Sweep compounding needs an OpenGL context: " + GL::ContextManager::get().errorMessage());
  fail(Error);
  return false;
}

bool GlSweepCompounding::checkSize(const SharedImage* containerImage, VolumeLayout& layout, bool onCpu) {
  // A very flat box can lose its thin axis to the coarser spacing.
  if (!onCpu && clampToTextureLimit(layout) && isDegenerate(layout))
    return false;
  if (!containerImage && (!fitsInMemory(layout, onCpu) || (!onCpu && !textureFits(layout))))
    return false;

  Log::info("", "Compounding volume size " + sizeText(layout.size));
  // The centre in world coordinates, as the volume's pose gives it (`velkaron info`); the box's
  // own coordinates would put every volume at [0 0 0]. It stands beside the extent: a centre at
  // 0 computed as 3.55e-15 reads 0.
  const Eigen::Vector3d centre = layout.dataToWorld().block<3, 1>(0, 3);
  const double extent = layout.extent.cwiseAbs().maxCoeff();
  const auto three = [](double value) { return NumberText::forPerson(value, 0.0, 3); };
  Log::info("", fmt::format("Center (world) [{}], extent [{} {} {}], spacing {}",
                            NumberText::forPerson(centre.data(), 3, " ", extent), three(layout.extent.x()),
                            three(layout.extent.y()), three(layout.extent.z()), three(layout.spacing)));
  return true;
}

bool GlSweepCompounding::setUpRenderer(GlSweepReconstruction& renderer) {
  renderer.setMode(GlSweepReconstruction::Orthogonal);
  if (mode == GPU_BACKWARD) {
    renderer.setMode(GlSweepReconstruction::Backward);
    renderer.setThickness(m_frameThickness);
    if (renderer.mode() != GlSweepReconstruction::Backward) {
      Log::error("", "GPU_BACKWARD compounding needs OpenGL 4.3; no volume was computed.");
      fail(Error);
      return false;
    }
  }
  if (mode == GPU_NEAREST)
    renderer.setNearestNeighbor(true);
  return true;
}

void GlSweepCompounding::handSweepsTo(GlSweepReconstruction& renderer) const {
  if (m_sweeps.size() >= 2)
    renderer.setSweeps(std::vector<const UltrasoundSweep*>(m_sweeps.begin(), m_sweeps.end()));
  else
    renderer.setSweep(m_firstSweep, nullptr);
  renderer.setEncodeDistToBorder(maximumBlendingDistance.has_value());
}

std::shared_ptr<GlImage> GlSweepCompounding::allocateTarget(SharedImage* containerImage,
                                                            const VolumeLayout& layout) {
  const Eigen::Vector3i n = layout.size.cast<int>();
  try {
    std::shared_ptr<GlImage> target = containerImage ? containerImage->sharedGl() : nullptr;
    if (!target) {
      target = std::make_shared<GlImage>(layout.pixelType, n.x(), n.y(), n.z(), layout.channels);
      target->setSpacing(layout.spacing, layout.spacing, layout.spacing, true);
    }
    if (maximumBlendingDistance) {
      m_distanceMaps.push_back(std::make_unique<GlImage>(layout.pixelType, n.x(), n.y(), n.z(), layout.channels));
      m_distanceMaps.back()->setSpacing(target->spacing(), true);
    }
    return target;
  } catch (const std::runtime_error& error) {
    // A driver that promised the textures and then had no memory for them.
    refuseForMemory(layout, std::string("the GPU could not allocate it (") + error.what() + ")");
    return nullptr;
  }
}

void GlSweepCompounding::renderLayers(GlSweepReconstruction& renderer, const VolumeLayout& layout, GlImage& target,
                                      GlImage* distanceMap) {
  const Eigen::Vector3i n = target.descriptor().dimensions();
  const Eigen::Vector3d extent = target.descriptor().extent();
  GL::StateGuard state(0x1ffu);
  GL::Framebuffer framebuffer;
  GL::StateGuard binding = framebuffer.guardedBind();
  glViewport(0, 0, n.x(), n.y());
  GL::ViewState view(GL::createOrtho(-extent.x() / 2, extent.x() / 2, -extent.y() / 2, extent.y() / 2, -1, 1));
  view.setViewport(0, 0, n.x(), n.y());

  const double scale = GlUtils::normalizationFactor(target.descriptor());
  const float b = static_cast<float>(backgroundIntensity / scale);
  const std::array<GLfloat, 4> background{b, b, b, b};
  const std::array<GLfloat, 4> uncovered{0, 0, 0, 0};

  std::unique_ptr<ProgressTask> task = m_progress ? m_progress->addTask(n.z(), "Compounding sweep") : nullptr;
  const Eigen::Vector3d& c = layout.center;
  for (int k = 0; k < n.z(); ++k) {
    const double zk = c.z() + ((k + 0.5) / n.z() - 0.5) * extent.z();
    const Eigen::Matrix4d modelView = translation(Eigen::Vector3d(-c.x(), -c.y(), -zk)) * layout.worldToBox;
    view.setModelViewMatrix(modelView);
    framebuffer.attachLayer(target.texture(), 0, k, 0);
    if (distanceMap)
      framebuffer.attachLayer(distanceMap->texture(), 1, k, 0);
    if (k == 0)
      framebuffer.setDrawBuffers();
    // The distance attachment must read 0 where no frame reaches, whatever the background.
    glClearBufferfv(GL_COLOR, 0, background.data());
    if (distanceMap)
      glClearBufferfv(GL_COLOR, 1, uncovered.data());
    renderer.renderSlice(view, Slice(modelView.inverse(), extent.x() / 2, extent.y() / 2));
    if (task)
      task->setProgress(k + 1);
  }
  framebuffer.detachAll();
}

std::unique_ptr<SharedImageSet> GlSweepCompounding::compoundOnCpu(const VolumeLayout& layout) {
  CpuSweepCompounding compounding({m_sweeps.begin(), m_sweeps.end()});
  compounding.setMethod(mode == GPU_BACKWARD ? CpuSweepCompounding::Method::Backward
                                             : CpuSweepCompounding::Method::Orthogonal);
  compounding.setNearestNeighbor(mode == GPU_NEAREST);
  compounding.setThickness(m_frameThickness);

  CpuSweepCompounding::Grid grid;
  grid.worldToBox = layout.worldToBox;
  grid.center = layout.center;
  grid.spacing = layout.spacing;
  grid.size = layout.size.cast<int>();
  const Eigen::Vector3d spacing = Eigen::Vector3d::Constant(layout.spacing);
  // Every voxel is written, so the volume's memory is not cleared first.
  ImageDescriptor descriptor(layout.pixelType, grid.size, layout.channels);
  descriptor.setSpacing(spacing, true);
  std::unique_ptr<MemImage> image = MemImage::create(descriptor, MemImage::Initial::Undefined);
  m_cpuCoverage.reset();
  if (maximumBlendingDistance) {
    m_cpuCoverage = std::make_unique<TypedImage<uint8_t>>(grid.size.x(), grid.size.y(), grid.size.z());
    m_cpuCoverage->setSpacing(spacing, true);
  }
  std::unique_ptr<ProgressTask> task = m_progress ? m_progress->addTask(grid.size.z(), "Compounding sweep") : nullptr;
  compounding.render(grid, backgroundIntensity, *image, m_cpuCoverage.get(), task.get());

  auto result = std::make_unique<SharedImageSet>();
  result->add(std::make_shared<SharedImage>(std::move(image)));
  result->setModality(Data::Modality::Ultrasound);
  result->setMatrixToWorld(layout.dataToWorld(), 0);
  return result;
}

std::unique_ptr<SharedImageSet> GlSweepCompounding::computeImpl() {
  if (!checkInput())
    return nullptr;
  SharedImage* containerImage = m_container ? m_container->get(-1) : nullptr;
  if (m_container && !containerImage) {
    Log::error("", "Can not compute sweep compounding because the container image has no image.");
    fail(InvalidInput);
    return nullptr;
  }
  VolumeLayout layout;
  if (!planVolume(containerImage, layout))
    return nullptr;
  const bool onCpu = computesOnCpu(containerImage, layout);
  if (!onCpu && !ensureContext())
    return nullptr;
  if (!checkSize(containerImage, layout, onCpu))
    return nullptr;

  // While blending, the border distance comes from the sweep's mask; a sweep without one
  // borrows its fan's for this run. It is lent before the sweeps are handed over: joining
  // several sweeps copies the first one's mask at that moment, and a mask lent later would
  // reach a single sweep but never a joined one.
  std::optional<FrameMaskRestorer> maskRestorer;
  const auto lendFanMask = [&] {
    if (maximumBlendingDistance && !m_firstSweep->mask(-1)) {
      maskRestorer.emplace(*m_firstSweep);
      m_firstSweep->setMask(std::make_shared<FanMask>(m_firstSweep->frameGeometry()));
    }
  };
  if (onCpu) {
    lendFanMask();
    return compoundOnCpu(layout);
  }

  // The renderer first: a method the driver cannot do is refused before anything is made.
  GlSweepReconstruction renderer;
  if (!setUpRenderer(renderer))
    return nullptr;
  lendFanMask();
  handSweepsTo(renderer);

  m_cpuCoverage.reset();
  const std::shared_ptr<GlImage> target = allocateTarget(containerImage, layout);
  if (!target)
    return nullptr;
  renderLayers(renderer, layout, *target, maximumBlendingDistance ? m_distanceMaps.back().get() : nullptr);

  if (containerImage) {
    // The container keeps its pose: its data coordinates were the box coordinates.
    containerImage->setDirtyGl();
    m_container->setModality(Data::Modality::Ultrasound);
    return nullptr;
  }
  auto result = std::make_unique<SharedImageSet>();
  result->add(std::make_shared<SharedImage>(target));
  result->setModality(Data::Modality::Ultrasound);
  result->setMatrixToWorld(layout.dataToWorld(), 0);
  return result;
}

}  // namespace Velkaron::US
