/*
 * Maps ultrasound frames between beam layout and fan image, with a shader run for each frame or
 * with a lookup table on the CPU. compute() and processImage() follow the same path: derive the
 * output geometry and the flipped metadata, check them against the frame, enable the program of
 * the direction, then convert through processImageImpl(). That method relies on the programs
 * already being built and leaves disabling them to its callers. The programs and the remap cache
 * are mutable members made on first use and kept for later frames, so const calls change shared
 * state too.
 */
#include "us/scanconversion/ScanConversion.h"

#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/IntensityMask.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FanMask.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/GlGeometricTransform.h"
#include "us/scanconversion/ScanConversionRemap.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace Velkaron::US {

namespace {

constexpr const char* kCategory = "ScanConversion";
// The include and its shader arguments are tied together by this name: enableProgram() adds the
// transform under it and processImageImpl() sets the arguments under it. kMaskName does the same
// for the two mask calls in attachMask().
constexpr const char* kTransformName = "transform";
constexpr const char* kMaskName = "mask";

void logError(const std::string& message) {
  Log::error(kCategory, message);
}

/// The metadata (a copy; defaults, scan-converted, when there is none) and the geometry (not
/// owned, null when there is none) of a set: its own components first, then frame 0's.
std::pair<UltrasoundMetadata, const FrameGeometry*> getGeometryAndMetadata(const SharedImageSet* set) {
  // Metadata and geometry are looked up separately, so a set may carry one of them itself and have
  // the other taken from frame 0.
  std::pair<UltrasoundMetadata, const FrameGeometry*> result{UltrasoundMetadata(), nullptr};
  if (!set)
    return result;
  const DataComponentList* frameComponents = set->size() > 0 ? &set->elementwiseComponents(0) : nullptr;
  if (const auto* m = set->components().get<UltrasoundMetadata>())
    result.first = *m;
  else if (const auto* fm = frameComponents ? frameComponents->get<UltrasoundMetadata>() : nullptr)
    result.first = *fm;
  // A sweep answers with its own geometry alone: the FrameGeometryMetadata component is not
  // consulted, not even when the sweep has no geometry.
  if (const auto* sweep = dynamic_cast<const UltrasoundSweep*>(set)) {
    try {
      result.second = &sweep->frameGeometry();
    } catch (const std::runtime_error&) {  // an empty sweep without a geometry has none
    }
    return result;
  }
  const FrameGeometryMetadata* g = set->components().get<FrameGeometryMetadata>();
  if (!g && frameComponents)
    g = frameComponents->get<FrameGeometryMetadata>();
  result.second = g ? g->frameGeometry() : nullptr;
  return result;
}

// Scan-converted input needs the prescan descriptor as well, because it gives the size and spacing
// of the images to produce. Prescan input passes with a geometry alone: a missing fan descriptor
// is derived later by deriveFanDescriptor().
bool hasRequiredMetadata(const SharedImageSet* set) {
  const auto [metadata, geometry] = getGeometryAndMetadata(set);
  return geometry && (!metadata.scanConverted || geometry->imgDescPrescan().isValid());
}

/// A descriptor for the fan image of a prescan geometry without one: square pixels of the
/// prescan's sample spacing covering the fan's box, which the geometry's offset centres.
void deriveFanDescriptor(FrameGeometry& geometry) {
  const ImageDescriptor& prescan = geometry.imgDescPrescan();
  const Geometry::AlignedBox box = geometry.bounds();
  // The row step of the prescan, one depth sample, becomes the pixel size on both image axes. With
  // 0.5 mm and a box 100.2 mm wide, 200.4 is rounded up to 201 pixels, so the box is covered in
  // full.
  const double s = prescan.spacing().y();
  const double sz = prescan.slices() > 1 ? s : 1.0;
  // Starting from a copy keeps the prescan's pixel type, which checkedTransform() later compares
  // with that of the frame.
  ImageDescriptor fan = prescan;
  const Eigen::Vector3d extent = box.extent();
  fan.setDimensions(Eigen::Vector3i(static_cast<int>(std::ceil(extent.x() / s)),
                                    static_cast<int>(std::ceil(extent.y() / s)),
                                    std::max(1, static_cast<int>(std::ceil(extent.z() / sz)))));
  fan.setSpacing(Eigen::Vector3d(s, s, sz), true);
  geometry.setImgDesc(fan);
  geometry.setOffset(geometry.offset() - box.center().head<2>());
}

// Works on a clone, so the geometry of the input stays as it is. The returned metadata has
// `scanConverted` flipped and describes the output, while callers go on using the input's metadata
// to pick the direction.
std::pair<std::unique_ptr<FrameGeometry>, std::unique_ptr<UltrasoundMetadata>> createOutputGeometryAndMetadata(
    const SharedImage& input, const FrameGeometry& geometry, const UltrasoundMetadata& metadata) {
  std::unique_ptr<FrameGeometry> outputGeometry = geometry.clone();
  auto outputMetadata = std::make_unique<UltrasoundMetadata>(metadata);
  if (metadata.scanConverted) {
    outputMetadata->scanConverted = false;
    // The input is the fan image here, so its descriptor can stand in for one the geometry lacks.
    // The prescan descriptor is not filled in, since the input says nothing about it.
    if (!outputGeometry->imgDesc().isValid())
      outputGeometry->setImgDesc(input.descriptor());
    return {std::move(outputGeometry), std::move(outputMetadata)};
  }
  outputMetadata->scanConverted = true;
  // In this direction the input is the prescan frame. This has to come before
  // deriveFanDescriptor(), which reads its spacing and slice count from the prescan descriptor.
  if (!outputGeometry->imgDescPrescan().isValid())
    outputGeometry->setImgDescPrescan(input.descriptor());
  if (outputGeometry->imgDesc().isValid()) {
    if (outputGeometry->coordinateSystem() != CoordinateSystem::Image)
      outputGeometry = outputGeometry->convertTo(CoordinateSystem::Image);
  } else {
    // Without a fan descriptor the geometry is not converted to image coordinates; its bounds are
    // used as they stand and only a warning is logged.
    if (outputGeometry->coordinateSystem() != CoordinateSystem::Image)
      Log::warning(kCategory, "Input frame geometry is not in image coordinate system, but no spacing was given. "
                              "Resulting geometry might be incorrect.");
    deriveFanDescriptor(*outputGeometry);
  }
  return {std::move(outputGeometry), std::move(outputMetadata)};
}

/// The GL transform of the geometry in image millimetres, which the shaders work in; a
/// geometry that cannot be converted (no descriptor) gives its own.
std::unique_ptr<GlGeometricTransform> transformInImageCoordinates(const FrameGeometry& geometry) {
  if (geometry.coordinateSystem() == CoordinateSystem::Image || !geometry.imgDesc().isValid())
    return geometry.glGeometricTransform();
  return geometry.convertTo(CoordinateSystem::Image)->glGeometricTransform();
}

/// Whether the frames can be what the direction converts from: frames that have the size of
/// the geometry's one layout and not of the other are of that layout, whatever the metadata
/// says (an import without metadata counts as scan-converted). Logs the refusal.
bool directionFitsTheFrames(const ImageDescriptor& frame, const FrameGeometry& geometry, bool inverse) {
  const ImageDescriptor& fan = geometry.imgDesc();
  const ImageDescriptor& prescan = geometry.imgDescPrescan();
  constexpr auto size = ImageDescriptor::Comparison::Size;
  // With a prescan of 128 x 512 and a fan of 640 x 480, a 128 x 512 frame is refused here. A frame
  // that matches both layouts, or neither, passes, because its size then proves nothing.
  if (inverse && frame.isApprox(prescan, size) && fan.isValid() && !frame.isApprox(fan, size)) {
    logError(fmt::format("Cannot convert backwards (fan image to prescan): the frames have the size of the "
                         "geometry's prescan layout ({} x {}), not of its fan image ({} x {}). Prescan frames need "
                         "ultrasound metadata with \"scanConverted\" false (US.FrameGeometryProperties sets it).",
                         frame.width(), frame.height(), fan.width(), fan.height()));
    return false;
  }
  if (!inverse && frame.isApprox(fan, size) && prescan.isValid() && !frame.isApprox(prescan, size)) {
    logError(fmt::format("Cannot convert forward (prescan to fan image): the frames have the size of the geometry's "
                         "fan image ({} x {}), not of its prescan layout ({} x {}). Fan images need ultrasound "
                         "metadata with \"scanConverted\" true.",
                         frame.width(), frame.height(), prescan.width(), prescan.height()));
    return false;
  }
  return true;
}

/// Checks shared by compute() and processImage(); logs the failure.
std::unique_ptr<GlGeometricTransform> checkedTransform(const SharedImage& frame, const FrameGeometry& outputGeometry,
                                                       bool inverse) {
  if (!directionFitsTheFrames(frame.descriptor(), outputGeometry, inverse))
    return nullptr;
  // The fill value, the output mask and the forward output image all take their type from the
  // geometry's fan descriptor, so a frame of another type is refused before any of them is made.
  if (outputGeometry.imgDesc().pixelType() != frame.descriptor().pixelType()) {
    logError("Pixel type of input and output image descriptors do not match.");
    return nullptr;
  }
  std::unique_ptr<GlGeometricTransform> transform = transformInImageCoordinates(outputGeometry);
  if (!transform)
    logError("Cannot perform scanconversion without geometric transform.");
  return transform;
}

// The per-frame programs and the position programs of the remap cache are built from the same two
// shaders, so a shader change affects both ways of converting.
const char* programName(bool inverse) {
  return inverse ? "VelkaronUS/ScanConversionInverse.frag" : "VelkaronUS/ScanConversionForward.frag";
}

}  // namespace

