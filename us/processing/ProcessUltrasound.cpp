/*
 * Turns grabbed ultrasound frames into scaled, cropped, colour-reduced and masked images together
 * with the fan geometry that fits them. processFrame runs these steps on a copy of the stored
 * geometry and lets an optional remover drop duplicates. Parameters, both geometries, the remover
 * and the two cached masks are shared state under m_stateMutex; whatever changes the geometry or
 * parameters also discards the masks, which are rebuilt for a later frame. Signals are emitted
 * after that mutex is released, so that handlers can call the getters, and m_signalMutex keeps
 * geometry signals of different threads apart.
 */
#include "us/processing/ProcessUltrasound.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/ApplyMaskAlgorithm.h"
#include "sdk/lib/ImageInpaintingAlgorithm.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/geometry/Angles.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometrySector.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/processing/CroppingParams.h"
#include "us/processing/ExtractDoppler.h"
#include "us/processing/RemoveDuplicateFrames.h"
#include "us/processing/RepeatedMessage.h"

#include <fmt/format.h>
#include <omp.h>

#include <algorithm>
#include <cmath>

namespace Velkaron::US {

namespace {

constexpr const char* kProcessCategory = "ProcessUltrasound";
constexpr const char* kProcessUsCategory = "US.ProcessUltrasound";
// A depth must exceed this to count as set; a depth of zero would scale the pixel spacing to zero.
constexpr double kMinimalDepth = 1e-4;

// These are shared by all instances and limit messages that could otherwise be logged for every
// frame of a stream.
RepeatedMessage g_missingGeometryMessage(50);
RepeatedMessage g_missingDepthMessage(1000);
RepeatedMessage g_linearMaskMessage(50);
RepeatedMessage g_croppedMaskMessage(50);

void logLegacyFormatHelp() {
  Log::log(Log::Error, kProcessCategory, "The ProcessUltrasoundStream configuration format has changed,");
  for (const char* line :
       {"for backwards compatibility to work, you need to add two parameters with the size of the grabbed image",
        "Example:", "<property name=\"Process Ultrasound Stream\">",
        "    <param name=\"containingImageWidth\"> ... </param>",
        "    <param name=\"containingImageHeight\"> ... </param>", "    ...", "</property>",
        "after refining the parameters in the UI, you can save the workspace to copy the updated configuration"})
    Log::log(Log::Error, kProcessUsCategory, line);
}

/// The opening angle of a fan fitted to a w x h image: below 5 degrees it becomes 30, and it
/// stays 2 degrees below the widest angle whose fan still reaches the bottom corners. On an
/// image more than twice as wide as high every angle fits; the limit is then 88 degrees.
double wholeImageOpeningAngle(double angle, double width, double height) {
  if (angle < 5.0)
    angle = 30.0;
  // At sin(angle) = width / (2 * height) the long radius equals the height and the short radius
  // shrinks to zero; the two degrees taken off keep it positive. For 800 x 600 the ratio is 0.667,
  // its arcsine 41.8 degrees and the limit 39.8, so an angle of 45 becomes 39.8 while 30 stays.
  const double ratio = std::min(1.0, width / (2.0 * height));
  const double widest = radiansToDegrees(std::asin(ratio)) - 2.0;
  return std::min(angle, widest);
}

void fitConvexToWholeImage(FrameGeometryConvex& convex, int width, int height) {
  const double angle = wholeImageOpeningAngle(convex.openingAngle(), width, height);
  const double radians = degreesToRadians(angle);
  const double longRadius = 0.5 * width / std::sin(radians);
  const double shortRadius = (longRadius - height) / std::cos(radians);
  convex.setOpeningAngle(angle);
  convex.setLongRadius(longRadius);
  convex.setShortRadius(shortRadius);
  convex.setOffset(Eigen::Vector2d(width / 2, (1.0 - std::cos(radians)) * shortRadius));
}

// Like the convex fit, but the middle of the top sits at row 0, so the short radius is simply the
// long radius less the height: 800 x 600 at 30 degrees gives 800 and 200.
void fitSectorToWholeImage(FrameGeometrySector& sector, int width, int height) {
  const double angle = wholeImageOpeningAngle(sector.openingAngle(), width, height);
  const double longRadius = 0.5 * width / std::sin(degreesToRadians(angle));
  sector.setOpeningAngle(angle);
  sector.setLongRadius(longRadius);
  sector.setShortRadius(longRadius - height);
  sector.setOffset(Eigen::Vector2d(width / 2, 0.0));
  sector.setBottomCurvature(1.0);
}

// Checked in processFrame beside the geometries' own comparison, so that a change of scale alone
// is reported whatever that comparison covers.
bool sameSpacing(const FrameGeometry& a, const FrameGeometry& b) {
  return a.imgDesc().spacing() == b.imgDesc().spacing();
}

}  // namespace

ProcessUltrasound::ProcessUltrasound() = default;

ProcessUltrasound::~ProcessUltrasound() = default;

// -- configuration ----------------------------------------------------------------------

void ProcessUltrasound::configure(const Properties* p) {
  if (!p)
    return;
  Configurable::configure(p);
  // The current format wins: an older "geometry" block is looked at only when there is no
  // "parameters" block.
  if (const Properties* block = p->subProperties("parameters")) {
    readParameterBlock(*block);
  } else if (p->subProperties("geometry")) {
    // Without the image size the older block is rejected before any of its values are stored, so
    // the masks stay valid and no change is signalled.
    if (!readLegacyBlock(*p))
      return;
  }
  // A missing block keeps the remover there is; it does not switch duplicate removal off. The new
  // one is built and configured before the lock is taken, so frames wait only for the exchange.
  if (const Properties* removerBlock = p->subProperties("Remove Duplicate Frames")) {
    std::unique_ptr<RemoveDuplicateFrames> remover = makeRemover(removerBlock);
    std::lock_guard lock(m_stateMutex);
    m_remover = std::move(remover);
  }
  {
    std::lock_guard lock(m_stateMutex);
    resetMask();
  }
  signalParametersChanged.emitSignal();
}

void ProcessUltrasound::readParameterBlock(const Properties& block) {
  // Keys that are missing leave their field at the default, not at the previous value.
  ProcessUltrasoundParameters read;
  block.getParam("applyCrop", read.applyCrop);
  block.getParam("applyMask", read.applyMask);
  block.getParam("applyDepth", read.applyDepth);
  block.getParam("depth", read.depth);
  block.getParam("removeColorThreshold", read.removeColorThreshold);
  block.getParam("inpaint", read.inpaint);
  block.getParam("extraCrop", read.extraCrop);
  block.getParam("extraCropAbsolute", read.extraCropAbsolute);
  std::unique_ptr<FrameGeometry> geometry;
  // A geometry that is missing or cannot be read leaves the previous one in place, while the other
  // parameters are still replaced.
  bool geometryBlockFailed = false;
  if (const Properties* geometryBlock = block.subProperties("frameGeometry")) {
    FrameGeometryMetadata reader;
    reader.configure(geometryBlock);
    if (reader.frameGeometry())
      geometry = reader.frameGeometry()->clone();
    else
      geometryBlockFailed = true;
  }
  if (geometryBlockFailed)
    Log::error(kProcessCategory, "Found frameGeometry subproperties, but couldn't configure the geometry");
  std::lock_guard lock(m_stateMutex);
  if (geometry)
    m_frameGeometry = std::move(geometry);
  m_parameters = read;
}

// Returns false without touching the state when the width or height of the grabbed image is
// missing. No extra-crop keys are read here, so those fields return to their defaults.
bool ProcessUltrasound::readLegacyBlock(const Properties& block) {
  int width = 0, height = 0;
  if (!block.getParam("containingImageWidth", width) || !block.getParam("containingImageHeight", height)) {
    logLegacyFormatHelp();
    return false;
  }
  ProcessUltrasoundParameters read;
  block.getParam("crop", read.applyCrop);
  block.getParam("mask", read.applyMask);
  // An old block with a depth applied it only together with cropping.
  if (block.getParam("depth", read.depth))
    read.applyDepth = read.applyCrop;
  block.getParam("removeColorThreshold", read.removeColorThreshold);
  block.getParam("inpaint", read.inpaint);
  // The older block is in pixels of the grabbed image, hence a descriptor of that size with a
  // spacing of one.
  ImageDescriptor grabbed(PixelType::UByte, width, height, 1, 1);
  grabbed.setSpacing(Eigen::Vector3d::Ones(), false);
  std::unique_ptr<FrameGeometry> geometry =
      FrameGeometryUtils::fromUltrasoundGeometryProperties(*block.subProperties("geometry"), grabbed);
  std::lock_guard lock(m_stateMutex);
  m_frameGeometry = std::move(geometry);
  m_parameters = read;
  return true;
}

void ProcessUltrasound::configuration(Properties* p) const {
  if (!p)
    return;
  Configurable::configuration(p);
  // Held to the end so that parameters, geometry and remover are written as one consistent state.
  // The current format is written even when the older one was read.
  std::lock_guard lock(m_stateMutex);
  Properties* block = p->addSubProperties("parameters");
  block->setParam("applyCrop", m_parameters.applyCrop);
  block->setParam("applyMask", m_parameters.applyMask);
  block->setParam("applyDepth", m_parameters.applyDepth);
  block->setParam("depth", m_parameters.depth);
  block->setParam("removeColorThreshold", m_parameters.removeColorThreshold);
  block->setParam("inpaint", m_parameters.inpaint);
  block->setParam("extraCrop", m_parameters.extraCrop);
  block->setParam("extraCropAbsolute", m_parameters.extraCropAbsolute);
  if (m_frameGeometry) {
    FrameGeometryMetadata writer;
    // The writer takes ownership of what it is given, so it gets a copy and the stored geometry
    // stays usable.
    writer.setFrameGeometry(m_frameGeometry->clone());
    writer.configuration(block->addSubProperties("frameGeometry"));
  }
  if (m_remover)
    m_remover->configuration(p->addSubProperties("Remove Duplicate Frames"));
}

// Declares the keys and blocks that configure reads by hand, in both formats, so a key added to
// the read methods belongs here as well. The remover's keys come from a temporary instance, since
// this object may have none.
void ProcessUltrasound::declareConfigureOnly(Properties& declarations) const {
  FrameGeometryMetadata::declareBlock(declareBlock(declarations, "parameters", ""));
  addDeclarations(declareBlock(declarations, "Remove Duplicate Frames",
                               "description: 'the duplicate-frame remover: present, it runs (its repair of torn "
                               "frames aside)'"),
                  makeRemover(nullptr)->declarations());
  // The older format, read without a "parameters" block: a "geometry" block and keys beside it.
  declareBlock(declarations, "geometry",
               fmt::format("description: 'the older fan block, in pixels of the grabbed image', {}: 'the older "
                           "geometry block'",
                           kKeysOfAttribute));
  declareKey<int>(declarations, "containingImageWidth",
                  "label: 'Image width (older key)', description: 'width of the grabbed image in pixels'");
  declareKey<int>(declarations, "containingImageHeight",
                  "label: 'Image height (older key)', description: 'height of the grabbed image in pixels'");
  declareKey<bool>(declarations, "crop", "label: 'Crop (older key)', description: 'as applyCrop of parameters'");
  declareKey<bool>(declarations, "mask", "label: 'Mask (older key)', description: 'as applyMask of parameters'");
  declareKey<double>(declarations, "depth", "label: 'Depth (older key)', description: 'as depth of parameters'");
  declareKey<int>(declarations, "removeColorThreshold",
                  "label: 'Colour threshold (older key)', description: 'as removeColorThreshold of parameters'");
  declareKey<bool>(declarations, "inpaint",
                   "label: 'Inpaint (older key)', description: 'as inpaint of parameters'");
}

// The configuration may be null, as when duplicate removal is merely switched on. The remover gets
// no image set because frames are handed to it one by one through keepsFrame.
std::unique_ptr<RemoveDuplicateFrames> ProcessUltrasound::makeRemover(const Properties* configuration) {
  auto remover = std::make_unique<RemoveDuplicateFrames>(nullptr);
  remover->configure(configuration);
  // Tearing repair needs whole sets; the stream filter does not offer it.
  for (const char* name : {"repairHorizontalTearing", "borderSize", "strictMode"})
    if (ParameterBase* parameter = remover->parameter(name))
      parameter->setAttribute("hidden", "true");
  return remover;
}

// Switching on again replaces an existing remover, and with it its settings and the frame it
// compares against. After the swap the old one is destroyed once the lock is released, because the
// lock was declared later.
void ProcessUltrasound::setRemoveDuplicates(bool on) {
  std::unique_ptr<RemoveDuplicateFrames> remover = on ? makeRemover(nullptr) : nullptr;
  std::lock_guard lock(m_stateMutex);
  m_remover.swap(remover);
}

// The lock covers only reading the pointer. The object stays owned here and is gone after
// setRemoveDuplicates or after a configure that brings a remover block, so callers should not keep
// it; configureRemoveDuplicates changes its settings without colliding with processFrame.
RemoveDuplicateFrames* ProcessUltrasound::getRemoveDuplicates() const {
  std::lock_guard lock(m_stateMutex);
  return m_remover.get();
}

void ProcessUltrasound::configureRemoveDuplicates(const Properties& values) {
  std::lock_guard lock(m_stateMutex);
  if (m_remover)
    m_remover->configure(&values);
}

// -- parameters and geometry ------------------------------------------------------------

ProcessUltrasoundParameters ProcessUltrasound::parameters() const {
  std::lock_guard lock(m_stateMutex);
  return m_parameters;
}

void ProcessUltrasound::setParameters(const ProcessUltrasoundParameters& parameters) {
  {
    std::lock_guard lock(m_stateMutex);
    m_parameters = parameters;
  }
  onParametersChanged();
}

// The change runs with the state mutex held, which makes reading and writing the parameters one
// step but stalls frame processing meanwhile; it should do no more than edit the struct it is
// given.
void ProcessUltrasound::updateParameters(const std::function<void(ProcessUltrasoundParameters&)>& change) {
  {
    std::lock_guard lock(m_stateMutex);
    change(m_parameters);
  }
  onParametersChanged();
}

// Takes the state mutex itself, so callers release theirs first. The masks go before the signal,
// so that a handler does not meet ones built from the former parameters.
void ProcessUltrasound::onParametersChanged() {
  {
    std::lock_guard lock(m_stateMutex);
    resetMask();
  }
  signalParametersChanged.emitSignal();
}

// The caller must hold m_stateMutex. Both masks go together because createMask looks only at
// m_mask to decide whether to build the pair.
void ProcessUltrasound::resetMask() {
  m_mask.reset();
  m_croppedMask.reset();
}

// Returns a copy, since a frame processed on another thread may alter or replace the stored
// geometry as soon as the lock is released.
std::unique_ptr<FrameGeometry> ProcessUltrasound::frameGeometry() const {
  std::lock_guard lock(m_stateMutex);
  return m_frameGeometry ? m_frameGeometry->clone() : nullptr;
}

std::unique_ptr<FrameGeometry> ProcessUltrasound::frameGeometryProcessed() const {
  std::lock_guard lock(m_stateMutex);
  return m_frameGeometryProcessed ? m_frameGeometryProcessed->clone() : nullptr;
}

std::optional<ImageDescriptor> ProcessUltrasound::lastProcessedImageDescriptor() const {
  std::lock_guard lock(m_stateMutex);
  return m_lastDescriptor;
}

// Must be called without m_stateMutex, so that a handler can fetch the new geometry through the
// getters.
void ProcessUltrasound::emitGeometrySignal(Signal<>& signal) {
  std::lock_guard lock(m_signalMutex);
  signal.emitSignal();
}

// A null geometry clears both stored geometries, after which processFrame returns null until a new
// one is set. A depth of zero or less keeps the current depth.
void ProcessUltrasound::updateGeometry(std::unique_ptr<FrameGeometry> geometry, double depth) {
  {
    std::lock_guard lock(m_stateMutex);
    // Stands in as the processed geometry until the next frame yields its own; the copy has to be
    // made before the move below empties the pointer.
    m_frameGeometryProcessed = geometry ? geometry->clone() : nullptr;
    m_frameGeometry = std::move(geometry);
    if (depth > 0)
      m_parameters.depth = depth;
  }
  onParametersChanged();
  // One lock spans both signals, so no geometry signal from another thread comes between them.
  std::lock_guard lock(m_signalMutex);
  signalFrameGeometryChanged.emitSignal();
  signalProcessedGeometryChanged.emitSignal();
}

// Keeps the type of an existing geometry and starts with a linear one otherwise; its shape is then
// set from the descriptor, and masks of the former shape are dropped.
void ProcessUltrasound::initGeometry(const ImageDescriptor& descriptor) {
  {
    std::lock_guard lock(m_stateMutex);
    if (!m_frameGeometry)
      m_frameGeometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
    m_frameGeometry->setImgDesc(descriptor);
    FrameGeometryUtils::initialize(*m_frameGeometry, descriptor);
    resetMask();
  }
  emitGeometrySignal(signalFrameGeometryChanged);
}

void ProcessUltrasound::setGeometryToWholeImage(const ImageDescriptor& descriptor) {
  {
    std::lock_guard lock(m_stateMutex);
    if (!m_frameGeometry)
      m_frameGeometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixels);
    // The fits below compute in pixels, so the geometry is converted first whatever system it was
    // stored in, and it stays in pixels afterwards.
    std::unique_ptr<FrameGeometry> fitted = m_frameGeometry->convertTo(CoordinateSystem::Pixels);
    fitted->setImgDesc(descriptor);
    const int width = descriptor.width(), height = descriptor.height();
    if (FrameGeometryLinear* linear = fitted->asLinear()) {
      // With pixel centres at whole numbers, an image 800 wide spans -0.5 to 799.5: the middle is
      // 399.5 and the top edge -0.5.
      linear->setOffset(Eigen::Vector2d(width / 2 - 0.5, -0.5));
      linear->setWidth(width);
      linear->setDepth(height);
    } else if (FrameGeometryConvex* convex = fitted->asConvex()) {
      fitConvexToWholeImage(*convex, width, height);
    } else if (FrameGeometrySector* sector = fitted->asSector()) {
      fitSectorToWholeImage(*sector, width, height);
    }
    m_frameGeometry = std::move(fitted);
    resetMask();
  }
  emitGeometrySignal(signalFrameGeometryChanged);
}

