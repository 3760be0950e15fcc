/*
 * Converts 3D ultrasound volumes between beam space and a Cartesian grid, one output volume for
 * each input frame. Settings come from the input's geometry component or older metadata keys and
 * can be changed through configure(). compute() then picks a path (compute shader, fragment shader
 * or CPU), derives one ConversionParameters from frame 0, fits it to the memory budget and uses it
 * for all frames. The Cartesian box is centred through the output matrix in the forward direction,
 * and the inverse direction reads the box back from that matrix.
 */
#include "us/scanconversion/ScanConversion3D.h"

#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Platform.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageProgram.h"
#include "sdk/gl/IntensityMask.h"
#include "sdk/gl/MemoryInfo.h"
#include "sdk/gl/Program.h"
#include "sdk/lib/ImageSizeCheck.h"
#include "sdk/lib/Mask.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/geometry/FrameGeometry3D.h"
#include "us/scanconversion/ScanConversion3DGpu.h"
#include "us/scanconversion/ScanConversion3DMapping.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace Velkaron::US {

namespace {

constexpr const char* kScanConversion3DCategory = "ScanConversion3D";
constexpr double kScanConversion3DDegree = std::numbers::pi / 180.0;

// The GL version the context offers, as major * 10 + minor, with OpenGL 4.3 forced off or on
// as the context manager says.
int effectiveGlVersion() {
  auto& manager = GL::ContextManager::get();
  if (!manager.isAvailable())
    return 0;
  const int version = manager.glVersion();
  // A context of version 46 with OpenGL 4.3 switched off counts as 42: compute shaders are then
  // out, while the fragment path, which needs 30, stays open.
  if (version >= 43 && !manager.hasOpenGL43())
    return 42;
  return version;
}

// Stays false when the lambda is not run, so a missing context counts as no memory reported.
bool gpuMemoryReported() {
  bool reported = false;
  GL::ContextManager::get().runWithOpenGL([&] { reported = GL::memoryInfo().totalBytes != 0; });
  return reported;
}

// Takes nine tenths of the whole megabytes, rounded down: 8192 MB give 7372. A total below 2 MB
// gives 0, which applyMemoryBudget() treats as memory that could not be read.
ByteSize ninetyPercentMB(uint64_t bytes) {
  return ByteSize::fromMB(static_cast<uint64_t>(std::floor(0.9 * static_cast<double>(bytes >> 20))));
}

// Grid size covering `extent` in steps of `step`. A step that is not positive gives 0 (refused
// later as an empty grid) and a size beyond int is held at the int maximum (refused by the
// memory budget), so no conversion of a non-finite value takes place.
Eigen::Vector3i ceilDivide(const Eigen::Vector3d& extent, const Eigen::Vector3d& step) {
  Eigen::Vector3i size;
  for (int axis = 0; axis < 3; ++axis) {
    // An extent of 100 in steps of 0.3 gives 333.33 and so 334 cells. The division may yield
    // infinity or NaN; the test below is written with negations so that NaN, which fails each
    // comparison, ends in the zero branch.
    const double count = std::ceil(extent[axis] / step[axis]);
    if (!(step[axis] > 0.0) || !(count >= 0.0))
      size[axis] = 0;
    else
      size[axis] = count >= static_cast<double>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                    : static_cast<int>(count);
  }
  return size;
}

}  // namespace

// Memory must be reported as well, because the budget for a GPU path is computed from that total.
// The version is tested first, which saves the memory query on older contexts.
bool isGPUComputeShaderSupported() { return effectiveGlVersion() >= 43 && gpuMemoryReported(); }

bool isGPUFragmentShaderSupported() { return effectiveGlVersion() >= 30 && gpuMemoryReported(); }

