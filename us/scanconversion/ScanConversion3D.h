#pragma once

#include "sdk/core/ByteSize.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/TypedImage.h"
#include "us/UsExport.h"
#include "us/scanconversion/ConversionParameters.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>

namespace Velkaron {
class Mask;
class MemImage;
class SharedImage;
class SharedImageSet;
namespace GL {
class ImageProgram;
class Program;
}  // namespace GL
}  // namespace Velkaron

namespace Velkaron::US {

/// Converts 3D ultrasound volumes between their scanline layout (one voxel per depth sample
/// of each beam, beams fanned laterally along y and elevationally along z) and a Cartesian
/// volume, forward (scanline to Cartesian, the default) or inverse. Every frame is one volume,
/// converted with the parameters computed from frame 0; frames of another size or spacing are
/// refused.
///
/// The geometry comes from the input's FrameGeometry3D or, without one, from the legacy keys
/// of its "MetaData" property block, and the parameters may override it. Three paths: compute
/// shaders (OpenGL 4.3, exact), fragment shaders (OpenGL 3.0, approximate: see
/// ScanConversion3DGpu.h) and the CPU (OpenMP), the reference. One output volume must fit the
/// memory budget; an oversized grid is coarsened uniformly.
///
/// Status: 0 success, 1 failure, 3 empty input, 4 / 5 not enough main / GPU memory.
/// Messages are logged in category "ScanConversion3D".
class VELKARON_US_EXPORT ScanConversion3D : public Algorithm {
public:
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Sets the parameters from the input's geometry and from the GL support of the machine.
  explicit ScanConversion3D(SharedImageSet* input);
  ~ScanConversion3D() override;

  /// The parameters, then the legacy keys of the same block (a legacy key wins).
  void configure(const Properties* p) override;
  /// The legacy keys configure() reads.
  void declareConfigureOnly(Properties& declarations) const override;
  void compute() override;
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  ConversionParameters conversionParameters(const SharedImage& frame) const;
  /// 90 % of the first memory figure (GL or main memory), in whole megabytes.
  ByteSize getAvailableMemory(bool gpu) const;
  /// Bytes of one output volume (one channel of the input's pixel type).
  ByteSize estimateNeededMemory(const ConversionParameters& parameters) const;
  /// Fits the output grid into the budget (coarsens it when needed); false when the budget
  /// is refused.
  bool limitMemoryConversionParameters(const ByteSize& needed, ByteSize available,
                                       ConversionParameters& parameters) const;
  /// Adds the FrameGeometry3D of the parameters to the output (with the scanline size when
  /// given).
  void attachComponents(SharedImageSet& output, std::optional<Eigen::Vector3i> scanlineSize) const;

  /// The CPU reference conversions of one volume; null when the output cannot be made.
  static std::unique_ptr<TypedImage<uint8_t>> convertFrameCPUForward(const MemImage& input, const Mask* mask,
                                                                     ConversionParameters& parameters);
  static std::unique_ptr<TypedImage<uint8_t>> convertFrameCPUInverse(const MemImage& input, const Mask* mask,
                                                                     ConversionParameters& parameters);

  Parameter<double> beamStartDepth{"beamStartDepth", 50.0, this};
  Parameter<double> beamEndDepth{"beamEndDepth", 140.0, this};
  Parameter<double> steeringLateralMin{"steeringLateralMin", -35.0, this};
  Parameter<double> steeringLateralSpan{"steeringLateralSpan", 70.0, this};
  Parameter<double> steeringElevationalMin{"steeringElevationalMin", -35.0, this};
  Parameter<double> steeringElevationalSpan{"steeringElevationalSpan", 70.0, this};
  Parameter<double> zAxialMin{"zAxialMin", 10.0, this};
  Parameter<std::optional<Eigen::Vector3i>> outputDimensions{"outputDimensions", std::nullopt, this};
  Parameter<std::optional<Eigen::Vector3d>> outputSpacing{"outputSpacing", std::nullopt, this};
  Parameter<bool> pyramidMode{"pyramidMode", false, this};
  Parameter<bool> ensureInsideAboveZero{"ensureInsideAboveZero", true, this};
  Parameter<bool> forceCPU{"forceCPU", false, this};
  Parameter<bool> inverse{"inverse", false, this};
  Parameter<int> interpolationMode{"interpolationMode", 1, this};
  Parameter<bool> maxMemory{"maxMemory", false, this};
  Parameter<std::optional<int>> memoryLimitMB{"memoryLimitMB", 256, this};
  Parameter<bool> useGlApproximation{"useGlApproximation", false, this};

private:
  enum class Path { Cpu, GpuExact, GpuApproximate };

  void readLegacyKeys(const Properties& block, bool withOutputDimension);
  void takeGeometryFromInput();
  Path choosePath();
  bool buildProgram(Path path);
  /// The message why frame i cannot share frame 0's parameters, or empty.
  std::string frameMismatch(int i) const;
  bool applyMemoryBudget(Path path, ConversionParameters& parameters);
  std::shared_ptr<SharedImage> convertFrame(Path path, int i, ConversionParameters& parameters);
  void finishOutput();
  void failWith(int status);

  SharedImageSet* m_input = nullptr;
  std::unique_ptr<SharedImageSet> m_output;
  std::unique_ptr<GL::Program> m_program;            // compute path
  std::unique_ptr<GL::ImageProgram> m_imageProgram;  // fragment path
};

/// Whether the context offers compute shaders (OpenGL 4.3, unless forced off) and reports a
/// memory figure.
VELKARON_US_EXPORT bool isGPUComputeShaderSupported();
/// Whether the context offers OpenGL 3.0 and reports a memory figure.
VELKARON_US_EXPORT bool isGPUFragmentShaderSupported();

}  // namespace Velkaron::US
