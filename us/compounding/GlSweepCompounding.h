#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/ImageDescriptor.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velkaron {
class GlImage;
class SharedImage;
template <typename T>
class TypedImage;
class SharedImageSet;
namespace GL {
class ImageProgram;
}
}  // namespace Velkaron

namespace Velkaron::US {

class GlSweepReconstruction;
class UltrasoundSweep;

/// Reconstructs one or more tracked freehand sweeps into a regular 3D volume, on the GPU or
/// with the same rules on the CPU (CpuSweepCompounding; "device").
///
/// The volume's orientation follows the bounding-box mode, its isotropic spacing is the
/// configured one or chosen from the frames' pixel size, and its size is kept within the
/// memory limit, the largest 3D texture of the driver and the memory the machine has. Every
/// z layer of the volume is one layer of a 3D texture drawn by GlSweepReconstruction; nothing
/// is read back to main memory. Optionally the distance to the sweep border is encoded while
/// drawing and the volume is faded towards the background over a given distance from the
/// border of the swept region afterwards. Named point sets of the first sweep are copied to
/// the volume.
///
/// The CPU path is taken automatically where OpenGL draws on the CPU (a software renderer,
/// whose start costs more than the whole job) or, before any context exists, for small
/// volumes; never for a container, a deformed sweep or frames only on the GPU.
///
/// Failures set a status code (1 a refused mode, 2 invalid input, 5 not enough memory) and log
/// one error. The GPU path needs a current GL context, and makes the thread's own context
/// current when none is. Temporary changes to the first sweep (its fan mask while blending) are undone on every
/// way out.
class VELKARON_US_EXPORT GlSweepCompounding : public Algorithm {
public:
  /// Compounding methods ("mode"); 2 to 7 are former CPU methods, refused at compute time.
  enum Mode : int {
    GPU = 0,           ///< orthogonal reconstruction, linear sampling
    GPU_NEAREST = 1,   ///< orthogonal reconstruction, nearest-neighbour sampling
    GPU_BACKWARD = 8,  ///< backward reconstruction (OpenGL 4.3)
  };
  /// Where the volume is computed ("device").
  enum Device : int {
    AutomaticDevice = 0,  ///< the CPU where OpenGL draws on the CPU or the job is small, else the GPU
    GpuDevice = 1,
    CpuDevice = 2,        ///< the GPU still for what the CPU path does not serve (warned)
  };
  /// Orientation of the volume ("boundingBox").
  enum BoundingBoxMode : int {
    WorldCoordinates = 0,
    FrameNormal = 1,
    Heuristic = 2,
    MinimalFit = 3,
  };

  /// One sweep.
  explicit GlSweepCompounding(UltrasoundSweep& sweep);
  /// Several sweeps; null entries are dropped. Throws std::invalid_argument "No valid sweep
  /// pointers provided" when none remains.
  explicit GlSweepCompounding(const std::vector<UltrasoundSweep*>& sweeps);
  ~GlSweepCompounding() override;

  /// Accepts a non-empty data list made only of ultrasound sweeps.
  static bool createCompatible(const DataList& data, Algorithm** out);

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// The block "Selection", written only when not every frame is selected.
  void declareConfigureOnly(Properties& declarations) const override;

  /// Compounds into the container (when set), one volume of all sweeps, or one volume per
  /// sweep. The status is the first failure of the run, else 0.
  void compute() override;
  /// The volumes of the last compute; forgets the container.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;
  /// A volume for each volume dataHandedOut() names.
  std::vector<DataKind> kindsHandedOut() const override;

  /// Memory budget of the volume in MB; 0 or less: none with an explicit spacing, 512 MB with
  /// the automatic one.
  void setMemoryLimit(int megabytes) { m_memoryLimit = megabytes; }
  int memoryLimit() const { return m_memoryLimit; }
  /// Frame thickness (mm) of the backward method; 0 automatic. Warns outside that method.
  void setFrameThickness(double thickness);
  double frameThickness() const { return m_frameThickness; }
  /// Compounds into this existing volume (not owned) instead of a new one. Refused when one
  /// volume per sweep is asked for several sweeps.
  void setContainerImage(SharedImageSet* container);
  SharedImageSet* containerImage() const { return m_container; }
  /// One volume per sweep; refused while a container is set.
  void setIndividualCompoundings(bool individual);
  bool individualCompoundings() const { return m_individualCompoundings; }

  // Written directly by their users (the panel, label compounding).
  Parameter<int> mode{"mode", GPU, this};
  /// Value of every voxel no frame reaches, in the volume's own value units.
  Parameter<double> backgroundIntensity{"backgroundIntensity", 0.0, this};
  /// Isotropic voxel size in mm; 0 automatic.
  Parameter<double> spacing{"spacing", 0.0, this};
  Parameter<int> boundingBoxMode{"boundingBox", Heuristic, this};
  Parameter<int> device{"device", AutomaticDevice, this};
  /// When set (mm), the border distance is encoded and the volume blended over this distance.
  std::optional<double> maximumBlendingDistance;

private:
  struct VolumeLayout;

