/*
 * Traces the model's rays through a labelled volume in OpenCL, one kernel launch per pass, and
 * adds their echoes up as one 64-bit fixed-point integer per line and sample. The setters only
 * store their inputs; compute() uploads the tables, fixes the blur width, fills the lateral
 * weights, chooses the fixed-point scale and then launches the passes in ascending order. The
 * order matters because the kernel writes the rays it splits off into the model's buffers for
 * later passes. result() divides the sums by the same scale, so it belongs after compute().
 */
#include "us/simulation/ClRayTracing.h"

#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "us/simulation/ClRayModel.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velkaron::US {

namespace {

// Floats per medium in the tissue table. initBuffers() fills the first six of a row; the last two
// stay 0.
constexpr int kTissueRowLength = 8;
// The kernel keeps its point-spread buffers in private memory: sizes beyond this are cut.
constexpr int kLargestBufferSize = 512;
// Work items per group of the kernel "lateralWeights".
constexpr size_t kWeightsGroupSize = 64;
// The RF sums are 64-bit integers: the largest a sample can reach stays below 2^62.
constexpr double kFixedPointBits = 62;
// Fixed-point scales stay within 2^-120 .. 2^120, which a float argument holds.
constexpr int kLargestScaleExponent = 120;

// Cuts off the fraction and keeps the result within 1..512: 0.4 gives 1 and 37.9 gives 37.
// Infinity and NaN have no integer value, so they are caught before the cast and take the largest
// size.
int boundedBufferSize(double size) {
  if (!std::isfinite(size))
    return kLargestBufferSize;
  return std::clamp(static_cast<int>(size), 1, kLargestBufferSize);
}

}  // namespace

// Keeps a reference to the model and a pointer to the tissues, so both must outlive this object.
// If the program cannot be loaded the error is only logged, and compute() then returns at once
// because m_program is null.
ClRayTracing::ClRayTracing(ClRayModel& model, const TissueMap& tissues) : m_model(model), m_tissues(&tissues) {
  try {
    m_program = ClProgram::fromResource("VelkaronUS/RayTracing.cl", "", "");
  } catch (const std::exception& e) {
    Log::log(Log::Error, "", std::string("ClRayTracing constructor failed: ") + e.what());
    m_program.reset();
  }
}

ClRayTracing::~ClRayTracing() {
  m_kernel.reset();
  m_program.reset();
}

namespace {

// The kernel reads the noise volumes from plain buffers: an image is copied into one.
ClImage* asBuffer(ClImage* volume, std::unique_ptr<ClImage>& copy) {
  copy.reset();
  // A null volume passes through and is caught in compute(). A volume that already is a buffer is
  // used directly and stays the caller's.
  if (!volume || volume->type() == ClImage::Buffer)
    return volume;
  // The copy goes through host memory and is a snapshot: later changes to the image show up only
  // after another call of setBuffers().
  copy = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadOnly, *volume->download());
  return copy.get();
}

// A plain buffer carries no extents the kernel could ask for, so the noise sizes travel as
// arguments of their own.
Eigen::Vector4i volumeSize(const ClImage& volume) {
  const ImageDescriptor& d = volume.descriptor();
  return Eigen::Vector4i(d.width(), d.height(), d.slices(), 1);
}

}  // namespace

// Label and gradient are borrowed and must stay alive through compute(). Only the noise volumes
// may be replaced by copies, which this object owns.
void ClRayTracing::setBuffers(ClImage* label, ClImage* gradient, ClImage* noise0, ClImage* noise1) {
  m_labelBuffer = label;
  m_gradientBuffer = gradient;
  m_noiseBuffer0 = asBuffer(noise0, m_noiseCopy0);
  m_noiseBuffer1 = asBuffer(noise1, m_noiseCopy1);
}

