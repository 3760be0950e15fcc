// The hybrid simulation's parameters: their declarations, the configuration with its legacy
// keys, the panel's setters and the check of what can be traced.

#include "us/simulation/UltrasoundSimulationHybrid.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/ParameterDeclaration.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/ImageSizeCheck.h"
#include "us/geometry/FrameGeometryConvex.h"
#include "us/geometry/FrameGeometryLinear.h"
#include "us/geometry/FrameGeometryMetadata.h"
#include "us/geometry/FrameGeometryUtils.h"
#include "us/simulation/RayModel.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/simulation/UltrasoundSimulationHybridInternals.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Velkaron::US {

using namespace HybridSimulation;


// Carries the simulation's settings in and out: texts and ranges of the parameters, reading and
// writing them as Properties, setters that take them in groups, and the check that names the first
// reason a setup cannot be traced. configure lets the base class read the plain parameters first,
// then takes the geometry, tissue, label media and synthetic sweep blocks, with older keys as
// fallbacks. It shares a rule with the setters: a changed value that sizes the ray buffers or the
// tracer calls removeData. invalidSetup judges the stored values later, and an empty text from it
// means that nothing stands in the way.
int UltrasoundSimulationHybrid::noiseVolumeSizeSetting() {
  const std::string block = GlobalSettings::settingsName<UltrasoundSimulationHybrid>();
  const std::optional<Properties> settings = GlobalSettings::block(block);
  int size = kDefaultNoiseVolumeSize;
  if (!settings || !settings->getParam("noiseVolumeSize", size))
    return kDefaultNoiseVolumeSize;
  // Both limits are allowed: 16 and 512 pass, 15 and 513 do not. A size outside is replaced by the
  // default, not moved to the nearer limit, and the warning says so.
  if (size < kSmallestNoiseVolume || size > kLargestNoiseVolume) {
    Log::warning(kCategory, "The setting noiseVolumeSize of " + block + " must lie between " +
                                      std::to_string(kSmallestNoiseVolume) + " and " +
                                      std::to_string(kLargestNoiseVolume) + "; " +
                                      std::to_string(kDefaultNoiseVolumeSize) + " is used");
    return kDefaultNoiseVolumeSize;
  }
  return size;
}

