#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/Slice.h"
#include "sdk/lib/Algorithm.h"
#include "us/UsExport.h"
#include "us/simulation/Medium.h"
#include "us/simulation/SimulationMedium.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace Velkaron {
class ClImage;
class LabelDataComponent;
class MemImage;
class SharedImage;
class SharedImageSet;
template <typename T>
class TypedImage;
}  // namespace Velkaron

namespace Velkaron::US {

class AcousticParametersDataComponent;
class ClRayModel;
class ClRayTracing;
class FrameGeometry;
class SyntheticUltrasoundSweepAlgorithm;
class UltrasoundSweep;

/// Non-zero switches the hybrid simulation into a geometry test: bit 0 replaces the traced
/// RF of every frame by the label map's nearest voxels along the scan lines and skips the
/// normalisation; the byte conversion then takes the values as they are. The value 1 also
/// draws the first and the last scan line of every frame as line annotations in the main
/// window whose progress sink the algorithm reports to (HybridGeometryTestLines). Nothing in
/// the library sets it.
extern "C" VELKARON_US_EXPORT unsigned char geometryTestMode;

/// B-mode ultrasound simulated from a label map by rays traced through its acoustic media
/// ("Ultrasound;Advanced;Hybrid Ultrasound Simulation", OpenCL). The label values are turned
/// into media by the names of the labels; for each frame of a sweep (given, or built along
/// splines by the owned SyntheticUltrasoundSweepAlgorithm) one ray per scan line and elevation
/// position is traced with ClRayTracing, and the RF lines go through noise, time-gain
/// compensation, compression, envelope detection, reject and one normalisation over the whole
/// sweep before they become 8-bit frames (linear directly, convex by scan conversion).
/// docs/simulation.md describes the model, the keys and the command line.
///
/// The RF noise is drawn anew for every frame, from the clock; with setRandomSeed from the
/// seed and the frame's index in its sweep, so that one input and one seed give the same
/// frames, byte for byte.
///
/// Status: 0 success; 1 a frame failed (gradient, tracing or download), the splines are
/// invalid or there is no sweep to simulate; 2 parameters or a frame geometry the tracer
/// cannot use (sector, circular, steered convex; zero frequency, smoothness or texture scale;
/// a parameter that is not a finite number; no lines, samples or elevation rays; too many ray
/// slots, or RF values for one frame, one sweep or the memory available (sizeProblem); a Hilbert filter beyond 10000 taps or
/// longer than the lines can serve), or a last configuration that was refused in part (a
/// LabelMedia entry it could not read, a LabelMedia block out of place).
class VELKARON_US_EXPORT UltrasoundSimulationHybrid : public Algorithm {
public:
  using TissueMap = std::map<Medium, SimulationMedium>;

  /// One or two items with an 8-bit volume (the label map) and optionally an ultrasound sweep.
  static bool createCompatible(const DataList& data, Algorithm** out);

  /// Edge length, in voxels, of the two noise volumes made at construction.
  static constexpr int kDefaultNoiseVolumeSize = 256;
  /// The edge length the global setting "noiseVolumeSize" of the block
  /// "Velkaron::US::UltrasoundSimulationHybrid" asks for (16 to 512; a smaller volume saves
  /// memory and time at the price of speckle that repeats sooner), else
  /// kDefaultNoiseVolumeSize. A value outside the range is ignored with a warning.
  static int noiseVolumeSizeSetting();

  /// Throws std::runtime_error "Initializing the UltrasoundSimulationHybrid failed!" when the
  /// label map cannot be turned into media or the noise volumes cannot be made. The noise
  /// volumes are cubes of `noiseVolumeSize` voxels.
  UltrasoundSimulationHybrid(SharedImageSet* labelMap, UltrasoundSweep* sweep,
                             int noiseVolumeSize = noiseVolumeSizeSetting());
  ~UltrasoundSimulationHybrid() override;

  void configure(const Properties* p) override;
  void configuration(Properties* p) const override;
  /// The keys and blocks of earlier versions configure() still reads.
  void declareConfigureOnly(Properties& declarations) const override;
  void configureTissues(const Properties* p);
  void configurationTissues(Properties* p) const;
  void compute() override;
  bool drawsRandomNumbers() const override { return true; }
  /// The simulated sweep (if any), then the last single frame (if any); both are handed over.
  OwningDataList takeOutput() override;
  std::string dataHandedOut() const override;