bool ScanConversion::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  SharedImageSet* set = data.getImage(Data::Kind::Any, Data::Modality::Any);
  if (!set)
    return false;
  // A sweep qualifies through its type alone, whatever modality and kind it reports; any other set
  // has to be an ultrasound image set.
  const bool ultrasoundImages = set->modality() == Data::Modality::Ultrasound && set->kind() == Data::Kind::ImageSet;
  if (!ultrasoundImages && !dynamic_cast<UltrasoundSweep*>(set))
    return false;
  if (!hasRequiredMetadata(set))
    return false;
  // With a null `out` the call only tests the data. Otherwise the caller receives an object made
  // with new and has to delete it.
  if (out)
    *out = new ScanConversion(set);
  return true;
}

// A missing geometry is only logged here. The object is still constructed, and compute() looks
// again and ends with the Error status.
ScanConversion::ScanConversion(const SharedImageSet* input) : m_input(input) {
  if (input && !hasRequiredMetadata(input))
    logError("Input sweep does not have required metadata.");
}

// Holds one table for one direction, geometry and input descriptor. Switching between two
// geometries or directions therefore rebuilds the table at each switch, while the position
// programs survive it.
struct ScanConversion::RemapCache {
  /// The programs that write each output pixel's input position (made once).
  std::unique_ptr<GL::ImageProgram> positionPrograms[2];
  std::unique_ptr<ScanConversionRemap> table;
  bool inverse = false;
  std::unique_ptr<FrameGeometry> geometry;
  ImageDescriptor input;