// Attaches texts to parameters that are members already. Only depth, soundSpeed and
// convolutionParallelRuns carry a min and max, so for the others invalidSetup is the gate: a new
// real-valued parameter needs an entry in its list of finite values as well.
void UltrasoundSimulationHybrid::declareParameters() {
  // Ranges only where a value sizes the work of a frame; --set and --config enforce them.
  // Other values that cannot be traced end compute with a reason (invalidSetup).
  attenuationCoefficient.setAttributes(
      "label: 'Attenuation scale', description: 'factor on the attenuation coefficient of every medium (1: as the "
      "tissue table gives it)'");
  gain.setAttributes("label: 'Gain', description: 'kept with the configuration; no step reads it'");
  depth.setAttributes("label: 'Depth [mm]', description: 'imaging depth; a simulated sweep takes the depth of "
                      "its frame geometry', min: 1, max: 500");
  elementsHeight.setAttributes("label: 'Element height [mm]', description: 'elevation extent the elevation rays "
                               "cover (the slice thickness)'");
  soundSpeed.setAttributes("label: 'Sound speed [m/s]', description: 'reference speed of sound that turns echo "
                           "time into depth', min: 300, max: 5000");
  signalFreq.setAttributes("label: 'Signal frequency [MHz]', description: 'centre frequency of the pulse: its "
                           "wavelength and the attenuation'");
  noiseSizeScale.setAttributes("label: 'Texture size [1/mm]', description: 'scatterers per millimetre: the noise "
                               "volumes are read at this many voxels per millimetre'");
  noiseIntensityScale.setAttributes("label: 'Scatter intensity', description: 'strength of the speckle of tissues "
                                    "against the echoes of interfaces'");
  waveWidth.setAttributes("label: 'Wave width [mm]', description: 'beam width at the focus'");
  SxFactor.setAttributes("label: 'Sx factor', description: 'axial focus: the pulse lasts 3 wavePerPulse "
                         "wavelengths / SxFactor (one standard deviation)'");
  SyFactor.setAttributes("label: 'Sy factor', description: 'lateral focus: the standard deviation of "
                         "the beam profile is the beam width / SyFactor'");
  wavePerPulse.setAttributes("label: 'Waves per pulse', description: 'length of the transmitted pulse in "
                             "wavelengths'");
  intensityThreshold.setAttributes("label: 'Intensity threshold', description: 'a ray ends below this intensity, "
                                   "and only reflections above it start a ray of the next pass'");
  RFNoise.setAttributes("label: 'RF noise', description: 'amplitude of the uniform noise added to the RF before "
                        "the time-gain compensation'");
  TGCScaleFactor.setAttributes("label: 'TGC scale', description: 'coefficient in the exponent of the time-gain "
                               "compensation; 0.0576 (ln 10 / 40) makes up for TGCAlpha dB/(MHz cm) there and back'");
  TGCAlpha.setAttributes("label: 'TGC alpha [dB/(MHz cm)]', description: 'attenuation the time-gain "
                         "compensation makes up for'");
  rejectThreshold.setAttributes("label: 'Reject threshold', description: 'enveloped values not above it become 0'");
  scaleExponent1.setAttributes("label: 'Scale exponent 1', description: 'power compression of the RF before the "
                               "envelope, signs kept'");
  scaleExponent2.setAttributes("label: 'Scale exponent 2', description: 'power law of the brightness after the "
                               "sweep-wide normalisation (smaller: tissue brighter against bone)'");
  focusDepth.setAttributes("label: 'Focus depth [mm]', description: 'depth of the narrowest beam'");
  reflectFactor.setAttributes("label: 'Reflection factor', description: 'factor on what interfaces reflect, "
                              "echoes and reflected rays alike'");
  hilbertLength.setAttributes("label: 'Hilbert length', description: 'taps of the Hilbert filter of the "
                              "envelope (even)'");
  elevationRayCount.setAttributes("label: 'Elevation rays', description: 'rays per scan line across the slice "
                                  "thickness'");
  linesCount.setAttributes("label: 'Scan lines', description: 'scan lines per frame (the width of a linear "
                           "frame in pixels)'");
  axialSamplePoints.setAttributes("label: 'Axial samples', description: 'samples per scan line (the height of a "
                                  "linear frame in pixels)'");
  rayCount.setAttributes("label: 'Ray count', description: 'primary rays; set to scan lines x elevation rays at "
                         "every frame'");
  multReflection.setAttributes("label: 'Multiple reflections', description: 'passes after the first that trace "
                               "the reflected rays'");
  beamSmoothness.setAttributes("label: 'Beam smoothness', description: 'how slowly the beam widens away from the "
                               "focus (larger: less curved)'");
  // 0 is a switch here, not just a small count: traceRays then skips convolvePulse, and configure
  // and setConvolutionParams drop the ray data when the value crosses between 0 and a positive
  // number.
  convolutionParallelRuns.setAttributes(
      "label: 'Convolution sub-runs', description: 'work items per ray that share the blur across the beam; 0 "
      "switches the blur and the pulse off', min: 0, max: 64");
  sliceFlipX.setAttributes("label: 'Flip slice X', description: 'mirror the scan lines across the vertical "
                           "axis of the frame before tracing'");
  sliceFlipY.setAttributes("label: 'Flip slice Y', description: 'mirror the y axis of the frame before tracing'");
  dataFlipX.setAttributes("label: 'Flip data X', description: 'mirror the simulated image along x'");
  dataFlipY.setAttributes("label: 'Flip data Y', description: 'mirror the simulated image along y'");
}