// -- masks ------------------------------------------------------------------------------

void ProcessUltrasound::createMask(const SharedImage& frame) {
  // Runs under the caller's state lock. Without a geometry the masks stay null and applyMasks
  // leaves the frame unmasked.
  if (!m_frameGeometry) {
    Log::debug(kProcessCategory, "Can't create a fan mask before setting the frame geometry");
    return;
  }
  if (m_mask)
    return;
  // The extra crop goes into the cached masks, which is one reason why changed parameters have to
  // discard them.
  const CroppingParams crop =
      getCroppingParams(*m_frameGeometry, m_parameters.extraCrop, m_parameters.extraCropAbsolute);
  if (m_frameGeometry->isLinear())
    createLinearMask(frame, crop.size, crop.offset);
  else
    createFanMask(frame, crop.size, crop.offset);
}

void ProcessUltrasound::createLinearMask(const SharedImage& frame, const Eigen::Vector2i& size,
                                         const Eigen::Vector2i& offset) {
  // Both masks stay null here, so the frame passes unmasked and the next one tries again.
  if (size.x() < 1 || size.y() < 1) {
    if (g_linearMaskMessage.shouldLog())
      Log::warning(kProcessUsCategory, "Could not create mask for linear geometry");
    return;
  }
  // Builds the pair: for a frame of 800 x 600 and a rectangle of 400 x 500 at (200, 50), the full
  // mask receives ones in columns 200 to 599 and rows 50 to 549, and the cropped mask is 400 x 500
  // ones.
  auto full = std::make_unique<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, frame.width(), frame.height()));
  auto inside = std::make_unique<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, size.x(), size.y()));
  inside->fill(1);
  // Clipped: a rectangle reaching beyond the frame writes only its part inside.
  ImageProcessing::copyPixelData(*inside, *full, Eigen::Vector3i::Zero(), Eigen::Vector3i(offset.x(), offset.y(), 0),
                                 Eigen::Vector3i(size.x(), size.y(), 1));
  m_mask = std::make_unique<SharedImage>(std::move(full));
  m_croppedMask = std::make_unique<SharedImage>(std::move(inside));
}