  // `table` is tested first because `geometry` is still null until a table has been made. The two
  // descriptors are compared in addition to the geometry itself, since the table depends on the
  // size and spacing of both layouts.
  bool holds(bool inv, const FrameGeometry& g, const ImageDescriptor& in) const {
    return table && inverse == inv && *geometry == g && geometry->imgDesc() == g.imgDesc() &&
           geometry->imgDescPrescan() == g.imgDescPrescan() && input == in;
  }
};

// Defined here because RemapCache is only declared in the header, and unique_ptr needs the
// complete type to delete it.
ScanConversion::~ScanConversion() {
  m_remap.reset();
  m_inverseProgram.reset();
  m_forwardProgram.reset();
  m_output.reset();
}

float ScanConversion::fillValue(PixelType outputType) {
  switch (outputType) {
    case PixelType::Short: return -32768.0f;
    case PixelType::Float: return std::numeric_limits<float>::quiet_NaN();
    default: return 0.0f;
  }
}

// A masked input leaves fill values inside the fan too, which a purely geometric fan mask would
// not cover; hence the mask by intensity. Its value has to equal the one the conversion writes, so
// both come from fillValue() with the same pixel type.
std::shared_ptr<Mask> ScanConversion::createOutputMask(const SharedImage& input, const FrameGeometry& outputGeometry,
                                                       bool inverse) {
  const PixelType type = outputGeometry.imgDesc().pixelType();
  if (input.mask())
    return std::make_shared<IntensityMask>(type, fillValue(type));
  // Every prescan pixel lies on a beam: an inverse output has nothing outside a fan.
  if (inverse)
    return nullptr;
  try {
    return std::make_shared<FanMask>(outputGeometry);
  } catch (const std::exception& e) {
    // Failing to make the fan mask does not stop the conversion: the frames are delivered without
    // a mask.
    logError(std::string("Failed to create FanMask: ") + e.what());
    return nullptr;
  }
}