bool ScanConversion3D::createCompatible(const DataList& data, Algorithm** out) {
  if (data.size() != 1)
    return false;
  SharedImageSet* set = nullptr;
  // The first match wins: ultrasound before label data, and within each a single volume before a
  // set of volumes.
  for (const auto modality : {Data::Modality::Ultrasound, Data::Modality::Label}) {
    for (const auto kind : {Data::Kind::Volume, Data::Kind::VolumeSet})
      if (!set)
        set = data.getImage(kind, modality);
  }
  // Only volumes of unsigned bytes are accepted; the constructor does not repeat this test.
  if (!set || !set->get(-1) || set->get(-1)->descriptor().pixelType() != PixelType::UByte)
    return false;
  if (out)
    *out = new ScanConversion3D(set);
  return true;
}

// Attaches the texts to the parameters, then adapts the defaults to the machine and to the input.
// The input is not owned and may be null, in which case the defaults stay and compute() reports
// it.
ScanConversion3D::ScanConversion3D(SharedImageSet* input) : m_input(input) {
  const std::pair<ParameterBase*, const char*> texts[] = {
    {&beamStartDepth, "label: 'Beam start depth [mm]', description: 'distance from the lateral apex to the first "
                      "sample of every beam'"},
    {&beamEndDepth, "label: 'Beam end depth [mm]', description: 'distance from the lateral apex to the last sample "
                    "of every beam'"},
    {&steeringLateralMin, "label: 'Lateral steering min [deg]', description: 'lateral angle of the first beam'"},
    {&steeringLateralSpan, "label: 'Lateral steering span [deg]', description: 'lateral angle from the first to "
                           "the last beam'"},
    {&steeringElevationalMin, "label: 'Elevational steering min [deg]', description: 'elevational angle of the "
                              "first beam'"},
    {&steeringElevationalSpan, "label: 'Elevational steering span [deg]', description: 'elevational angle from "
                               "the first to the last beam'"},
    {&zAxialMin, "label: 'Axial offset [mm]', description: 'distance along z from the elevational apex down to "
                 "the first sample of the outermost lateral beam in the central plane; ignored in pyramid mode'"},
    {&outputDimensions, "label: 'Force Output Dimensions', description: 'samples of the output volume on each "
                        "axis (3 whole numbers); absent: chosen from the spacing and the memory budget'"},
    {&outputSpacing, "label: 'Force Output Spacing', description: 'spacing of the output volume (3 numbers): mm "
                     "forward; inverse: sample mm, then lateral and elevational radians'"},
    {&pyramidMode, "label: 'Pyramid mode', description: 'all beams leave one common apex; off: a convex "
                   "arrangement with two apexes'"},
    {&ensureInsideAboveZero, "label: 'Inside above zero', description: 'voxels inside the fan are at least 1, so "
                             "that 0 marks the outside; the output gets an intensity mask'"},
    {&forceCPU, "label: 'Force CPU execution', description: 'convert on the CPU even where a GPU path exists'"},
    {&inverse, "label: 'Inverse', description: 'convert a Cartesian volume back into beam space (scan lines); off: "
               "scan lines into a Cartesian volume'"},
    {&interpolationMode, "label: 'Interpolation', description: 'sampling of the input: 0 nearest, 1 linear'"},
    {&maxMemory, "label: 'Limit to memory system', description: 'clamp the memory budget to the memory available "
                 "instead of failing when it asks for more'"},
    {&memoryLimitMB, "label: 'Memory size (MB)', description: 'memory budget of one output volume; a larger grid "
                     "is shrunk evenly on all axes'"},
    {&useGlApproximation, "label: 'GL approximation', description: 'use the fragment-shader path even where "
                          "compute shaders are available'"},
  };
  for (const auto& [parameter, text] : texts)
    parameter->setAttributes(text);
  interpolationMode.setAttribute("values", "Nearest,Linear");
  interpolationMode.setKind(ParameterBase::KindEnumeration);
  maxMemory.setLabel("Limit to memory system");
  memoryLimitMB.setLabel("Memory size (MB)");
  memoryLimitMB.setAttribute("min", "1");
  memoryLimitMB.setAttribute("max", std::to_string(ByteSize::fromGB(64).numMB()));
  // Starts with the CPU forced where neither GPU path is available. Clearing the flag later is
  // harmless to the choice, since choosePath() asks for support again.
  forceCPU = !(isGPUComputeShaderSupported() || isGPUFragmentShaderSupported());
  // Labels are identifiers: interpolating between 1 and 3 would invent a label 2, and raising
  // zeros inside the fan to 1 would turn background into label 1.
  if (input && input->modality() == Data::Modality::Label) {
    interpolationMode = 0;
    ensureInsideAboveZero = false;
  }
  if (input)
    takeGeometryFromInput();
}