// A null p changes nothing. The base class has to read the plain parameters before the older flag
// and the blocks are looked at, because the flag overrides one of them and the comparison at the
// end needs the final values.
void UltrasoundSimulationHybrid::configure(const Properties* p) {
  if (!p)
    return;
  // Copied before Algorithm::configure overwrites the members, since the decision to call
  // removeData compares old with new. For the runs only the step between 0 and a positive count
  // matters: going from 2 to 4 keeps the data, from 2 to 0 drops it.
  const int oldLines = linesCount, oldElevation = elevationRayCount, oldSamples = axialSamplePoints,
            oldReflections = multReflection, oldRuns = convolutionParallelRuns;
  const double oldSpeed = soundSpeed;
  Algorithm::configure(p);
  // Configurations of earlier versions switched the convolution by a flag: it wins.
  bool notUseConvolution = false;
  // Overrides a convolutionParallelRuns read just before from the same configuration: with the
  // flag at 0, a configured 5 ends up as 2. Without the key the configured count stands.
  if (p->getParam("notUseConvolution", notUseConvolution))
    convolutionParallelRuns = notUseConvolution ? 0 : 2;
  configureGeometry(*p);
  if (const Properties* tissues = p->subProperties("AcousticParameters"))
    configureTissues(tissues);
  // Remembered instead of thrown, so that the rest of the configuration is still read.
  // invalidSetup turns the flag into its first reason, and the next configuration that is read
  // sets it anew, so a good table clears it.
  m_configurationRefused = !configureLabelMedia(*p);
  if (m_syntheticAlgorithm)
    configureSyntheticSweep(*p);
  // Ray buffers and tracer are sized by these: a change drops them.
  if (linesCount != oldLines || elevationRayCount != oldElevation || axialSamplePoints != oldSamples ||
      multReflection != oldReflections || soundSpeed != oldSpeed || (convolutionParallelRuns == 0) != (oldRuns == 0))
    removeData();
}

// A FrameGeometry block shuts out the older Geometry block, even when its type is neither Convex
// nor Linear; in that case the geometry held so far stays.
void UltrasoundSimulationHybrid::configureGeometry(const Properties& p) {
  if (const Properties* block = p.subProperties("FrameGeometry")) {
    const std::string type = block->param<std::string>("type");
    std::unique_ptr<FrameGeometry> geometry;
    if (type == "Convex")
      geometry = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
    else if (type == "Linear")
      geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
    if (geometry) {
      // The new object is configured before it replaces the member. If configure throws, the
      // half-read object is discarded, the former geometry remains in use and the error is only
      // logged.
      try {
        geometry->configure(block);
        m_frameGeometry = std::move(geometry);
      } catch (const std::exception& e) {
        Log::error(kCategory, std::string("The frame geometry of the configuration is unusable: ") + e.what());
      }
    }
  } else if (const Properties* legacy = p.subProperties("Geometry")) {
    // The older entry is converted only when a sweep with at least one frame is set, so the input
    // has to be there before such a configuration is read. An empty result of the conversion
    // leaves the former geometry in place.
    if (m_sweep && m_sweep->size() > 0) {
      ImageDescriptor descriptor(PixelType::UByte, 0, 0, 1);
      if (auto geometry = FrameGeometryUtils::fromUltrasoundGeometryProperties(*legacy, descriptor))
        m_frameGeometry = std::move(geometry);
    } else {
      Log::error(kCategory,
                 "Configuration with old 'Geometry' entry for the outdated UltrasoundGeometry. This requires a valid "
                 "UltrasoundSweep as input.");
    }
  }
}

// Needs m_syntheticAlgorithm to be set; configure checks that before the call. The nested block
// takes over completely when present: the function returns and the top-level keys are not looked
// at, so the two forms never mix.
void UltrasoundSimulationHybrid::configureSyntheticSweep(const Properties& p) {
  if (const Properties* block = p.subProperties("SyntheticUltrasoundSweepAlgorithm")) {
    m_syntheticAlgorithm->configure(block);
    return;
  }
  // Configurations of earlier versions kept the sweep's keys at the top level.
  SyntheticUltrasoundSweepAlgorithm& s = *m_syntheticAlgorithm;
  int frames = 0;
  // Like the other values below, it is copied only when its key is found, so a configuration that
  // names a few keys leaves the sweep's other settings as they were.
  if (p.getParam("frameCount", frames))
    s.frameCount = frames;
  if (p.hasParam("slicesPerp"))
    s.slicesPerpendicular = true;
  if (const Properties* geometry = p.subProperties("FrameGeometry")) {
    // Any type other than Convex counts as Linear here, while configureGeometry ignores a type it
    // does not know.
    s.frameGeometry = geometry->param<std::string>("type") == "Convex" ? SyntheticUltrasoundSweepAlgorithm::Convex
                                                                        : SyntheticUltrasoundSweepAlgorithm::Linear;
    double angle = 0;
    if (geometry->getParam("openingAngle", angle))
      s.angle = angle;
  }
  // One variable serves three keys. It is read only after getParam has reported success, so the
  // value of one key cannot slip into the setting of the next.
  double value = 0;
  if (p.getParam("depth", value))
    s.depth = value;
  if (p.getParam("probeWidth", value))
    s.probeWidth = value;
  if (p.getParam("duration", value))
    s.sweepDuration = value;
  int pixels = 0;
  // The simulation's own line and sample counts double as the width and height in pixels of the
  // synthetic frames, so in the older form both always agree.
  if (p.getParam("linesCount", pixels))
    s.pixelsX = pixels;
  if (p.getParam("axialSamplePoints", pixels))
    s.pixelsY = pixels;
}

