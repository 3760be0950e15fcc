#pragma once

#include "sdk/gl/VolumeValueMapping.h"
#include "us/UsExport.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class Deformation;
class GlFilterSet;
class GlMask;
class GlImage;
class ImageTransformer;
class MemImage;
class SharedImage;
class SharedImageSet;
class SimilarityMeasureWrapper;
namespace GL {
class Framebuffer;
class Program;
class ProgramCache;
}  // namespace GL
}  // namespace Velkaron

namespace Velkaron::US {

class SkinDistanceModel;
class UltrasoundSweep;

/// Renders a volume (CT, MR, 3D ultrasound) in the planes of a tracked sweep's frames, either
/// prepared for comparison with the ultrasound frames (scored by a SimilarityMeasureWrapper)
/// or as simulated ultrasound (attenuation, gain, speckle, blood suppression). The model, the
/// shaders' arguments and the targets' channels are in docs/simulation.md.
///
/// A plain class: the owner keeps it, writes the public settings directly and the others
/// through the setters. Needs the owner's current GL context for every compute.
///
/// Failure is told apart from a score: after compute(), good() is false when an input was
/// missing, the program did not build or no measure could be made or run, and the log says
/// why (category "GlUltrasoundSimulation"); the value returned then is 0.
class VELKARON_US_EXPORT GlUltrasoundSimulation {
public:
  /// `bloodMask` (optional): per-phase blood mask of a cardiac volume; with it the cardiac
  /// shader runs and the intensity-normalised smoothed gradient of the volume is computed.
  GlUltrasoundSimulation(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* bloodMask = nullptr);
  ~GlUltrasoundSimulation();
  GlUltrasoundSimulation(const GlUltrasoundSimulation&) = delete;
  GlUltrasoundSimulation& operator=(const GlUltrasoundSimulation&) = delete;

  /// Similarity modes of SimilarityMeasureWrapper: 0 SAD ... 4 LC2 (default) ... 7 ML.
  void setSimilarityMeasure(int mode);
  int similarityMeasure() const;
  void setSimGPU(bool gpu) { simGPU = gpu; }
  bool simGPUEnabled() const { return simGPU; }
  void setLC2DebugOut(bool on) { lc2DebugOut = on; }
  bool lc2DebugOutEnabled() const { return lc2DebugOut; }
  /// Values below 2 become 1; a change drops the targets, the LC2 map and the framebuffer.
  void setDownsampling(int d);
  int downsamplingFactor() const { return downsampling; }
  /// Switching between zero and non-zero changes the fragment shader (the program is rebuilt).
  void setAttenuation(float a);
  float attenuationValue() const { return attenuation; }

  /// The last compute() succeeded: a program was built and the wrapper has a measure.
  bool good() const;
  /// Recomputes the gradient volume with gradientHalfKernelSize (only with a blood mask).
  void computeGradient();

  /// Mean similarity over the focus frame or the selected frames (0 on failure, good() false).
  double compute();
  /// Renders `frame` and returns its similarity; 0 when queued for the CPU, in export mode and
  /// in single-frame simulation mode.
  double compute(int frame);
  /// Evaluates and drops the queued frames; the sum of their values.
  double computeParallel();
  /// The image to show (may be null before the first compute()).
  SharedImage* resultImage();
  /// The volume resampled along every frame of the sweep, each image with the displacement of
  /// the probe compression as a GlDenseDeformation; owned by the caller. `invert` inverts the
  /// deformations (InvertDeformationAlgorithm, 50 iterations).
  std::unique_ptr<SharedImageSet> reslice(bool invert);
  /// The volume texture coordinates of two triangles covering frame `frame` (vertices o, o + u,
  /// o + u + r, o + u + r, o + r, o, each as x, y, z, 1: 24 floats into `out`), placed by the
  /// frame's own matrix alone, without the volume's. Nothing is written without volume or
  /// sweep, or for a frame the sweep lacks.
  void updateTexCoordsLoc(float* out, int frame) const;