ScanConversion3D::~ScanConversion3D() {
  m_program.reset();
  m_output.reset();
}

void ScanConversion3D::takeGeometryFromInput() {
  // The component, when present, is the only source; the older metadata keys are read only without
  // it.
  if (const auto* geometry = m_input->components().get<FrameGeometry3D>()) {
    beamStartDepth = geometry->beamStartDepth.value();
    beamEndDepth = geometry->beamEndDepth.value();
    // The scan-line size stored by a forward conversion becomes the requested output size, so
    // converting that volume backwards restores the original grid of samples and beams.
    if (geometry->scanlineDimensions) {
      const auto& s = *geometry->scanlineDimensions;
      outputDimensions = Eigen::Vector3i(s.numSamples, s.numBeamsLateral, s.numBeamsElevational);
    }
    if (geometry->convex) {
      const auto& c = *geometry->convex;
      steeringLateralMin = c.steeringLateralMin.value();
      steeringLateralSpan = c.steeringLateralSpan.value();
      steeringElevationalMin = c.steeringElevationalMin.value();
      steeringElevationalSpan = c.steeringElevationalSpan.value();
      zAxialMin = c.zAxialMin.value();
      pyramidMode = c.pyramidMode.value();
    }
    return;
  }
  // The size key is left out here: the metadata describes the beams of the input and must not
  // force an output size.
  if (const Properties* metaData = m_input->properties().subProperties("MetaData"))
    readLegacyKeys(*metaData, false);
}

// Each key overwrites its parameter only when it is present, so values set before the call survive
// an incomplete block. The flag decides whether the output size is read as well.
void ScanConversion3D::readLegacyKeys(const Properties& block, bool withOutputDimension) {
  double value = 0.0;
  if (block.getParam("beamLateralSpan", value))
    steeringLateralSpan = value;
  if (block.getParam("beamLateralMin", value))
    steeringLateralMin = value;
  if (block.getParam("zLateralSpan", value))
    steeringElevationalSpan = value;
  if (block.getParam("zLateralMin", value))
    steeringElevationalMin = value;
  if (block.getParam("beamAxialMin", value))
    beamStartDepth = value;
  // The older form gives a length instead of an end, so the start depth has to be read first. A
  // start of 20 and a span of 130 give an end depth of 150; without a start key the current start
  // depth is used.
  if (block.getParam("beamAxialSpan", value))
    beamEndDepth = beamStartDepth.value() + value;
  if (block.getParam("zAxialMin", value))
    zAxialMin = value;
  bool pyramid = false;
  if (block.getParam("pyramidMode", pyramid))
    pyramidMode = pyramid;
  if (!withOutputDimension)
    return;
  // Like every legacy key it counts only when it is there: a block without it keeps the
  // "outputDimensions" just read (or given on its own), so a size can still be forced.
  if (!block.hasParam("outputDimension"))
    return;
  Eigen::Vector3i dimension;
  // A key that is present but cannot be read as three integers clears the forced size, and the
  // grid is then chosen automatically.
  outputDimensions = block.getParam("outputDimension", dimension) ? std::optional<Eigen::Vector3i>(dimension)
                                                                  : std::nullopt;
}