// Declares keys that configure and its helpers read by hand and that are no parameters of this
// class. It has to follow those helpers: a key added to configureSyntheticSweep needs its line
// here. depth, linesCount and axialSamplePoints are left out of the older sweep keys because
// declareParameters describes them already.
void UltrasoundSimulationHybrid::declareConfigureOnly(Properties& declarations) const {
  // Keys and blocks of earlier versions.
  declareKey<bool>(declarations, "notUseConvolution",
                   "label: 'No convolution (older key)', description: '1 switches the convolution off, 0 on; wins "
                   "over convolutionParallelRuns'");
  Velkaron::declareBlock(declarations, "FrameGeometry",
                         fmt::format("description: 'the fan of earlier configurations: \"type\" Convex or Linear "
                                     "and that kind's keys', {}: 'the fan geometry of that kind'",
                                     kKeysOfAttribute));
  FrameGeometryMetadata::declareOlderBlock(declarations);
  // Its entries are the label values of whichever map is simulated: the table's reader checks
  // each one (configureLabelMedia).
  Velkaron::declareBlock(declarations, kLabelMediaBlock,
                         fmt::format("{}: 'the label media table: Label_<value> = medium, each entry checked as it is "
                                     "read'",
                                     kKeysOfAttribute));
  // configure reads the sweep's keys only when there is a synthetic algorithm, so without one they
  // are not declared either.
  if (!m_syntheticAlgorithm)
    return;
  addDeclarations(Velkaron::declareBlock(declarations, "SyntheticUltrasoundSweepAlgorithm", ""),
                  m_syntheticAlgorithm->declarations());
  // The synthetic sweep's keys at the top, read only without its block.
  declareKey<int>(declarations, "frameCount",
                  "label: 'Number of frames (older key)', description: 'as frameCount of the block "
                  "SyntheticUltrasoundSweepAlgorithm'");
  declareKey<bool>(declarations, "slicesPerp",
                   "label: 'Perpendicular slices (older key)', description: 'present (whatever its value): the "
                   "frames stand across the path'");
  declareKey<double>(declarations, "probeWidth",
                     "label: 'Probe width [mm] (older key)', description: 'as probeWidth of the block "
                     "SyntheticUltrasoundSweepAlgorithm'");
  declareKey<double>(declarations, "duration",
                     "label: 'Duration [s] (older key)', description: 'as sweepDuration of the block "
                     "SyntheticUltrasoundSweepAlgorithm'");
}