// Stores the values without touching the device; syncBuffers() uploads them during compute(). A
// convolutionParallelRuns of 0 switches the convolution off, and a larger value also multiplies
// the work items per ray.
void ClRayTracing::setSimulationParam(float intensityThreshold, float signalFreq, float noiseSizeScale,
                                      float noiseIntensityScale, float waveWidth, float wavePerPulse, float SxFactor,
                                      float SyFactor, float attenuationCoefficient, float focusDepth,
                                      float beamSmoothness, float reflectFactor, int convolutionParallelRuns) {
  m_intensityThreshold = intensityThreshold;
  m_signalFreq = signalFreq;
  m_noiseSizeScale = noiseSizeScale;
  m_noiseIntensityScale = noiseIntensityScale;
  m_waveWidth = waveWidth;
  m_wavePerPulse = wavePerPulse;
  m_SxFactor = SxFactor;
  m_SyFactor = SyFactor;
  m_attenuationCoefficient = attenuationCoefficient;
  m_focusDepth = focusDepth;
  m_beamSmoothness = beamSmoothness;
  m_reflectFactor = reflectFactor;
  m_convolutionParallelRuns = convolutionParallelRuns;
}

void ClRayTracing::initBuffers() {
  // Rows are indexed by medium number, so medium 3 starts at float 24. Refilling with zeros clears
  // an earlier run and leaves zero rows for media the map lacks. The host copy is kept because
  // fixedPointScale() reads it.
  m_tissueTable.assign(static_cast<size_t>(kMediumCount) * kTissueRowLength, 0.0f);
  for (int key = 0; key < kMediumCount; ++key) {
    const auto it = m_tissues->find(static_cast<Medium>(key));
    if (it == m_tissues->end()) {
      Log::log(Log::Debug, "", "Unused tissue type " + std::to_string(key) + " detected in buffer");
      continue;
    }
    float* row = &m_tissueTable[static_cast<size_t>(key) * kTissueRowLength];
    row[0] = it->second.tissueParameters.speedOfSound;
    row[1] = it->second.tissueParameters.impedance;
    row[2] = it->second.tissueParameters.attenuation;
    row[3] = it->second.simulationParameters.m0;
    row[4] = it->second.simulationParameters.m1;
    row[5] = it->second.simulationParameters.s0;
  }
  m_tissueBuffer = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadOnly,
                                             ImageDescriptor(PixelType::Float, kMediumCount * kTissueRowLength, 1),
                                             m_tissueTable.data());
  float spacing[3] = {1.0f, 1.0f, 1.0f};
  if (m_labelBuffer)
    for (int i = 0; i < 3; ++i)
      spacing[i] = static_cast<float>(m_labelBuffer->descriptor().spacing()[i]);
  m_spacingBuffer = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadOnly,
                                              ImageDescriptor(PixelType::Float, 3, 1), spacing);
  // Creates the parameter buffers before computeLateralWeights() binds them.
  syncBuffers();
}

// The position of each value is its meaning to the kernel, and the length must match the 7 in
// syncBuffers(). Rays per line is a whole-number division: 300 rays on 128 lines count as 2.
std::vector<unsigned int> ClRayTracing::integerParameters() const {
  const int raysPerLine = m_model.lineCount > 0 ? m_model.rayCount / m_model.lineCount : 0;
  return {static_cast<unsigned int>(m_model.lineCount), static_cast<unsigned int>(m_model.currentPass),
          static_cast<unsigned int>(m_model.passCount), static_cast<unsigned int>(m_model.sampleCount),
          static_cast<unsigned int>(raysPerLine), 1u, static_cast<unsigned int>(kMediumCount)};
}

// Also read by position, with a length that must match the 17 in syncBuffers(). The order differs
// from that of setSimulationParam(): the intensity threshold comes twelfth here.
std::vector<float> ClRayTracing::floatParameters() const {
  return {static_cast<float>(m_model.soundSpeed),
          static_cast<float>(m_model.depth),
          m_model.elevationAxis[0],
          m_model.elevationAxis[1],
          m_model.elevationAxis[2],
          m_signalFreq,
          m_noiseSizeScale,
          m_noiseIntensityScale,
          m_waveWidth,
          m_SxFactor,
          m_SyFactor,
          m_intensityThreshold,
          m_wavePerPulse,
          m_attenuationCoefficient,
          m_focusDepth,
          m_beamSmoothness,
          m_reflectFactor};
}