// Declares the older spellings that configure() accepts although no parameter carries them. A key
// added to readLegacyKeys() needs an entry here too if it is to be declared.
void ScanConversion3D::declareConfigureOnly(Properties& declarations) const {
  const std::pair<const char*, const char*> olderKeys[] = {
    {"beamLateralSpan", "steeringLateralSpan"}, {"beamLateralMin", "steeringLateralMin"},
    {"zLateralSpan", "steeringElevationalSpan"}, {"zLateralMin", "steeringElevationalMin"},
    {"beamAxialMin", "beamStartDepth"},
  };
  for (const auto& [older, key] : olderKeys)
    declareKey<double>(declarations, older,
                       fmt::format("label: '{} (older key)', description: 'read in the place of {}'", older, key));
  declareKey<double>(declarations, "beamAxialSpan",
                     "label: 'beamAxialSpan (older key)', description: 'beam length in mm: beamEndDepth is "
                     "beamStartDepth plus this'");
  declareKey<Eigen::Vector3i>(declarations, "outputDimension",
                              "label: 'outputDimension (older key)', description: 'read in the place of "
                              "outputDimensions'");
}

// The base class reads the current keys first, so an older key wins where a block holds both. The
// order also lets beamAxialSpan build on a beamStartDepth given in the same block.
void ScanConversion3D::configure(const Properties* p) {
  if (!p)
    return;
  Algorithm::configure(p);
  readLegacyKeys(*p, true);
}

// Collects the settings and derives the grids and the box. Angles are turned from degrees into
// radians here, while the members stay in degrees.
ConversionParameters ScanConversion3D::conversionParameters(const SharedImage& frame) const {
  ConversionParameters p;
  p.pyramidMode = pyramidMode;
  p.ensureInsideAboveZero = ensureInsideAboveZero;
  p.interpolationMode = interpolationMode;
  p.beamStartDepth = beamStartDepth;
  p.beamEndDepth = beamEndDepth;
  p.steerLateralMin = steeringLateralMin * kScanConversion3DDegree;
  p.steerLateralSpan = steeringLateralSpan * kScanConversion3DDegree;
  p.steerElevationMin = steeringElevationalMin * kScanConversion3DDegree;
  p.steerElevationSpan = steeringElevationalSpan * kScanConversion3DDegree;
  p.zdiff = FrameGeometry3D::apexOffset(beamStartDepth, steeringLateralMin, zAxialMin);
  const Eigen::Vector3i frameSize(frame.width(), frame.height(), frame.slices());

  // Backwards, the frame is the Cartesian volume: its size and spacing are known, and the
  // scan-line grid has to be chosen.
  if (inverse) {
    p.dimensions = frameSize;
    p.spacing = frame.descriptor().spacing();
    const Eigen::Vector3d extent = p.spacing.cwiseProduct(p.dimensions.cast<double>());
    const Eigen::Vector3d t = frame.matrix().block<3, 1>(0, 3);
    // Undoes the matrix set in compute(), whose translation is the negated box centre. A centre at
    // z = 80 was stored as -80, so negating it again and adding half the extent to each side
    // restores the box.
    p.box = Geometry::AlignedBox(-t - extent / 2, -t + extent / 2);
    if (outputDimensions.has_value())
      p.scanlineDimensions = *outputDimensions;
    else
      p.scanlineDimensions = ceilDivide(p.box.extent(), outputSpacing.has_value()
                                                             ? *outputSpacing
                                                             : Eigen::Vector3d(0.2, 0.02617993877991494, 0.02617993877991494));
    return p;
  }

  p.scanlineDimensions = frameSize;
  // The box is computed from `p` itself, so depths, angles, apex offset and scan-line size must
  // have been filled in before this call.
  p.box = ScanConversion3DMapping::forwardBox(p);
  const Eigen::Vector3d extent = p.box.extent();
  // A forced size wins over a forced spacing. The spacing then follows for each axis alone: an
  // extent of 200 mm over 400 voxels gives 0.5 mm.
  if (outputDimensions.has_value()) {
    p.dimensions = *outputDimensions;
    p.spacing = extent.array() / p.dimensions.cast<double>().array();
  } else if (outputSpacing.has_value()) {
    p.spacing = *outputSpacing;
    p.dimensions = ceilDivide(extent, p.spacing);
  } else {
    // Uses the distance between two samples along a beam, but not less than 0.25 mm. A depth range
    // of 120 mm with 241 samples has 240 steps and gives 0.5 mm; with 961 samples, 0.125 is raised
    // to 0.25.
    const double s = std::max(0.25, (p.beamEndDepth - p.beamStartDepth) / (frameSize.x() - 1));
    p.spacing = Eigen::Vector3d::Constant(s);
    p.dimensions = ceilDivide(extent, p.spacing);
  }
  // Rounding up makes the grid slightly larger than the fan, so the box grows to match it by the
  // same amount on both sides. An extent of 100.1 mm at 0.5 mm needs 201 voxels or 100.5 mm, which
  // adds 0.2 mm to each side.
  const Eigen::Vector3d grow = (p.spacing.cwiseProduct(p.dimensions.cast<double>()) - extent) / 2;
  p.box = Geometry::AlignedBox(p.box.min() - grow, p.box.max() + grow);
  return p;
}