  // -- setters of the panel; each drops the cached tracer when its change invalidates it ----
  void setRayTracingParams(int linesCount, int elevationRayCount, int axialSamplePoints, int multReflection,
                           float intensityThreshold, float reflectFactor);
  void setSimulationParams(double elementsHeight, double signalFreq, int gain, double soundSpeed, double focusDepth);
  void setConvolutionParams(double waveWidth, double wavePerPulse, double noiseSizeScale, double noiseIntensityScale,
                            double SxFactor, double SyFactor, double attenuationCoefficient, double beamSmoothness,
                            int convolutionParallelRuns);
  void setPostProcessingParams(double RFNoise, double TGCScaleFactor, double TGCAlpha, double rejectThreshold,
                               double scaleExponent1, double scaleExponent2);
  void setFlip(bool sliceFlipX, bool sliceFlipY, bool dataFlipX, bool dataFlipY);
  /// Replaces the two noise volumes; throws std::invalid_argument unless the set holds two
  /// float volumes.
  void setScatterTextures(std::unique_ptr<SharedImageSet> textures);

  SyntheticUltrasoundSweepAlgorithm* syntheticSweepAlgorithm() const { return m_syntheticAlgorithm.get(); }
  const TissueMap& tissues() const { return m_tissues; }
  const SimulationMedium* tissueProperties(Medium medium) const;
  void setTissueProperties(Medium medium, float speedOfSound, float impedance, float attenuation, float m0, float m1,
                           float s0);
  void reinitTissues();
  bool changeLabelMapToTissues();

  // -- pipeline -----------------------------------------------------------------------------
  std::unique_ptr<UltrasoundSweep> computeSweep();
  void computeSlice(int frame);
  void computeSlice(const Slice& slice, const FrameGeometry* geometry);
  void simulateFrame(float* out);
  void logCompress();
  void scanlinesToFrame(const float* values);
  bool computeGradient();
  std::unique_ptr<SharedImageSet> generateRandomTextures(int x, int y, int z) const;
  /// The OpenCL copy of `image`, made on first use: an OpenCL image, or a plain buffer with `buffer`.
  ClImage* getClImage(SharedImage& image, bool buffer = false);
  bool sliceChanged(const Slice& slice) const;
  void parametersChanged() { signalParametersChanged(); }
  void removeData();
  /// What a run simulates at once: the sweep's frames (compute, computeSweep), or one frame
  /// (computeSlice, the preview), whose values alone are held.
  enum class Frames { Sweep, One };
  /// Why the current parameters and geometry cannot be traced for `frames`; empty when they can.
  std::string invalidSetup(Frames frames = Frames::Sweep) const;
  /// Why the RF values, frames and ray slots the counts ask for cannot be held for
  /// `frames`, naming the counts and the megabytes they need (at most kLargestFrame values a
  /// frame, kLargestSweep a sweep, RayModel::kMaxCapacity ray slots, and the memory the
  /// process may use); empty when they can.
  std::string sizeProblem(Frames frames = Frames::Sweep) const;
  /// Why the envelope filter cannot serve lines of the current length (its half length must
  /// fit into a line, which is mirrored over its ends by that much); empty when it can.
  std::string hilbertLengthProblem() const;

  // -- RF post-processing ---------------------------------------------------------------------
  /// The transmitted pulse along a line, in samples of echo time (centre tap in the middle).
  std::vector<float> pulseTaps() const;
  /// Convolves every line of one frame with the pulse (with the convolution on): what the
  /// tracer left as reflectivity becomes RF.
  void convolvePulse(float* frame) const;
  /// RF noise and time-gain compensation of one frame (rows 1 .. S-1) in place.
  void TGC(float* frame);
  /// Power compression, envelope (while `envelope` is on and the filter fits the lines) and
  /// reject of one frame in place.
  void compressAndDetect(float* frame);
  /// The envelope of n values by a Hilbert FIR filter of length a; the first and last a / 2
  /// values become 0.
  void envelopeDetectionConv(double* p, unsigned n, unsigned a);
  /// y[1..n-m+1] = sum_t x[i-1+t] h[m+1-t] on 1-based arrays, then the half-sample correction
  /// and the shift by m / 2 (the filtering step of envelopeDetectionConv).
  static void convolve(const double* x, double* y, const double* h, int n, int m);
  void envelopeDetection(double*, unsigned) {}
  void envelopeDetectionReal(double*, unsigned) {}
  void envelopeDetectionDCT(double*, unsigned) {}
  /// v -> v^scaleExponent2 / m^scaleExponent2 with m the largest value (from 0); a zero
  /// maximum gives zeros.
  void normalize(float* values, size_t count) const;