// Runs again before each pass because the current pass number is among the integers. Existing
// buffers are overwritten in place.
void ClRayTracing::syncBuffers() {
  const std::vector<unsigned int> integers = integerParameters();
  const std::vector<float> floats = floatParameters();
  if (m_intParamBuffer)
    m_intParamBuffer->update(integers.data(), true);
  else
    m_intParamBuffer = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadWrite,
                                                 ImageDescriptor(PixelType::UInt, 7, 1), integers.data());
  if (m_floatParamBuffer)
    m_floatParamBuffer->update(floats.data(), true);
  else
    m_floatParamBuffer = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadWrite,
                                                   ImageDescriptor(PixelType::Float, 17, 1), floats.data());
}

// The fastest medium has the longest wavelength and so sets the size, with 1540 as the lower
// bound. For speed 1540, frequency 5, 2 waves per pulse and a noise scale of 20: 308 / 1000 × 40 =
// 12.32, hence 12.
int ClRayTracing::axialBufferSize() const {
  float fastest = 1540.0f;
  for (const auto& [medium, tissue] : *m_tissues)
    if (static_cast<int>(medium) >= 0 && static_cast<int>(medium) < kMediumCount)
      fastest = std::max(fastest, tissue.tissueParameters.speedOfSound);
  const float wavelength = fastest / m_signalFreq;
  const float pulseSamples = m_wavePerPulse * m_noiseSizeScale;
  return boundedBufferSize(static_cast<double>(wavelength) / 1000.0 * static_cast<double>(pulseSamples));
}

// The blur grows with the square of the distance d from the focus, so d is the largest one on the
// path. With depth 60, focus 30, smoothness 3, wave width 2 and noise scale 4, one pass gives d =
// 30 and (900 / 300 + 2) × 4 = 20 taps. Two passes can reach 120 deep, so d = 90 and 116 taps.
int ClRayTracing::lateralBufferSize(int passes) const {
  const double depth = m_model.depth;
  const double focus = m_focusDepth;
  double d = std::max(std::abs(depth - focus), focus);
  if (passes >= 2)
    d = std::max(d, passes * depth - focus);
  return boundedBufferSize((d * d / (static_cast<double>(m_beamSmoothness) * 100.0) + m_waveWidth) *
                           static_cast<double>(m_noiseSizeScale));
}

void ClRayTracing::createAndSetDefines(int passes) {
  // The taps across the beam are an argument, not a define: a define of its own would make
  // every setting a program of its own, compiled again (about two CPU-seconds each on a CPU
  // device whose kernel cache does not hold it yet).
  std::string text;
  if (m_convolutionParallelRuns != 0)
    text += "#define CONVOLUTION\n";
  // Must be set before fixedPointScale() and computeLateralWeights(), which both read it.
  m_lateralTaps = lateralBufferSize(passes);
  m_defines = text;
  m_program->setDefines(text);
}