// Builds both directions on the first call, whichever is needed. If the second build throws, the
// first program is kept, and the next call retries only the missing one.
bool ScanConversion::ensurePrograms() const {
  try {
    if (!m_forwardProgram)
      m_forwardProgram = std::make_unique<GL::ImageProgram>(programName(false));
    if (!m_inverseProgram)
      m_inverseProgram = std::make_unique<GL::ImageProgram>(programName(true));
    return true;
  } catch (const std::exception& e) {
    logError(std::string("Cannot build the scan conversion programs: ") + e.what());
    return false;
  }
}

// On success the program is left enabled and the caller has to disable it; on failure it is
// already disabled. Only the include is added here, its arguments are set for each frame in
// processImageImpl().
GL::ImageProgram* ScanConversion::enableProgram(bool inverse, const GlGeometricTransform& transform) const {
  if (!ensurePrograms())
    return nullptr;
  GL::ImageProgram& program = inverse ? *m_inverseProgram : *m_forwardProgram;
  program.enable();
  std::string error;
  if (!program.addIncludeDefinition(transform, kTransformName, &error)) {
    logError("Cannot include the geometric transform: " + error);
    program.disable();
    return nullptr;
  }
  return &program;
}

// Runs for each frame, since one frame of a set may have a mask and the next none. A failure
// disables the program and makes processImageImpl() return null.
bool ScanConversion::attachMask(GL::ImageProgram& program, const std::shared_ptr<const Mask>& mask) {
  if (!mask) {
    // A mask of an earlier frame must not mask this one.
    program.removeIncludeDefinition(kMaskName);
    return true;
  }
  const GlMask* glMask = mask->glMask();
  if (!glMask) {
    logError("Mask is not a GL mask, cannot use it for scan conversion.");
    program.disable();
    return false;
  }
  std::string error;
  if (!program.addIncludeDefinition(*glMask, kMaskName, &error)) {
    logError("Cannot attach mask to scan conversion. " + error);
    program.disable();
    return false;
  }
  // The arguments belong to the included mask code, so they are set only after the include has
  // been added.
  glMask->setIncludeArguments(program.program(), kMaskName);
  return true;
}