  // -- accessors (panel, tests) -----------------------------------------------------------------
  SharedImageSet* labelMap() const { return m_labelMap; }
  SharedImageSet* tissueLabelMap() const { return m_tissueLabelMap.get(); }
  UltrasoundSweep* sweep() const { return m_sweep; }
  const FrameGeometry* frameGeometry() const { return m_frameGeometry.get(); }
  std::shared_ptr<SharedImage> currentFrame() const { return m_currentFrame; }
  const Slice& currentSlice() const { return m_currentSlice; }
  ClRayModel* rayModel() const { return m_rayModel.get(); }
  ClRayTracing* rayTracing() const { return m_rayTracing.get(); }
  SharedImageSet* scatterTextures() const { return m_scatterTextures.get(); }
  size_t hilbertBufferSize() const { return m_hilbertInput.size(); }

  /// The envelope detection switch (not persisted).
  bool envelope = true;

  // Persisted parameters, named by their keys; UltrasoundSimulationHybridParameters.cpp gives
  // each its label, description and range (what --help and the property files show).
  Parameter<double> attenuationCoefficient{"attenuationCoefficient", 1.0, this};
  Parameter<double> gain{"gain", 0.0, this};
  Parameter<double> depth{"depth", 100.0, this};
  Parameter<double> elementsHeight{"elementsHeight", 2.0, this};
  Parameter<double> soundSpeed{"soundSpeed", 1540.0, this};
  Parameter<double> signalFreq{"signalFreq", 2.0, this};
  Parameter<double> noiseSizeScale{"noiseSizeScale", 4.0, this};
  Parameter<double> noiseIntensityScale{"noiseIntensityScale", 0.12, this};
  Parameter<double> waveWidth{"waveWidth", 2.0, this};
  Parameter<double> SxFactor{"SxFactor", 6.0, this};
  Parameter<double> SyFactor{"SyFactor", 3.0, this};
  Parameter<double> wavePerPulse{"wavePerPulse", 2.0, this};
  Parameter<double> intensityThreshold{"intensityThreshold", 1e-6, this};
  Parameter<double> RFNoise{"RFNoise", 1e-5, this};
  /// ln(10) / 40: the gain makes up, there and back, for TGCAlpha dB/(MHz cm).
  Parameter<double> TGCScaleFactor{"TGCScaleFactor", 0.0576, this};
  Parameter<double> TGCAlpha{"TGCAlpha", 0.5, this};
  Parameter<double> rejectThreshold{"rejectThreshold", 0.0, this};
  Parameter<double> scaleExponent1{"scaleExponent1", 1.0, this};
  Parameter<double> scaleExponent2{"scaleExponent2", 0.4, this};
  Parameter<double> focusDepth{"focusDepth", 40.0, this};
  Parameter<double> reflectFactor{"reflectFactor", 1.0, this};
  Parameter<int> hilbertLength{"hilbertLength", 8, this};
  Parameter<int> elevationRayCount{"elevationRayCount", 10, this};
  Parameter<int> linesCount{"linesCount", 128, this};
  Parameter<int> axialSamplePoints{"axialSamplePoints", 512, this};
  Parameter<int> rayCount{"rayCount", 5376, this};
  Parameter<int> multReflection{"multReflection", 0, this};
  Parameter<double> beamSmoothness{"beamSmoothness", 6.0, this};
  Parameter<int> convolutionParallelRuns{"convolutionParallelRuns", 2, this};
  Parameter<bool> sliceFlipX{"sliceFlipX", false, this};
  Parameter<bool> sliceFlipY{"sliceFlipY", false, this};
  Parameter<bool> dataFlipX{"dataFlipX", false, this};
  Parameter<bool> dataFlipY{"dataFlipY", false, this};
  /// Lateral extent of linear scan lines (mm), from the input geometry.
  double lateralWidth = 7;