// Counterpart of configure that writes the blocks of today and none of the older keys, so a
// configuration read in the older form comes out in the newer one. A null p is ignored.
void UltrasoundSimulationHybrid::configuration(Properties* p) const {
  if (!p)
    return;
  Algorithm::configuration(p);
  // Writing the sweep as its own block also decides how it is read back: configureSyntheticSweep
  // finds the block and returns before the top-level depth, linesCount and axialSamplePoints could
  // overwrite the sweep's own values.
  if (m_syntheticAlgorithm) {
    Properties* sweepBlock = p->addSubProperties("SyntheticUltrasoundSweepAlgorithm");
    sweepBlock->setAttribute("description", SyntheticUltrasoundSweepAlgorithm::blockDescription);
    m_syntheticAlgorithm->configuration(sweepBlock);
  }
  Properties* tissues = p->addSubProperties("AcousticParameters");
  tissues->setAttribute("description", "the tissue table: one block per medium (\"<number>_<name>\") with its speed "
                                       "of sound, impedance, attenuation and speckle parameters");
  configurationTissues(tissues);
  // Written even when empty, so that --help and the panel's copy show where the table goes.
  Properties* media = p->addSubProperties(kLabelMediaBlock);
  media->setAttribute("description", "the user's table of label values to media: one whole number \"Label_<value>\" "
                                     "per label, the medium's number (0 Undefined Medium ... 17 Air, docs/simulation.md); "
                                     "it comes before the acoustic editor's media and the labels' names, and is how a "
                                     "label map without names is simulated");
  media->setAttribute("example", "<block name=\"LabelMedia\"><param name=\"Label_0\" value=\"17\"/><param "
                                 "name=\"Label_3\" value=\"13\"/></block>");
  // The medium is stored as its number, not its name: label 3 mapped to medium 13 is written as
  // Label_3 with the value 13, the form configureLabelMedia reads.
  for (const auto& [label, medium] : m_labelMedia)
    media->setParam("Label_" + std::to_string(label), static_cast<int>(medium));
}

// Lines, elevation rays, samples and reflections size the ray buffers, so a change of one drops
// them. Threshold and reflection factor do not: traceRays hands both to the tracer at every frame.
void UltrasoundSimulationHybrid::setRayTracingParams(int lines, int elevationRays, int samples, int reflections,
                                                     float threshold, float reflection) {
  // The comparison has to come before the assignments below; after them old and new would be equal
  // and outdated buffers would stay in use.
  if (lines != linesCount || elevationRays != elevationRayCount || samples != axialSamplePoints ||
      reflections != multReflection)
    removeData();
  linesCount = lines;
  elevationRayCount = elevationRays;
  axialSamplePoints = samples;
  multReflection = reflections;
  intensityThreshold = threshold;
  reflectFactor = reflection;
}

// Only a new sound speed drops the ray data. Element height, frequency and focus depth are read
// afresh by traceRays for each frame, so the next frame picks them up without a rebuild.
void UltrasoundSimulationHybrid::setSimulationParams(double height, double frequency, int gainValue, double speed,
                                                     double focus) {
  if (speed != soundSpeed)
    removeData();
  elementsHeight = height;
  signalFreq = frequency;
  gain = gainValue;
  soundSpeed = speed;
  focusDepth = focus;
}

void UltrasoundSimulationHybrid::setConvolutionParams(double width, double wavesPerPulse, double sizeScale,
                                                      double intensityScale, double sx, double sy, double attenuation,
                                                      double smoothness, int runs) {
  // Only switching the convolution on or off counts: 0 to 2 and 8 to 0 drop the data, 1 to 8 keeps
  // it, because traceRays passes the number of runs on with every frame.
  if ((runs >= 1 && convolutionParallelRuns == 0) || (runs == 0 && convolutionParallelRuns >= 1))
    removeData();
  waveWidth = width;
  wavePerPulse = wavesPerPulse;
  noiseSizeScale = sizeScale;
  noiseIntensityScale = intensityScale;
  SxFactor = sx;
  SyFactor = sy;
  attenuationCoefficient = attenuation;
  beamSmoothness = smoothness;
  convolutionParallelRuns = runs;
}

// None of these values is handed to the tracer in traceRays, so they can change between frames
// without dropping buffers.
void UltrasoundSimulationHybrid::setPostProcessingParams(double noise, double tgcScale, double tgcAlpha,
                                                         double reject, double exponent1, double exponent2) {
  RFNoise = noise;
  TGCScaleFactor = tgcScale;
  TGCAlpha = tgcAlpha;
  rejectThreshold = reject;
  scaleExponent1 = exponent1;
  scaleExponent2 = exponent2;
}

// No data is dropped for a flip: traceRays sets every ray anew for each frame, so mirrored scan
// lines fit into the same buffers.
void UltrasoundSimulationHybrid::setFlip(bool flipSliceX, bool flipSliceY, bool flipDataX, bool flipDataY) {
  sliceFlipX = flipSliceX;
  sliceFlipY = flipSliceY;
  dataFlipX = flipDataX;
  dataFlipY = flipDataY;
}