void ProcessUltrasound::createFanMask(const SharedImage& frame, const Eigen::Vector2i& size,
                                      const Eigen::Vector2i& offset) {
  // A copy takes the frame's descriptor, so the conversion to image coordinates uses this frame's
  // size and spacing and the stored geometry is left alone.
  std::unique_ptr<FrameGeometry> geometry = m_frameGeometry->clone();
  geometry->setImgDesc(frame.descriptor());
  const FanMask fan(geometry->convertTo(CoordinateSystem::Image));
  std::unique_ptr<MemImage> rendered;
  // The OpenGL mask is created, read back and released inside this call, while a context is
  // current; the clone in main memory is what outlives it.
  GL::ContextManager::get().runWithOpenGL([&] {
    std::unique_ptr<GlImage> mask = fan.createExplicitMaskGl(frame.descriptor());
    if (mask)
      rendered = SharedImage(std::shared_ptr<GlImage>(std::move(mask))).mem()->clone();
  });
  if (rendered) {
    // Cropping has to come before the full mask is moved away. If only the cropping fails, m_mask
    // is still set and the cropped mask is not tried again until the masks are reset.
    if (auto cropped = ImageProcessing::createCropped(*rendered, Eigen::Vector3i(size.x(), size.y(), -1),
                                                      Eigen::Vector3i(offset.x(), offset.y(), -1)))
      m_croppedMask = std::make_unique<SharedImage>(std::move(cropped));
    m_mask = std::make_unique<SharedImage>(std::move(rendered));
  }
  if (!m_croppedMask && g_croppedMaskMessage.shouldLog())
    Log::warning(kProcessUsCategory, "Could not create mask for cropped image");
}