// Based on the total memory of the system or GPU, not on what is free at the moment. The result is
// 0 when the total cannot be read.
ByteSize ScanConversion3D::getAvailableMemory(bool gpu) const {
  if (!gpu)
    return ninetyPercentMB(Platform::memoryInfo().totalBytes);
  uint64_t total = 0;
  GL::ContextManager::get().runWithOpenGL([&] { total = GL::memoryInfo().totalBytes; });
  return ninetyPercentMB(total);
}

// Counts one output volume, not the whole set: 400 x 300 x 200 voxels of one byte need 24,000,000
// bytes. Negative sizes are raised to 0 first, because the cast to unsigned would turn them into
// huge numbers.
ByteSize ScanConversion3D::estimateNeededMemory(const ConversionParameters& p) const {
  const Eigen::Vector3i& size = inverse ? p.scanlineDimensions : p.dimensions;
  const uint64_t typeSize = m_input && m_input->size() > 0 ? m_input->descriptor(0).typeSize() : 1;
  return ByteSize(typeSize * static_cast<uint64_t>(std::max(size.x(), 0)) * static_cast<uint64_t>(std::max(size.y(), 0)) *
                  static_cast<uint64_t>(std::max(size.z(), 0)));
}

// Returns whether the conversion may run, and may coarsen the grid in `p` to get there. The caller
// has to go on with the changed `p`.
bool ScanConversion3D::limitMemoryConversionParameters(const ByteSize& needed, ByteSize available,
                                                       ConversionParameters& p) const {
  // A size or spacing set by the user is left untouched: it fits into the available memory or the
  // conversion is refused, and memoryLimitMB plays no part.
  if (outputDimensions.has_value() || outputSpacing.has_value())
    return needed <= available;
  ByteSize budget = available;
  if (memoryLimitMB.has_value()) {
    if (*memoryLimitMB < 1)
      return false;
    const ByteSize limit = ByteSize::fromMB(static_cast<uint64_t>(*memoryLimitMB));
    // With maxMemory set, a limit above the available memory is lowered to it; without it, such a
    // limit is refused.
    if (maxMemory)
      budget = std::min(available, limit);
    else if (limit > available)
      return false;
    else
      budget = limit;
  }
  if (needed <= budget)
    return true;
  // Guards the division below, where a budget of 0 would give an infinite factor.
  if (budget.numBytes() == 0)
    return false;
  // The excess is spread over three axes, hence the cube root. Needing 800 MB with a budget of 100
  // MB gives a factor of 2: the spacing doubles, each axis gets about half the voxels, and the
  // volume takes about an eighth.
  const double f = std::cbrt(static_cast<double>(needed.numBytes()) / static_cast<double>(budget.numBytes()));
  if (inverse) {
    p.scanlineDimensions = ceilDivide(p.scanlineDimensions.cast<double>(), Eigen::Vector3d::Constant(f));
  } else {
    p.spacing *= f;
    p.dimensions = ceilDivide(p.box.extent(), p.spacing);
  }
  return true;
}