// Returns the first reason found, or an empty text when the setup can be traced. The order
// matters: finite values are checked before they are compared, and the counts are known to be
// positive before sizeProblem multiplies them. The argument frames only affects the size check,
// where a preview counts as a single frame.
std::string UltrasoundSimulationHybrid::invalidSetup(Frames frames) const {
  if (m_configurationRefused)
    return "Not simulated: the last configuration was refused in part (the error logged as it was read says why)";
  // A value that is not a number would trace, compress or normalise to NaN: black frames
  // reported as a success.
  const std::pair<const char*, double> reals[] = {
      {"attenuationCoefficient", attenuationCoefficient}, {"depth", depth},
      {"elementsHeight", elementsHeight}, {"soundSpeed", soundSpeed}, {"signalFreq", signalFreq},
      {"noiseSizeScale", noiseSizeScale}, {"noiseIntensityScale", noiseIntensityScale}, {"waveWidth", waveWidth},
      {"SxFactor", SxFactor}, {"SyFactor", SyFactor}, {"wavePerPulse", wavePerPulse},
      {"intensityThreshold", intensityThreshold}, {"RFNoise", RFNoise}, {"TGCScaleFactor", TGCScaleFactor},
      {"TGCAlpha", TGCAlpha}, {"rejectThreshold", rejectThreshold}, {"scaleExponent1", scaleExponent1},
      {"scaleExponent2", scaleExponent2}, {"focusDepth", focusDepth}, {"reflectFactor", reflectFactor},
      {"beamSmoothness", beamSmoothness}, {"lateralWidth", lateralWidth}};
  for (const auto& [key, value] : reals)
    if (!std::isfinite(value))
      return std::string("The parameter ") + key + " must be a finite number";
  // Zero is refused along with negative values. The negated comparison would catch a NaN too,
  // should a value ever be tested here without being in the list above.
  if (!(signalFreq > 0) || !(beamSmoothness > 0) || !(noiseSizeScale > 0))
    return "The signal frequency, the beam smoothness and the texture size must be positive";
  // traceRays takes the first and the last scan line by index, and with no lines that index would
  // wrap around; the size limits below also mean nothing for counts under 1.
  if (linesCount < 1 || elevationRayCount < 1 || axialSamplePoints < 1)
    return "The simulation needs at least one scan line, elevation ray and sample";
  // 0 is a valid choice: traceRays runs multReflection + 1 passes, so it means the primary rays
  // alone.
  if (multReflection < 0)
    return "The simulation needs at least 0 multiple reflections";
  if (const std::string problem = sizeProblem(frames); !problem.empty())
    return problem;
  if (hilbertLength < 0 || hilbertLength > kLargestHilbertLength)
    return "The Hilbert filter length must lie between 0 and " + std::to_string(kLargestHilbertLength);
  if (const std::string problem = hilbertLengthProblem(); !problem.empty())
    return problem;
  // A sweep with frames brings its own geometry, which goes before the configured one. The pointer
  // only borrows from the sweep or the member and is not kept beyond this check.
  const FrameGeometry* geometry = m_sweep && m_sweep->size() > 0 ? &m_sweep->frameGeometry() : m_frameGeometry.get();
  if (!geometry)
    return "There is no frame geometry";
  // The cast serves the questions about the kind of geometry below; nothing is changed through g.
  FrameGeometry& g = const_cast<FrameGeometry&>(*geometry);
  // Matches layOutScanlines, which has a branch for linear and one for unsteered convex frames and
  // returns false for the rest. A kind added there has to be let through here too.
  if (g.asConvexSteered() || g.isSector() || g.isCircular() || !(g.isLinear() || g.isConvex()))
    return "The hybrid simulation traces linear and convex frame geometries only";
  return {};
}