  /// The user's table of label values to media ("LabelMedia" block directly inside the
  /// configuration, "Label_<value>" = medium number): it comes first, before the acoustic
  /// editor's media and the labels' names. A block with an entry it cannot read (no label of
  /// an 8-bit map, no medium number) is refused whole, each such entry named in the log.
  void setLabelMedium(int label, Medium medium);
  const std::map<int, Medium>& labelMedia() const { return m_labelMedia; }

private:
  /// Labels, descriptions and ranges of the parameters.
  void declareParameters();
  /// The blocks "FrameGeometry" or, from earlier versions, "Geometry".
  void configureGeometry(const Properties& p);
  /// The block "SyntheticUltrasoundSweepAlgorithm" or, from earlier versions, its keys at the
  /// top level.
  void configureSyntheticSweep(const Properties& p);
  /// Reads the block LabelMedia of a configuration; false when it refused something (a table
  /// where it is not read, an entry it cannot read), each logged as an error.
  bool configureLabelMedia(const Properties& configuration);
  /// Converts the label map by the current table and logs what the run should know about
  /// its labels (a medium by name, no medium), each once until it changes.
  void prepareLabelMap();
  std::array<uint8_t, 256> labelTable(const AcousticParametersDataComponent* acoustic);
  std::optional<Medium> mediumOfLabel(int value, const AcousticParametersDataComponent* acoustic,
                                      const LabelDataComponent* names);
  static std::vector<int> labelsPresent(const MemImage& image);
  void convertLabels(const std::array<uint8_t, 256>& table);
  /// The sweep's selected frames, or all of them when none is selected.
  std::vector<int> framesToSimulate() const;
  long long sweepFrameCount() const;
  void prepareFrame(const FrameGeometry& geometry);
  bool layOutScanlines(std::vector<Eigen::Vector3d>& origins, std::vector<Eigen::Vector3d>& directions) const;
  void traceRays(float* out, const std::vector<Eigen::Vector3d>& origins,
                 const std::vector<Eigen::Vector3d>& directions);
  std::vector<float> geometryTestFrame(const std::vector<Eigen::Vector3d>& origins,
                                       const std::vector<Eigen::Vector3d>& directions) const;
  void simulateOneFrame();
  /// The finished frame, flipped as asked, at the current slice's pose.
  void publishFrame(std::unique_ptr<MemImage> image);
  void linearFrame(const std::vector<unsigned char>& bytes);
  void convexFrame(const std::vector<unsigned char>& bytes);

  SharedImageSet* m_labelMap;
  SharedImageSet* m_inputLabelMap;
  std::unique_ptr<SharedImageSet> m_tissueLabelMap;
  int m_labelMapConnection = -1;
  std::shared_ptr<SharedImage> m_gradientImage;
  std::unique_ptr<SharedImageSet> m_scatterTextures;
  std::map<const SharedImage*, std::unique_ptr<ClImage>> m_clImages;
  std::unique_ptr<ClRayModel> m_rayModel;
  std::unique_ptr<ClRayTracing> m_rayTracing;
  UltrasoundSweep* m_sweep;
  std::unique_ptr<SyntheticUltrasoundSweepAlgorithm> m_syntheticAlgorithm;
  std::unique_ptr<UltrasoundSweep> m_syntheticSweep;
  std::unique_ptr<FrameGeometry> m_frameGeometry;
  Slice m_currentSlice{Eigen::Matrix4d::Identity(), 0, 0};
  Slice m_lastSlice{Eigen::Matrix4d::Identity(), 0, 0};
  std::unique_ptr<TypedImage<float>> m_scanlineBuffer;
  std::shared_ptr<SharedImage> m_scanlineImage;
  std::shared_ptr<SharedImage> m_currentFrame;
  std::unique_ptr<UltrasoundSweep> m_outputSweep;
  TissueMap m_tissues;
  bool m_frameFailed = false;
  std::vector<double> m_hilbertInput, m_hilbertOutput, m_envelope, m_hilbertFilter;
  std::map<int, Medium> m_labelMedia;
  std::vector<int> m_presentLabels;
  std::array<uint8_t, 256> m_labelTable{};
  /// What the current table says about a label (how its name gave the medium, or that it has
  /// none), logged when a run uses the table: at construction the configuration that may give
  /// the label its medium has not been read yet.
  struct LabelNote {
    int level;
    std::string category;
    std::string text;
  };
  std::map<int, LabelNote> m_labelNotes;
  std::map<int, std::string> m_reportedNotes;
  /// Whether the last configuration was refused in part; the simulation does not run on it.
  bool m_configurationRefused = false;
  /// The sweep index of the frame being simulated (-1 for a slice of no sweep): with a seed,
  /// its RF noise follows from the seed and this index.
  int m_noiseFrame = -1;
};

}  // namespace Velkaron::US