  /// The define text of the next program (for diagnostics and tests).
  std::string defines() const;
  /// Name of the fragment shader the next program uses.
  std::string fragmentShaderName() const;
  const std::string& statusText() const { return m_statusText; }
  /// The program in use (null before the first compute or after a build failure).
  GL::Program* currentProgram() const { return program.get(); }
  SharedImage* renderTargetImage() const { return renderTarget.get(); }
  SharedImage* simulationTargetImage() const { return simulationTarget.get(); }
  SimilarityMeasureWrapper& similarity() const { return *similarityWrapper; }
  SharedImageSet* gradient() const { return gradientVolume.get(); }

  // Public settings, written by the owner.
  GlImage* distanceTexture = nullptr;
  bool multiFrame = true;
  bool simulationMode = false;
  int lc2PatchSize = 9;
  int maxFrames = 0;
  float gain = 0.5f;
  float noiseAmp = 0.0f;
  float noiseSize = 0.5f;
  float bloodSuppression = 0.8f;
  int gradientHalfKernelSize = 5;
  float deformation = 0.5f;
  float compression = 0.0f;
  std::string predictionModelConfig;

private:
  struct Geometry {
    bool convex = false;
    Eigen::Vector2f center = Eigen::Vector2f::Zero(), radius = Eigen::Vector2f::Zero();
    float angle = 0;
    double topShift = 0;
  };

  bool prepare();
  bool prepareTargets();
  bool prepareProgram();
  void render(int frame);
  void attachExportImage(int W, int H);
  void setArguments(int frame, int volumeIndex);
  void draw(int W, int H, const Eigen::Vector3d& o, const Eigen::Vector3d& r, const Eigen::Vector3d& u);
  /// The frame's origin o, right vector r and up vector u in the texture coordinates of volume
  /// image `index` (0 to 1 over its extent), for a frame pose P in that image's coordinates.
  void frameInTexture(const Eigen::Matrix4d& P, int index, Eigen::Vector3d& o, Eigen::Vector3d& r,
                      Eigen::Vector3d& u) const;
  double similarityOf(int frame);
  double evaluateSelection();
  Geometry geometryArguments() const;
  int volumeIndex(int frame) const;
  bool usesSecondTarget() const;
  void refreshLc2Map();
  void fail(const std::string& message);
  /// The volume's deformation when it deforms volumes (dimension 3), else null.
  std::shared_ptr<Deformation> volumeDeformationOf3d() const;
  /// The GPU side of the volume's mask, or null.
  const GlMask* volumeGlMask() const;
  /// What the volume's values mean to the shaders, worked out once per image.
  const GL::VolumeValueMapping& valueMapping(int index) const;

  SharedImageSet* volume;
  UltrasoundSweep* sweep;
  std::unique_ptr<SharedImageSet> gradientVolume;
  SharedImageSet* bloodMask;
  std::unique_ptr<GL::Framebuffer> framebuffer;
  std::shared_ptr<GL::Program> program;
  std::unique_ptr<SimilarityMeasureWrapper> similarityWrapper;
  std::unique_ptr<SharedImage> renderTarget;
  std::unique_ptr<SharedImage> simulationTarget;
  std::unique_ptr<SharedImage> lc2Map;
  std::unique_ptr<ImageTransformer> transformer;
  std::unique_ptr<SharedImageSet> exportSet;
  bool lc2DebugOut = false;
  bool simGPU = true;
  int downsampling = 2;
  float attenuation = 0.0f;
  std::unique_ptr<GlFilterSet> gradientFilter;
  std::vector<std::unique_ptr<MemImage>> pendingFrames;
  std::string m_statusText;
  std::unique_ptr<SkinDistanceModel> skinDistanceModel;
  std::map<std::string, std::unique_ptr<GL::ProgramCache>> m_programCaches;
  bool m_failed = false;
  mutable std::map<const SharedImage*, GL::VolumeValueMapping> m_valueMappings;
};

}  // namespace Velkaron::US