  /// computeImpl and finishVolume, with an exception (memory that ran out while blending)
  /// reported as a failure.
  std::unique_ptr<SharedImageSet> computeVolume();
  /// One volume: input checks, layout, renderer, layers.
  std::unique_ptr<SharedImageSet> computeImpl();
  /// The volume faded towards the background near the border of the covered region; the
  /// volume itself when there is no border or the blending fails.
  std::unique_ptr<SharedImageSet> blendWithDistanceMap(std::unique_ptr<SharedImageSet> volume,
                                                       const GlImage& distanceMap);
  /// Blends (when asked and possible) and returns the volume to hand out.
  std::unique_ptr<SharedImageSet> finishVolume(std::unique_ptr<SharedImageSet> volume);
  void copyNamedPointSets(SharedImageSet& volume) const;
  /// The choices of "boundingBox" and the range of "spacing" (0: automatic).
  void declareChoicesAndRanges();
  /// Why a volume came out flat, for its message: all selected frames share one pose; else empty.
  std::string degenerateReason() const;
  /// Records a status; the first failure of a run is kept.
  void fail(int status);

  /// Method, selection, tracking and registration of the sweeps; drops sweeps registered
  /// differently from the first.
  bool checkInput();
  /// Orientation, box, spacing and size of the volume (the container's own, when there is
  /// one), refused when it is not representable or degenerate.
  bool planVolume(const SharedImage* containerImage, VolumeLayout& layout);
  /// Whether this volume is computed on the CPU.
  bool computesOnCpu(const SharedImage* containerImage, const VolumeLayout& layout) const;
  /// The size checks of the path: the GPU's texture limits, the memory; logs the volume.
  bool checkSize(const SharedImage* containerImage, VolumeLayout& layout, bool onCpu);
  /// A current GL context (the thread's own when none is); false (and status 1) without one.
  bool ensureContext();
  Eigen::Matrix4d worldToBox() const;
  Eigen::Matrix4d minimalFitWorldToBox() const;
  void reorientForOrthogonalModes(Eigen::Matrix4d& worldToBox) const;
  /// Box, spacing and size of a new volume in the orientation `worldToBox`.
  void layoutNewVolume(const Eigen::Matrix4d& worldToBox, VolumeLayout& layout) const;
  void layoutContainer(const SharedImage& containerImage, VolumeLayout& layout) const;
  ImageDescriptor currentFrameDescriptor() const;
  bool isRepresentable(const VolumeLayout& layout);
  bool isDegenerate(const VolumeLayout& layout);
  bool clampToTextureLimit(VolumeLayout& layout) const;
  /// Whether the volume and what its border blending needs fit the memory of the device (on
  /// the CPU what the process may still allocate) and, on the CPU, the volume is within
  /// CpuSweepCompounding::kMaxVolumeBytes; else refused (status 5).
  bool fitsInMemory(const VolumeLayout& layout, bool onCpu);
  bool textureFits(const VolumeLayout& layout);
  /// Logs the size refusal (status 5) naming the size, the spacing and `reason`.
  void refuseForMemory(const VolumeLayout& layout, const std::string& reason);

  /// The renderer's method; false (and status 1) when the driver cannot do it.
  bool setUpRenderer(GlSweepReconstruction& renderer);
  void handSweepsTo(GlSweepReconstruction& renderer) const;
  /// The texture to render into (the container's, or a new one) and, while blending, a new
  /// distance map; null (and status 5) when the GPU cannot allocate them.
  std::shared_ptr<GlImage> allocateTarget(SharedImage* containerImage, const VolumeLayout& layout);
  /// The volume computed on the CPU (and, while blending, its coverage in m_cpuCoverage).
  std::unique_ptr<SharedImageSet> compoundOnCpu(const VolumeLayout& layout);
  /// Renders every z layer of `target` (and of the distance map, when given).
  void renderLayers(GlSweepReconstruction& renderer, const VolumeLayout& layout, GlImage& target,
                    GlImage* distanceMap);

  int m_memoryLimit = 0;
  Parameter<double> m_frameThickness{"frameThickness", 0.0, this};
  Parameter<bool> m_individualCompoundings{"individualCompoundings", false, this};
  std::vector<std::unique_ptr<GlImage>> m_distanceMaps;
  /// The border encoding of the last volume computed on the CPU, while blending.
  std::unique_ptr<TypedImage<uint8_t>> m_cpuCoverage;
  std::unique_ptr<GL::ImageProgram> m_blendingProgram;
  UltrasoundSweep* m_firstSweep = nullptr;
  SharedImageSet* m_container = nullptr;
  std::vector<UltrasoundSweep*> m_sweeps;
  OwningDataList m_outputs;
  bool m_runFailed = false;
};

}  // namespace Velkaron::US