// -- the frame pipeline -----------------------------------------------------------------

std::unique_ptr<ProcessedFrame> ProcessUltrasound::processFrame(const MemImage& frame) {
  // Held through all steps, so a frame sees one set of parameters from start to end and setters
  // wait for it. It is a unique_lock because it must be released before the signals.
  std::unique_lock lock(m_stateMutex);
  if (!m_frameGeometry) {
    if (g_missingGeometryMessage.shouldLog())
      Log::debug(kProcessCategory, "FrameGeometry not initialized, skipping frame");
    return nullptr;
  }
  // Scaling and cropping change this copy; the stored geometry keeps describing the grabbed image,
  // otherwise each frame would be cropped relative to the last.
  std::unique_ptr<FrameGeometry> geometry = m_frameGeometry->clone();
  bool descriptorReplaced = false;
  if (!(geometry->imgDesc() == frame.descriptor())) {
    Log::debug(kProcessCategory, "configuration complete, but missing image descriptor; adding it");
    m_frameGeometry->setImgDesc(frame.descriptor());
    geometry->setImgDesc(frame.descriptor());
    descriptorReplaced = true;
  }
  std::unique_ptr<MemImage> working = transformFrame(frame, geometry);
  // The remover compares finished images, so differences that cropping or masking took away no
  // longer tell two frames apart. A frame it rejects ends as null, like a failed one.
  if (working && m_remover)
    working = removeDuplicate(std::move(working));
  if (!working)
    return nullptr;
  auto result = std::make_unique<ProcessedFrame>();
  result->image = std::move(working);
  // The result needs its own copy because the geometry itself may be moved into
  // m_frameGeometryProcessed below.
  result->frameGeometry = geometry->clone();
  // With cropping on, every frame that gets this far counts as changed and is signalled, even if
  // its geometry equals the last.
  const bool processedChanged = !m_frameGeometryProcessed || *geometry != *m_frameGeometryProcessed ||
                                !sameSpacing(*geometry, *m_frameGeometryProcessed) || m_parameters.applyCrop;
  if (processedChanged)
    m_frameGeometryProcessed = std::move(geometry);
  lock.unlock();
  if (processedChanged)
    emitGeometrySignal(signalProcessedGeometryChanged);
  if (descriptorReplaced)
    emitGeometrySignal(signalFrameGeometryChanged);
  return result;
}