// Dereferences the program members without a check, so enableProgram() must have succeeded before.
// Exceptions end here as a logged null result, and the caller disables the program in either case.
std::shared_ptr<SharedImage> ScanConversion::processImageImpl(const SharedImage& input,
                                                              const GlGeometricTransform& transform,
                                                              const FrameGeometry& outputGeometry,
                                                              const UltrasoundMetadata& metadata,
                                                              float fillValue) const {
  const bool inverse = metadata.scanConverted;
  // The table path leaves before the per-frame program is given a mask or arguments; the input's
  // mask is applied by the table instead.
  if (remapsOnCpu(input, inverse ? outputGeometry.imgDescPrescan() : outputGeometry.imgDesc()))
    return remapOnCpu(input, transform, outputGeometry, inverse, fillValue);
  GL::ImageProgram& program = inverse ? *m_inverseProgram : *m_forwardProgram;
  try {
    if (!attachMask(program, input.sharedMask()))
      return nullptr;
    GL::Program& p = program.program();
    transform.setIncludeArguments(p, kTransformName);
    // The GL copy is a cache of the same pixels: making it changes nothing the caller sees.
    std::shared_ptr<GlImage> inputGl = const_cast<SharedImage&>(input).sharedGl();
    // `layout` describes the image to produce: the prescan descriptor when going backwards, the
    // fan descriptor when going forward. Size, spacing, pixel type and channels of the output
    // follow from it.
    const ImageDescriptor& layout = inverse ? outputGeometry.imgDescPrescan() : outputGeometry.imgDesc();
    auto output = std::make_shared<GlImage>(layout.pixelType(), layout.width(), layout.height(), 1, layout.channels());
    output->setSpacing(layout.spacing(), layout.isMetric());
    if (inverse) {
      p.setArgument("u_scanConvertedInput", *inputGl);
      p.setArgument("u_imageToTextureMatrix", input.imageToTextureMatrix());
    } else {
      p.setArgument("u_prescanInput", *inputGl);
      p.setArgument("u_textureToImageMatrix", layout.textureToImageMatrix());
    }
    p.setArgument("u_outputMaskValue", fillValue);
    p.setArgument("u_outputSize", Eigen::Vector2d(layout.width(), layout.height()));
    program.compute(*output);
    // Releases the image bindings of this frame before the next one sets its own.
    p.unbindImages(true);
    return std::make_shared<SharedImage>(output);
  } catch (const std::exception& e) {
    logError(std::string("Cannot convert the frame: ") + e.what());
    return nullptr;
  }
}

// Asking for the CPU is not enough: the table must support the pixel type, the frame must have one
// slice, and input and output must have equal channel counts. Anything else takes the GPU path
// even when setRemapOnCpu(true) was called.
bool ScanConversion::remapsOnCpu(const SharedImage& input, const ImageDescriptor& layout) const {
  const bool wanted = m_remapOnCpu ? *m_remapOnCpu : GL::ContextManager::get().isSoftwareRenderer();
  const ImageDescriptor& in = input.descriptor();
  return wanted && ScanConversionRemap::supports(in.pixelType()) && in.slices() == 1 &&
         layout.channels() == in.channels();
}