void ClRayTracing::compute(int passes) {
  if (!m_program || m_model.rayCount == 0)
    return;
  if (!m_labelBuffer || !m_gradientBuffer || !m_noiseBuffer0 || !m_noiseBuffer1) {
    Log::log(Log::Error, "", "ClRayTracing: the label, gradient and noise volumes are not set");
    return;
  }
  // The negated comparisons also reject NaN. Frequency and smoothness are divisors in the buffer
  // sizes.
  if (!(m_signalFreq > 0.0f) || !(m_beamSmoothness > 0.0f) || !(m_noiseSizeScale > 0.0f))
    throw std::invalid_argument("RayTracing: signal frequency, beam smoothness and texture size must be positive");
  initBuffers();
  createAndSetDefines(passes);
  // Created after the defines are set, since CONVOLUTION decides what gets compiled.
  m_kernel = m_program->createSPKernel("raytracing");
  // Also overwrites the slots that an earlier run's kernel filled with split-off rays.
  m_model.synchronize();
  if (!m_model.bufferPar())
    throw std::runtime_error("RayTracing: the ray buffers are not in OpenCL memory");
  // One 64-bit fixed-point integer per sample (the kernel's addToSample); no pixel type names
  // it, the 8-byte one sizes it.
  m_outputBuffer = std::make_unique<ClImage>(
      ClImage::Buffer, ClImage::ReadWrite,
      ImageDescriptor(PixelType::Double, std::max(m_model.lineCount * m_model.sampleCount, 1), 1), nullptr);
  computeLateralWeights();
  // Needs the tissue table and the taps, and is fixed before the first pass because all passes add
  // into the same sums.
  m_outputScale = fixedPointScale(passes);
  // Passes beyond the model's own have no slots for their rays.
  const int lastPass = std::min(passes, m_model.passCount);
  for (int pass = 1; pass <= lastPass; ++pass) {
    // Comes first, as the work size and the uploaded pass number are read from the model
    // afterwards.
    m_model.setCurrentPass(pass);
    // Without convolution every ray is one work item; with it, one per sub-run.
    size_t size = static_cast<size_t>(std::max(m_convolutionParallelRuns, 1)) *
                  static_cast<size_t>(m_model.activeRayCount);
    m_workSize = static_cast<unsigned int>(size);
    m_kernel->computeKernelWorkSize(1, &size);
    syncBuffers();
    computePass();
  }
}

// Finds the largest power of two that keeps the greatest possible sum below 2^62. For a largest
// sum of 1000, log2 is about 9.97, 62 minus that is 52.03, and the scale becomes 2^52.
double ClRayTracing::fixedPointScale(int passes) const {
  // What one ray adds to a sample at most: its intensity (reflected rays may carry up to
  // reflectFactor times their parent's) times the echo of an interface or the scatter of the
  // widest blur across the beam. A line's rays of all passes share one sample.
  double amplitude = 0;
  // Bounds the scatter over all media: m1 = 0.5 and s0 = 0.2 give about 0.85.
  for (size_t row = 0; row + kTissueRowLength <= m_tissueTable.size(); row += kTissueRowLength)
    amplitude = std::max(amplitude, std::abs(double(m_tissueTable[row + 4])) +
                                        std::sqrt(3.0) * std::abs(double(m_tissueTable[row + 5])));
  double intensity = 0;
  for (const auto& parameters : m_model.parameters)
    intensity = std::max(intensity, std::abs(double(parameters[0])));
  const int lastPass = std::clamp(std::min(passes, m_model.passCount), 1, 62);
  const double reflect = std::abs(double(m_reflectFactor));
  // A factor below 1 counts as 1, because first-pass rays still carry their full intensity. A
  // factor of 2 over three passes gives 4 times the intensity.
  intensity *= std::pow(std::max(reflect, 1.0), lastPass - 1);
  const double taps = m_convolutionParallelRuns != 0 ? m_lateralTaps : 1;
  const double perRay = intensity * (reflect + taps * amplitude * std::abs(double(m_noiseIntensityScale)));
  // If a line's rays double with each pass from a single one, three passes hold 1 + 2 + 4 = 7
  // rays, which stays under 2^3.
  const double largestSum = perRay * std::ldexp(1.0, lastPass);
  // Zero has no finite logarithm, and NaN fails the comparison too; both take scale 1.
  if (!(largestSum > 0) || !std::isfinite(largestSum))
    return 1.0;
  const int exponent = static_cast<int>(std::floor(kFixedPointBits - std::log2(largestSum)));
  // A tiny sum of 2^-70 would ask for exponent 132 and gets 120.
  return std::ldexp(1.0, std::clamp(exponent, -kLargestScaleExponent, kLargestScaleExponent));
}