// Records the settings used, with angles still in degrees, so that takeGeometryFromInput() can
// read them back when the output becomes the input of another conversion.
void ScanConversion3D::attachComponents(SharedImageSet& output, std::optional<Eigen::Vector3i> scanlineSize) const {
  auto geometry = std::make_unique<FrameGeometry3D>();
  geometry->beamStartDepth = beamStartDepth.value();
  geometry->beamEndDepth = beamEndDepth.value();
  // The scan-line size is stored only when the caller gives one; takeGeometryFromInput() would
  // turn it into a forced output size.
  if (scanlineSize) {
    ScanlineConfiguration3D scanline;
    scanline.numSamples = scanlineSize->x();
    scanline.numBeamsLateral = scanlineSize->y();
    scanline.numBeamsElevational = scanlineSize->z();
    geometry->scanlineDimensions = scanline;
  }
  FrameGeometryConvex3D convex;
  convex.steeringLateralMin = steeringLateralMin.value();
  convex.steeringLateralSpan = steeringLateralSpan.value();
  convex.steeringElevationalMin = steeringElevationalMin.value();
  convex.steeringElevationalSpan = steeringElevationalSpan.value();
  convex.zAxialMin = zAxialMin.value();
  convex.pyramidMode = pyramidMode.value();
  geometry->convex = convex;
  output.components().add(std::move(geometry));
}

// Goes from the exact GPU path over the fragment-shader path to the CPU, taking the first that the
// settings and the context allow. Each fallback caused by missing support is logged.
ScanConversion3D::Path ScanConversion3D::choosePath() {
  if (forceCPU)
    return Path::Cpu;
  if (!useGlApproximation) {
    if (isGPUComputeShaderSupported())
      return Path::GpuExact;
    Log::log(3, kScanConversion3DCategory,
        "GPU Compute shader not supported (OpenGL >= 4.3 required), falling back to GPU Fragment shader.");
  }
  if (isGPUFragmentShaderSupported())
    return Path::GpuApproximate;
  Log::log(3, kScanConversion3DCategory, "GPU Fragment shader not supported, falling back to CPU.");
  return Path::Cpu;
}

// Both programs are dropped first, because the direction or the path may have changed since the
// last run. The CPU path leaves them null and touches no OpenGL.
bool ScanConversion3D::buildProgram(Path path) {
  m_program.reset();
  m_imageProgram.reset();
  if (path == Path::Cpu)
    return true;
  try {
    // Creating a program needs a current context on this thread, so this comes before either
    // branch.
    GL::ContextManager::get().ensureLocalContext();
    if (path == Path::GpuExact)
      m_program = GL::Program::createCompute(inverse ? "VelkaronUS/ScanConversion3DInverse.comp"
                                                     : "VelkaronUS/ScanConversion3D.comp");
    else
      m_imageProgram = std::make_unique<GL::ImageProgram>(inverse ? "VelkaronUS/ScanConversion3DInverse.frag"
                                                                  : "VelkaronUS/ScanConversion3D.frag");
    return true;
  } catch (const std::exception& e) {
    Log::log(4, "", std::string("Error in ScanConversion3D::compute: ") + e.what());
    return false;
  }
}

// An empty string means that the frame matches. Size and spacing have to agree because grid and
// box are derived from frame 0 alone.
std::string ScanConversion3D::frameMismatch(int i) const {
  const ImageDescriptor first = m_input->descriptor(0);
  const ImageDescriptor frame = m_input->descriptor(i);
  if (frame.dimensions() != first.dimensions() || frame.spacing() != first.spacing())
    return fmt::format("Frame {} differs from frame 0 in size or spacing; all frames must share them", i);
  return {};
}