// The first frame of a geometry pays for one shader run and a download; later frames with the same
// key only apply the table. The caller must have made a GL context current, as a rebuild needs
// one.
std::shared_ptr<SharedImage> ScanConversion::remapOnCpu(const SharedImage& input, const GlGeometricTransform& transform,
                                                        const FrameGeometry& outputGeometry, bool inverse,
                                                        float fillValue) const {
  try {
    const ImageDescriptor& layout = inverse ? outputGeometry.imgDescPrescan() : outputGeometry.imgDesc();
    if (!m_remap)
      m_remap = std::make_unique<RemapCache>();
    if (!m_remap->holds(inverse, outputGeometry, input.descriptor())) {
      // The same shader as the per-frame path, told to write where it samples instead of the value.
      std::unique_ptr<GL::ImageProgram>& program = m_remap->positionPrograms[inverse ? 1 : 0];
      // The programs are kept by direction, 0 forward and 1 inverse, and are reused when only the
      // geometry changes.
      if (!program)
        program = std::make_unique<GL::ImageProgram>(programName(inverse), "#define SAMPLE_POSITIONS");
      std::string error;
      if (!program->addIncludeDefinition(transform, kTransformName, &error)) {
        logError("Cannot include the geometric transform: " + error);
        return nullptr;
      }
      GL::Program& p = program->program();
      program->enable();
      transform.setIncludeArguments(p, kTransformName);
      if (inverse)
        p.setArgument("u_imageToTextureMatrix", input.imageToTextureMatrix());
      else
        p.setArgument("u_textureToImageMatrix", layout.textureToImageMatrix());
      p.setArgument("u_outputSize", Eigen::Vector2d(layout.width(), layout.height()));
      // Receives sample positions instead of intensities, hence float with four channels whatever
      // the pixel type of the frames. It has the size of the output, one entry for each output
      // pixel.
      GlImage positions(PixelType::Float, layout.width(), layout.height(), 1, 4);
      program->compute(positions);
      program->disable();
      // The old table is dropped first, so if making the new one throws, holds() answers false and
      // the next frame tries again.
      m_remap->table.reset();
      m_remap->table = std::make_unique<ScanConversionRemap>(*positions.download(), input.width(), input.height());
      // Records what the table was made for. The geometry is cloned because the caller's object
      // does not outlive the conversion, while the cache does.
      m_remap->inverse = inverse;
      m_remap->geometry = outputGeometry.clone();
      m_remap->input = input.descriptor();
    }
    ImageDescriptor outputDescriptor(layout.pixelType(), layout.width(), layout.height(), 1, layout.channels());
    outputDescriptor.setSpacing(layout.spacing(), layout.isMetric());
    std::unique_ptr<MemImage> output = MemImage::create(outputDescriptor);
    // The table stores positions only, so the fill value and the mask are passed for each frame
    // and need no rebuild when they change.
    m_remap->table->apply(*input.mem(), *output, fillValue, input.mask());
    auto result = std::make_shared<SharedImage>(std::move(output));
    return result;
  } catch (const std::exception& e) {
    logError(std::string("Cannot convert the frame: ") + e.what());
    return nullptr;
  }
}

// The status starts as Error, so each early return below reports failure without setting it again.
void ScanConversion::compute() {
  setStatus(Error);
  if (!m_input) {
    setStatus(IncompleteInput);
    logError("Input sweep is not set.");
    return;
  }
  if (m_input->size() == 0) {
    setStatus(Success);
    return;
  }
  const auto [metadata, geometry] = getGeometryAndMetadata(m_input);
  if (!geometry) {
    logError("No frame geometry metadata found.");
    return;
  }
  // Layout, pixel type and direction are checked on the first frame, and the geometry derived from
  // it is used for the whole set.
  const SharedImage& first = *m_input->get(0);
  auto [outputGeometry, outputMetadata] = createOutputGeometryAndMetadata(first, *geometry, metadata);
  const std::unique_ptr<GlGeometricTransform> transform = checkedTransform(first, *outputGeometry, metadata.scanConverted);
  if (!transform || !GL::ContextManager::get().ensureCurrentContext(kCategory, "Scan conversion"))
    return;
  // Only success matters here: convertFrames() selects the same program again from the metadata.
  if (!enableProgram(metadata.scanConverted, *transform)) {
    logError("Cannot enable ImageProgram.");
    return;
  }
  convertFrames(*outputGeometry, metadata, *outputMetadata, *transform);
  // convertFrames() has no return value; a null output is its sign of failure, and the status is
  // then still Error.
  if (!m_output)
    return;
  // A sweep keeps its geometry itself, which is also where getGeometryAndMetadata() looks for it.
  // Other sets get it as a component, and the local geometry is moved there because nothing below
  // uses it.
  if (auto* sweep = dynamic_cast<UltrasoundSweep*>(m_output.get()))
    sweep->setFrameGeometry(*outputGeometry);
  else
    m_output->components().getOrCreate<FrameGeometryMetadata>()->setFrameGeometry(std::move(outputGeometry));
  setStatus(Success);
}

