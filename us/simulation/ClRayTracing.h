#pragma once

#include "us/UsExport.h"
#include "us/simulation/Medium.h"
#include "us/simulation/SimulationMedium.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class ClImage;
class ClKernel;
class ClProgram;
}  // namespace Velkaron

namespace Velkaron::US {

class ClRayModel;

/// Traces the rays of a ClRayModel through a volume of acoustic media with the OpenCL kernel
/// "raytracing" of "VelkaronUS/RayTracing.cl" (the model is in docs/simulation.md) and reads
/// back one RF value per scanline and sample.
///
/// What the kernel reads: the media volume and its gradient (images), two noise volumes
/// (buffers, with their sizes; setBuffers), a tissue table of 18 rows of 8 floats (speed of
/// sound, impedance, attenuation, m0, m1, s0, 0, 0; zeros for a medium missing from the map),
/// the label volume's spacing, 7 integers (lines, current pass, passes, samples, rays per line,
/// 1, 18), 17 floats (sound speed, depth, elevation axis, then the simulation parameters in the
/// order of floatParameters()), the weights across the beam per sample
/// (computeLateralWeights) with their count, lateralBufferSize, and the scale of its
/// fixed-point sums (fixedPointScale). The one define is
/// "#define CONVOLUTION" with sub-runs, so that the program is compiled once for any setting.
class VELKARON_US_EXPORT ClRayTracing {
public:
  using TissueMap = std::map<Medium, SimulationMedium>;

  /// Bound to `model` and `tissues` (both must outlive the tracer). When the program cannot be
  /// built, logs "ClRayTracing constructor failed" and the tracer does nothing.
  ClRayTracing(ClRayModel& model, const TissueMap& tissues);
  ~ClRayTracing();
  ClRayTracing(const ClRayTracing&) = delete;
  ClRayTracing& operator=(const ClRayTracing&) = delete;

  /// The volumes the kernel reads (not owned). The noise volumes are read as buffers: images
  /// given for them are copied into buffers here.
  void setBuffers(ClImage* label, ClImage* gradient, ClImage* noise0, ClImage* noise1);
  void setSimulationParam(float intensityThreshold, float signalFreq, float noiseSizeScale, float noiseIntensityScale,
                          float waveWidth, float wavePerPulse, float SxFactor, float SyFactor,
                          float attenuationCoefficient, float focusDepth, float beamSmoothness, float reflectFactor,
                          int convolutionParallelRuns);

  /// Traces all `passes` passes into the output (zeroed first). Does nothing without a
  /// program, without rays or without the four volumes; throws std::runtime_error when
  /// OpenCL fails on the way.
  void compute(int passes);
  /// Blocking download of lineCount × sampleCount floats (row = sample) into `out`; false
  /// without output or when the download fails. The kernel sums in fixed point
  /// (fixedPointScale), so one input gives the same values in every run, however the rays of a
  /// line are scheduled.
  bool result(float* out) const;

  void initBuffers();
  void syncBuffers();
  void createAndSetDefines(int passes);
  /// Works out the weights across the beam of every sample depth (the kernel
  /// "lateralWeights"), which all rays of the frame share; compute() calls it.
  void computeLateralWeights();
  void computePass();

  bool hasProgram() const { return m_program != nullptr; }
  /// The tables as they were uploaded last (tests, benchmarks).
  const std::vector<float>& tissueTable() const { return m_tissueTable; }
  std::vector<unsigned int> integerParameters() const;
  std::vector<float> floatParameters() const;
  const std::string& defines() const { return m_defines; }
  unsigned int workSize() const { return m_workSize; }
  /// A = int((c_max / signalFreq) / 1000 × wavePerPulse × noiseSizeScale), c_max the fastest
  /// medium of the map but at least 1540 m/s: noise samples across one pulse.
  int axialBufferSize() const;
  /// B = int((d² / (beamSmoothness × 100) + waveWidth) × noiseSizeScale), d the farthest
  /// distance from the focus within `passes` × depth: noise samples across the widest beam.
  int lateralBufferSize(int passes) const;
  /// The power of two the kernel multiplies RF values by before it adds them as 64-bit
  /// integers: the largest sum a sample can reach over `passes` passes (from the rays'
  /// intensities, the reflection factor, the media's scatter amplitudes and the blur across the
  /// beam) stays below 2^62, and values far below it keep their precision.
  double fixedPointScale(int passes) const;

  ClImage* outputBuffer() const { return m_outputBuffer.get(); }
  ClImage* intParamBuffer() const { return m_intParamBuffer.get(); }
  ClImage* floatParamBuffer() const { return m_floatParamBuffer.get(); }

private:
  ClRayModel& m_model;
  const TissueMap* m_tissues;
  ClImage* m_labelBuffer = nullptr;
  ClImage* m_gradientBuffer = nullptr;
  ClImage* m_noiseBuffer0 = nullptr;
  ClImage* m_noiseBuffer1 = nullptr;
  std::unique_ptr<ClImage> m_outputBuffer, m_tissueBuffer, m_spacingBuffer, m_intParamBuffer, m_floatParamBuffer,
      m_lateralWeights, m_noiseCopy0, m_noiseCopy1;
  std::unique_ptr<ClProgram> m_program;
  std::unique_ptr<ClKernel> m_kernel;
  std::vector<float> m_tissueTable;
  std::string m_defines;
  unsigned int m_workSize = 0;
  /// Taps across the beam (LATERAL_BUFFER_SIZE_Y).
  int m_lateralTaps = 1;
  /// fixedPointScale of the last compute.
  double m_outputScale = 1;

  float m_signalFreq = 0, m_noiseSizeScale = 0, m_noiseIntensityScale = 0, m_waveWidth = 0, m_SxFactor = 0,
        m_SyFactor = 0, m_intensityThreshold = 0, m_wavePerPulse = 0, m_attenuationCoefficient = 0, m_focusDepth = 0,
        m_beamSmoothness = 0, m_reflectFactor = 1;
  int m_convolutionParallelRuns = 0;
};

}  // namespace Velkaron::US