// Expects the state lock to be held and replaces geometry by the one that fits the returned image.
// The spacing is settled first because the cropped geometry takes it over; masks come last because
// they must match the cropped size.
std::unique_ptr<MemImage> ProcessUltrasound::transformFrame(const MemImage& frame,
                                                            std::unique_ptr<FrameGeometry>& geometry) {
  const ProcessUltrasoundParameters& p = m_parameters;
  const bool scaleToDepth = p.applyDepth && p.depth > kMinimalDepth;
  Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
  if (scaleToDepth) {
    const Eigen::Vector3d input = frame.descriptor().spacing();
    // Makes the fan's depth measure p.depth while keeping the pixel's aspect ratio. A fan 500
    // pixels deep with input spacing 0.5 and a depth of 100 gives 100 / (500 * 0.5) = 0.4, so the
    // row spacing becomes 0.2, and 500 * 0.2 = 100.
    const double factor = p.depth / (geometry->depth() * input.y());
    spacing = Eigen::Vector3d(input.x() * factor, input.y() * factor, 1.0);
    ImageDescriptor scaled = frame.descriptor();
    scaled.setSpacing(spacing, true);
    geometry->setImgDesc(scaled);
  } else if (g_missingDepthMessage.shouldLog()) {
    Log::warning(kProcessUsCategory, "No depth set, cannot compute spacing");
  }

  std::unique_ptr<MemImage> cropped;
  if (p.applyCrop) {
    const CoordinateSystem system = geometry->coordinateSystem();
    // Crop size and offset count pixels, so the work is done on the stored geometry in pixels and
    // converted back to the system remembered above.
    std::unique_ptr<FrameGeometry> inPixels = m_frameGeometry->convertTo(CoordinateSystem::Pixels);
    const CroppingParams crop = getCroppingParams(*inPixels, p.extraCrop, p.extraCropAbsolute);
    cropped = ImageProcessing::createCropped(frame, Eigen::Vector3i(crop.size.x(), crop.size.y(), -1),
                                             Eigen::Vector3i(crop.offset.x(), crop.offset.y(), -1));
    if (!cropped) {
      Log::error(kProcessCategory, "Could not crop the image; invalid parameters?");
      return nullptr;
    }
    if (crop.valid) {
      // The origin moves to the corner of the crop: a fan at (400, 20) cropped at (200, 10) ends
      // at (200, 10).
      inPixels->setOffset(inPixels->offset() - crop.offset.cast<double>());
      // Taken from geometry rather than from the frame, because it already carries the spacing
      // scaled to the depth.
      ImageDescriptor croppedDescriptor = geometry->imgDesc();
      croppedDescriptor.setDimensions(Eigen::Vector3i(crop.size.x(), crop.size.y(), croppedDescriptor.slices()));
      inPixels->setImgDesc(croppedDescriptor);
      geometry = inPixels->convertTo(system);
    }
  }

  std::unique_ptr<MemImage> colorMask;
  const MemImage& current = cropped ? *cropped : frame;
  // Moving the pointer does not move the image, so current stays valid: the cropped image lives in
  // the parameter until the call returns.
  std::unique_ptr<MemImage> working = convertColors(current, std::move(cropped), colorMask);
  // Null also when there was neither a crop nor a colour step, since then no new image exists;
  // processFrame returns null for it.
  if (!working)
    return nullptr;
  // Only the geometry's descriptor was scaled above; the new image needs the same spacing.
  if (scaleToDepth)
    working->setSpacing(spacing, true);
  if (p.applyMask)
    applyMasks(frame, *working, std::move(colorMask));
  // Recorded before the duplicate check, so a frame dropped as a duplicate still updates it.
  m_lastDescriptor = working->descriptor();
  return working;
}