// Converts all frames or none: the first failure drops the output built so far. It expects the
// program to be enabled and disables it on each way out.
void ScanConversion::convertFrames(const FrameGeometry& outputGeometry, const UltrasoundMetadata& metadata,
                                   const UltrasoundMetadata& outputMetadata, const GlGeometricTransform& transform) {
  GL::ImageProgram& program = metadata.scanConverted ? *m_inverseProgram : *m_forwardProgram;
  const float fill = fillValue(outputGeometry.imgDesc().pixelType());
  // One mask object is shared by all output frames; whether it goes by intensity or by fan is
  // decided from frame 0.
  const std::shared_ptr<Mask> mask = createOutputMask(*m_input->get(0), outputGeometry, metadata.scanConverted);
  // Cloning without frames keeps the kind of set, so that compute() can still recognise a sweep in
  // the output.
  m_output = m_input->clone(SharedImageSet::CloneOptions::NoFrames);
  for (int i = 0; i < m_input->size(); ++i) {
    const SharedImage& frame = *m_input->get(i);
    std::shared_ptr<SharedImage> converted = processImageImpl(frame, transform, outputGeometry, metadata, fill);
    if (!converted) {
      program.disable();
      m_output.reset();
      return;
    }
    converted->setMask(mask);
    converted->setMatrix(frame.matrix());
    converted->setName(frame.name());
    m_output->add(converted);
    // NaN marks a frame without a time; it is skipped so that the output frame stays without one
    // too.
    if (const double time = m_input->timestamp(i); !std::isnan(time))
      m_output->setTimestamp(time, i);
  }
  program.disable();
  // Metadata kept with single frames would still name the old layout, so it is overwritten where
  // present.
  for (int i = 0; i < m_output->size(); ++i)
    if (auto* m = m_output->elementwiseComponents(i).get<UltrasoundMetadata>())
      *m = outputMetadata;
  // The output says which layout it holds, also when the input said it nowhere (and was
  // therefore taken as scan-converted).
  *m_output->components().getOrCreate<UltrasoundMetadata>() = outputMetadata;
}

// Passes ownership of the result to the list; without a result the list is empty.
OwningDataList ScanConversion::takeOutput() {
  OwningDataList list;
  if (m_output)
    list.add(std::move(m_output));
  return list;
}

std::string ScanConversion::dataHandedOut() const {
  return "the scan-converted frames";
}

// Does for one frame what compute() does for a set, but returns the result instead of storing it
// and sets no status. An empty Result means failure, with the reason logged.
SequentialImageProcessor::Result ScanConversion::processImage(const SharedImage& image,
                                                              const DataComponentList& components) const {
  const auto* geometryComponent = components.get<FrameGeometryMetadata>();
  if (!geometryComponent || !geometryComponent->frameGeometry()) {
    logError("No frame geometry metadata found.");
    return {};
  }
  // Stricter than compute(): missing metadata is an error here and is not taken to mean a
  // scan-converted frame.
  const auto* metadata = components.get<UltrasoundMetadata>();
  if (!metadata) {
    logError("No ultrasound metadata found.");
    return {};
  }
  auto [outputGeometry, outputMetadata] =
    createOutputGeometryAndMetadata(image, *geometryComponent->frameGeometry(), *metadata);
  const std::unique_ptr<GlGeometricTransform> transform = checkedTransform(image, *outputGeometry, metadata->scanConverted);
  if (!transform || !GL::ContextManager::get().ensureCurrentContext(kCategory, "Scan conversion"))
    return {};
  GL::ImageProgram* program = enableProgram(metadata->scanConverted, *transform);
  if (!program) {
    logError("Cannot enable ImageProgram.");
    return {};
  }
  const std::shared_ptr<Mask> mask = createOutputMask(image, *outputGeometry, metadata->scanConverted);
  const float fill = fillValue(outputGeometry->imgDesc().pixelType());
  std::shared_ptr<SharedImage> converted = processImageImpl(image, *transform, *outputGeometry, *metadata, fill);
  // Disabled before the result is looked at, so that the failure return leaves no program enabled
  // either.
  program->disable();
  if (!converted)
    return {};
  converted->setMask(mask);
  Result result;
  result.image = std::move(converted);
  result.components.add(std::move(outputMetadata));
  auto geometryOut = std::make_unique<FrameGeometryMetadata>();
  // The geometry is moved only now because the transform check, the mask and the conversion above
  // all read it.
  geometryOut->setFrameGeometry(std::move(outputGeometry));
  result.components.add(std::move(geometryOut));
  return result;
}

}  // namespace Velkaron::US