bool ScanConversion3D::applyMemoryBudget(Path path, ConversionParameters& p) {
  // A size the settings force is not coarsened: the volumes have to fit as they are, and the
  // byte count of a size near the int limit does not even fit in 64 bits.
  if (outputDimensions.has_value() || outputSpacing.has_value()) {
    ImageSizeCheck check(inverse ? "the scan-line volumes" : "the converted volumes");
    // Counts the volumes of all frames together, in floating point. Three axes of 2,000,000,000
    // would need 8e27 bytes, while 64 bits end near 1.8e19.
    check.add((inverse ? p.scanlineDimensions : p.dimensions).cast<double>(),
              static_cast<double>(m_input->descriptor(0).pixelSize()), m_input->size());
    if (const std::string problem = check.problem(); !problem.empty()) {
      const std::string setting =
        outputDimensions.has_value()
          ? fmt::format("an \"outputDimensions\" of {} x {} x {}", outputDimensions->x(), outputDimensions->y(),
                        outputDimensions->z())
          : fmt::format("an \"outputSpacing\" of {} x {} x {} mm", outputSpacing->x(), outputSpacing->y(),
                        outputSpacing->z());
      Log::log(4, kScanConversion3DCategory, fmt::format("Cannot convert with {}: {}", setting, problem));
      // Reports host memory for the GPU paths as well, since the finished volumes are also
      // downloaded to the CPU.
      failWith(OutOfMemoryHost);
      return false;
    }
  }
  const bool gpu = path != Path::Cpu;
  const ByteSize available = getAvailableMemory(gpu);
  // An unreadable total is no reason to fail: the conversion goes on with the grid unchanged and
  // only a warning is logged.
  if (available.numBytes() == 0) {
    Log::logf(3, kScanConversion3DCategory, "Could not read available {} memory.", gpu ? "GPU" : "CPU");
    return true;
  }
  // The estimate is taken from the grid as requested, before the call may shrink `p` in place.
  if (limitMemoryConversionParameters(estimateNeededMemory(p), available, p))
    return true;
  Log::logf(4, kScanConversion3DCategory, "Insufficient {} memory", gpu ? "GPU" : "system");
  failWith(gpu ? OutOfMemoryGpu : OutOfMemoryHost);
  return false;
}

// Drops the partial output together with setting the status, so that takeOutput() cannot hand out
// an incomplete set.
void ScanConversion3D::failWith(int status) {
  m_output.reset();
  setStatus(status);
}

// Dispatches one frame by path and direction. It returns null when the conversion yields nothing;
// exceptions are left to compute().
std::shared_ptr<SharedImage> ScanConversion3D::convertFrame(Path path, int i, ConversionParameters& p) {
  SharedImage* frame = m_input->get(i);
  const Mask* mask = m_input->mask(i);
  if (path == Path::Cpu) {
    auto converted = inverse ? convertFrameCPUInverse(*frame->mem(), mask, p)
                             : convertFrameCPUForward(*frame->mem(), mask, p);
    return converted ? std::make_shared<SharedImage>(std::move(converted)) : nullptr;
  }
  const GlMask* glMask = mask ? mask->glMask() : nullptr;
  // The frame is still converted, with a null mask passed on to the GPU functions.
  if (mask && !glMask)
    Log::log(4, kScanConversion3DCategory, "Current mask does not implement GLSL interface!");
  GlImage& input = *frame->gl();
  std::unique_ptr<GlImage> converted;
  if (path == Path::GpuExact)
    converted = inverse ? convertFrameGPUInverse(m_program, input, glMask, p)
                        : convertFrameGPUForward(m_program, input, glMask, p);
  else
    converted = inverse ? convertFrameGPUInverseApproximate(m_imageProgram.get(), input, glMask, p)
                        : convertFrameGPUForwardApproximate(m_imageProgram.get(), input, glMask, p);
  if (!converted)
    return nullptr;
  auto image = std::make_shared<SharedImage>(std::shared_ptr<GlImage>(std::move(converted)));
  image->mem();  // the result is read on the CPU; download while this thread's context is current
  return image;
}