void ClRayTracing::computeLateralWeights() {
  // Without convolution the tracer reads no weights; the kernel still takes a buffer.
  const size_t samples = m_convolutionParallelRuns != 0 ? static_cast<size_t>(std::max(m_model.sampleCount, 1)) : 1;
  const size_t taps = m_convolutionParallelRuns != 0 ? static_cast<size_t>(m_lateralTaps) : 1;
  // One weight per sample and tap: 2000 samples with 20 taps make 40000 floats.
  m_lateralWeights = std::make_unique<ClImage>(ClImage::Buffer, ClImage::ReadWrite,
                                               ImageDescriptor(PixelType::Float, static_cast<int>(samples * taps), 1),
                                               nullptr);
  if (m_convolutionParallelRuns == 0)
    return;
  std::unique_ptr<ClKernel> weights = m_program->createSPKernel("lateralWeights");
  weights->setArgument(0, *m_lateralWeights);
  weights->setArgument(1, *m_intParamBuffer);
  weights->setArgument(2, *m_floatParamBuffer);
  weights->setArgument(3, m_lateralTaps);
  // Work groups of one fixed size: a CPU device compiles a kernel again for every work-group
  // size it is run with, and the sizes of the frame differ from setting to setting.
  size_t items = samples * taps;
  size_t group = kWeightsGroupSize;
  // Both sizes go in by pointer so that they can be adjusted. Before OpenCL 2.0 the total had to
  // be a multiple of the group size.
  weights->computeKernelWorkSize(1, &items, &group);
  weights->run({items}, {group});
}

void ClRayTracing::computePass() {
  // A copy, because the launch size may be adjusted through the pointer while the kernel gets the
  // true number of work items as argument 0.
  size_t launch = m_workSize;
  m_kernel->computeKernelWorkSize(1, &launch);
  m_kernel->setArgument(0, m_workSize);
  m_kernel->setArgument(1, *m_labelBuffer);
  m_kernel->setArgument(2, *m_gradientBuffer);
  m_kernel->setArgument(3, *m_noiseBuffer0);
  m_kernel->setArgument(4, *m_noiseBuffer1);
  m_kernel->setArgument(5, *m_tissueBuffer);
  m_kernel->setArgument(6, *m_outputBuffer);
  m_kernel->setArgument(7, *m_model.bufferIdx());
  m_kernel->setArgument(8, *m_model.bufferPos());
  m_kernel->setArgument(9, *m_model.bufferDir());
  m_kernel->setArgument(10, *m_model.bufferPar());
  m_kernel->setArgument(11, *m_spacingBuffer);
  m_kernel->setArgument(12, *m_intParamBuffer);
  m_kernel->setArgument(13, *m_floatParamBuffer);
  m_kernel->setArgument(14, *m_lateralWeights);
  m_kernel->setArgument(15, m_lateralTaps);
  m_kernel->setArgument(16, volumeSize(*m_noiseBuffer0));
  m_kernel->setArgument(17, volumeSize(*m_noiseBuffer1));
  // A power of two in this range converts to float exactly, so the kernel multiplies by the very
  // number result() divides by.
  m_kernel->setArgument(18, static_cast<float>(m_outputScale));
  m_kernel->run({launch});
}

// `out` must hold lines × samples floats, and at least one. Returns false before the first run,
// for a null `out` or after a failed download.
bool ClRayTracing::result(float* out) const {
  if (!m_outputBuffer || !out)
    return false;
  try {
    std::vector<int64_t> sums(static_cast<size_t>(m_outputBuffer->width()));
    m_outputBuffer->read(sums.data());
    // Divides in double before narrowing to float: a sum of 3 × 2^51 at scale 2^52 gives 1.5.
    for (size_t i = 0; i < sums.size(); ++i)
      out[i] = static_cast<float>(static_cast<double>(sums[i]) / m_outputScale);
    return true;
  } catch (const std::exception& e) {
    Log::log(Log::Error, "", std::string("RayTracing: download failed: ") + e.what());
    return false;
  }
}

}  // namespace Velkaron::US