// Tests one frame, the whole sweep, the ray slots and last the memory of the process, so the
// message names the narrowest limit that is broken. An empty text means that all four hold.
std::string UltrasoundSimulationHybrid::sizeProblem(Frames simulated) const {
  constexpr double megabyte = 1024.0 * 1024.0;
  // Multiplied as a double because two large counts can overflow an int: 100000 lines of 100000
  // samples are 10^10 values.
  const double frameValues = static_cast<double>(linesCount) * axialSamplePoints;
  // A preview holds one frame's values whatever the sweep's length.
  const long long frames = simulated == Frames::One ? 1 : std::max(sweepFrameCount(), 1LL);
  const std::string lines = fmt::format("Cannot simulate with a \"linesCount\" of {} and an \"axialSamplePoints\" of {}",
                                        linesCount.value(), axialSamplePoints.value());
  // The limit itself still passes: 8192 lines of 8192 samples are exactly 2^26 values or 256 MB,
  // and one line more is refused.
  if (frameValues > kLargestFrame)
    return fmt::format("{}: one frame of {} x {} RF values would need {:.0f} MB, more than the {:.0f} MB a frame may "
                       "take",
                       lines, linesCount.value(), axialSamplePoints.value(), frameValues * sizeof(float) / megabyte,
                       kLargestFrame * sizeof(float) / megabyte);
  // For example, 512 lines of 4096 samples are 2^21 values; 128 such frames reach 2^28 and pass,
  // 129 do not.
  if (frameValues * frames > kLargestSweep)
    return fmt::format("{} over {} frames: the RF values of the sweep would need {:.0f} MB, more than the {:.0f} MB "
                       "a sweep may take",
                       lines, frames, frameValues * frames * sizeof(float) / megabyte,
                       kLargestSweep * sizeof(float) / megabyte);
  // Every primary ray keeps 2^multReflection slots for the rays split off it; counted in a
  // double, so that no shift overflows.
  const double slots = static_cast<double>(linesCount) * elevationRayCount * std::ldexp(1.0, multReflection);
  // Each further reflection doubles the slots: 256 lines with 8 elevation rays and 3 reflections
  // need 256 x 8 x 8 = 16384. An enormous multReflection makes ldexp return infinity, which is
  // still greater than the capacity and so ends here.
  if (slots > RayModel::kMaxCapacity)
    return fmt::format("Cannot simulate with a \"linesCount\" of {}, an \"elevationRayCount\" of {} and a "
                       "\"multReflection\" of {}: {:.4g} ray slots would need {:.0f} MB, more than the {:.0f} MB of "
                       "the {} slots a frame may take",
                       linesCount.value(), elevationRayCount.value(), multReflection.value(), slots,
                       slots * RayModel::kSlotBytes / megabyte,
                       static_cast<double>(RayModel::kMaxCapacity) * RayModel::kSlotBytes / megabyte,
                       RayModel::kMaxCapacity);
  // Within those limits, the memory the process may use: every frame's RF values, held for the
  // sweep-wide normalisation, and its 8-bit image.
  ImageSizeCheck check("the RF values and frames");
  // Five bytes per value, four for the RF float and one for the image pixel. The 128 frames of 512
  // x 4096 from above come to 10 MB each and 1280 MB together.
  check.add(Eigen::Vector3d(linesCount, axialSamplePoints, 1), sizeof(float) + 1.0, static_cast<double>(frames));
  if (const std::string problem = check.problem(); !problem.empty())
    return simulated == Frames::One ? fmt::format("{} for one frame: {}", lines, problem)
                                    : fmt::format("{} over {} frames: {}", lines, frames, problem);
  return {};
}

// Called after the length's range has been checked. Returns an empty text when the envelope is
// off, since no filter is applied then and any length will do.
std::string UltrasoundSimulationHybrid::hilbertLengthProblem() const {
  // The filter leaves half its length at both ends of what it filters at 0, so a line is
  // mirrored over its ends by that much first; a line of S samples mirrors S - 1 of them.
  const int half = hilbertLength / 2;
  // With 128 taps half is 64, so 65 samples are just enough: the 64 beside the end sample can be
  // mirrored. With 64 samples only 63 are left and the setup is refused.
  if (!envelope || half <= axialSamplePoints - 1)
    return {};
  return "A Hilbert filter of " + std::to_string(hilbertLength.value()) + " taps needs scan lines of at least " +
         std::to_string(half + 1) + " samples (axialSamplePoints is " + std::to_string(axialSamplePoints.value()) +
         "): a shorter filter, more samples or the envelope off";
}

}  // namespace Velkaron::US