// Path and program are settled before the input is looked at, so a shader that cannot be built is
// reported first. Output frames are collected in input order, and the set is kept only if all of
// them succeed.
void ScanConversion3D::compute() {
  setStatus(Error);
  const Path path = choosePath();
  if (!buildProgram(path))
    return;
  if (!m_input || m_input->size() == 0) {
    Log::log(4, kScanConversion3DCategory, "Input was empty");
    failWith(IncompleteInput);
    return;
  }
  // Starts at 1 because frame 0 is the reference. It runs before any conversion, so an odd frame
  // late in the set costs no work.
  for (int i = 1; i < m_input->size(); ++i)
    if (const std::string mismatch = frameMismatch(i); !mismatch.empty()) {
      Log::log(4, kScanConversion3DCategory, mismatch);
      failWith(Error);
      return;
    }
  std::unique_ptr<ProgressTask> task;
  if (m_progress)
    task = m_progress->addTask(m_input->size(), "Scan Conversion");
  ConversionParameters p = conversionParameters(*m_input->get(0));
  // Invalid settings are caught before the memory check, which would otherwise judge a grid
  // derived from them.
  if (const std::string reason = ScanConversion3DMapping::invalidReason(p); !reason.empty()) {
    Log::log(4, kScanConversion3DCategory, "Cannot convert: " + reason);
    failWith(Error);
    return;
  }
  if (!applyMemoryBudget(path, p))
    return;
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  // Shifts the box centre to the origin: a box centred at z = 80 gets a translation of -80.
  // Scan-line volumes have no place in Cartesian space and keep the identity.
  if (!inverse)
    matrix.block<3, 1>(0, 3) = -p.box.center();
  m_output = std::make_unique<SharedImageSet>();
  for (int i = 0; i < m_input->size(); ++i) {
    std::shared_ptr<SharedImage> image;
    // Turns an exception into a null image, so both kinds of failure go through the same exit
    // below.
    try {
      image = convertFrame(path, i, p);
    } catch (const std::exception& e) {
      Log::log(4, kScanConversion3DCategory, e.what());
    }
    if (!image) {
      Log::logf(4, kScanConversion3DCategory, "Error converting frame {} / {}", i, m_input->size());
      failWith(Error);
      return;
    }
    // Voxels inside the fan are at least 1 in this mode, so the value 0 alone is enough to mark
    // the outside.
    if (ensureInsideAboveZero)
      image->setMask(std::make_shared<IntensityMask>(image->descriptor().pixelType(), 0.0));
    image->setMatrix(matrix);
    m_output->add(std::move(image));
    if (task)
      task->incrementProgress();
  }
  // Runs before Success is set, as the components and timestamps belong to the finished result.
  finishOutput();
  setStatus(Success);
}

// Carries over what belongs to the whole set. It relies on the output having one frame for each
// input frame, in the same order.
void ScanConversion3D::finishOutput() {
  m_output->setModality(m_input->modality());
  // Components are copied, since the input keeps its own; one whose clone() gives null is left
  // out.
  for (const DataComponent* component : m_input->components().all())
    if (auto copy = component->clone())
      m_output->components().add(std::move(copy));
  // The forward direction stores the size of the scan-line volume for a later way back. The
  // inverse direction passes none, as its output already is that volume.
  if (inverse) {
    attachComponents(*m_output, std::nullopt);
  } else {
    m_output->properties().setParam("topDown", true);
    // Any frame would do here, because compute() has already refused sets whose frames differ in
    // size.
    const SharedImage* current = m_input->get(-1);
    attachComponents(*m_output, Eigen::Vector3i(current->width(), current->height(), current->slices()));
  }
  if (m_input->hasTimestamps())
    for (int j = 0; j < m_output->size(); ++j)
      m_output->setTimestamp(m_input->timestamp(j), j);
}

// Passes ownership of the converted set to the list; after a failed run the list is empty.
OwningDataList ScanConversion3D::takeOutput() {
  OwningDataList out;
  if (m_output)
    out.add(std::move(m_output));
  return out;
}

std::string ScanConversion3D::dataHandedOut() const {
  return "the scan-converted volume";
}

}  // namespace Velkaron::US