std::unique_ptr<MemImage> ProcessUltrasound::removeDuplicate(std::unique_ptr<MemImage> working) {
  // The remover copies the frame it keeps for comparison; the frame itself passes on uncopied.
  return m_remover->keepsFrame(*working) ? std::move(working) : nullptr;
}

// A threshold below 1 averages the colours to grey and leaves colorMask null; from 1 on, coloured
// pixels are separated and colorMask receives the mask of them.
std::unique_ptr<MemImage> ProcessUltrasound::convertColors(const MemImage& current, std::unique_ptr<MemImage> cropped,
                                                           std::unique_ptr<MemImage>& colorMask) {
  if (m_parameters.removeColorThreshold < 1) {
    // One thread: a grabbing thread should not start a thread team for every frame.
    const int threads = omp_get_max_threads();
    // The setting belongs to the calling thread, so it is put back on both ways out, including an
    // exception.
    omp_set_num_threads(1);
    std::unique_ptr<MemImage> grey;
    try {
      // The colour channels averaged; the alpha of a four-channel frame is left out.
      grey = ImageProcessing::createGrayscale(current, -1, 0);
    } catch (...) {
      omp_set_num_threads(threads);
      throw;
    }
    omp_set_num_threads(threads);
    return grey;
  }
  if (const auto* colored = dynamic_cast<const TypedImage<uint8_t>*>(&current)) {
    std::unique_ptr<TypedImage<uint8_t>> bmode, grey;
    if (ExtractDoppler::processFrame(*colored, nullptr, &bmode, &grey, m_parameters.removeColorThreshold, true) &&
        bmode) {
      // The extraction's second image serves as the colour mask in applyMasks; when the extraction
      // fails, control falls through to the unchanged crop.
      colorMask = std::move(grey);
      return bmode;
    }
  }
  // Not 8-bit, or not three channels: no colour step. Without a crop there is no new image.
  return cropped;
}

void ProcessUltrasound::applyMasks(const MemImage& frame, MemImage& working, std::unique_ptr<MemImage> colorMask) {
  // The view shares the pixels of working, so inpainting and masking write straight into the image
  // that transformFrame returns.
  std::unique_ptr<SharedImage> view = SharedImage::view(working);
  // Inpainting comes before the fan mask, so it fills the coloured pixels from image content not
  // yet masked. The colour mask is then used up and is not combined below.
  if (colorMask && m_parameters.inpaint) {
    const SharedImage colorMaskImage(colorMask->clone());
    ImageInpaintingAlgorithm inpainting(*view, colorMaskImage);
    inpainting.setKernelSize(9);
    inpainting.compute();
  }
  // A mask built for frames of another size (the stream changed size) is built again.
  if (m_mask && m_mask->descriptor().dimensions() != frame.descriptor().dimensions())
    resetMask();
  // The const_cast only satisfies view's signature; building the masks reads the frame's size and
  // descriptor and does not write to its pixels.
  if (!m_mask)
    createMask(*SharedImage::view(const_cast<MemImage&>(frame)));
  // The mask must have the size of working, which is the cropped size when cropping is on.
  SharedImage* mask = m_parameters.applyCrop ? m_croppedMask.get() : m_mask.get();
  if (!mask)
    return;
  std::unique_ptr<SharedImage> combined;
  // The smaller byte wins, so a pixel is zero as soon as either mask is zero there. The result
  // goes into the colour mask's buffer, leaving the cached fan mask intact for the next frame. The
  // compatibility check ensures that both buffers have the same length; if it fails, the fan mask
  // is used alone.
  if (colorMask && !m_parameters.inpaint && colorMask->descriptor().isPixelBufferCompatible(mask->descriptor())) {
    auto* colorBytes = static_cast<uint8_t*>(colorMask->data());
    const auto* fanBytes = static_cast<const uint8_t*>(mask->mem()->data());
    for (size_t i = 0; i < colorMask->byteSize(); ++i)
      colorBytes[i] = std::min(colorBytes[i], fanBytes[i]);
    combined = std::make_unique<SharedImage>(std::move(colorMask));
    mask = combined.get();
  }
  // The set takes over the view, and the combined mask is declared outside the block above so that
  // it still exists while compute reads it.
  SharedImageSet set;
  set.add(std::move(view));
  ApplyMaskAlgorithm masking(set, *mask);
  masking.compute();
}

}  // namespace Velkaron::US
